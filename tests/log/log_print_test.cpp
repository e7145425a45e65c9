// Console logger: line layout per out mode, filtering, truncation, bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "log_test_capture.h"
#include "mirova_log.h"
#include "norva_test/support.h"

namespace {

// ANSI escape sequences the console output is compared against byte for byte: kGreen is 5 bytes
// and kReset 4, the lengths later tests strip by hand.
const std::string kGreen = "\033[32m";
const std::string kReset = "\033[0m";

class LogPrint : public ::testing::Test {
 protected:
    // Every test starts console-only in out mode 2 with threshold 0. Tests that need another
    // layout call configure again, which runs log_init over the current state.
    void SetUp() override { configure(2, 0); }
    // Destroys whatever the test set up, including file storage, and then re-creates the
    // console-only setup. A test that ends after a file-backed or refused init therefore leaves
    // the next one in the usual state.
    void TearDown() override {
        log_destroy();
        configure(2, 0);
    }
    // Console only, with the given prefix layout and threshold.
    static void configure(int out_mode, uint8_t level) {
        // Store 0 keeps file storage off, so the directory is never used, and sizes of 0 are
        // accepted here. The same zero total with store 1 is refused in
        // LogInitRejectsBadArguments.
        ASSERT_EQ(log_init("log", "/nonexistent-unused", 0, level, out_mode, 0, 0), LOG_INIT_OK);
    }
};

// Runs one log_print with a fixed function name and returns only what reached fd 2. The text goes
// through "%s", so any percent signs in it are printed rather than read as conversions.
std::string print_to_stderr(uint8_t level, const char* color, const char* file, int line,
                            const char* text) {
    StreamCapture err(2);
    log_print(level, color, file, "some_function", line, "%s", text);
    return err.stop();
}

// Mode 0 shows no file slot. Mode 1 adds the part after the last '/' (a bare name stays as is) and
// a '-'. A null file puts \x08 in that slot. The reset always follows the line's own newline.
TEST_F(LogPrint, OutModesLayOutThePrefixByteForByte) {
    struct Case {
        int mode;
        const char* file;
        std::string expected;
    } cases[] = {
        {0, "/src/a/b/mod.c", kGreen + "[DUZO-DAZ] \x08:42 hello\n" + kReset},
        {1, "/src/a/b/mod.c", kGreen + "[DUZO-DAZ] mod.c-\x08:42 hello\n" + kReset},
        {1, "mod.c", kGreen + "[DUZO-DAZ] mod.c-\x08:42 hello\n" + kReset},
        {1, nullptr, kGreen + "[DUZO-DAZ] \x08-\x08:42 hello\n" + kReset},
    };
    for (const Case& c : cases) {
        // Each case re-runs log_init, so every mode is checked from a fresh init rather than
        // switched while running.
        configure(c.mode, 0);
        EXPECT_EQ(print_to_stderr(LOG_LEVEL_INFO, LOG_COLOR_GREEN, c.file, 42, "hello\n"),
                  c.expected)
            << "mode " << c.mode;
    }
}

TEST_F(LogPrint, OutModeTwoCarriesTimestampAndLevelName) {
    const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    // Levels 0 to 3 index DEBUG, INFO, WARN and ERROR in that order. The "\r\n" ending is passed
    // through unchanged, and mode 2 shows the base name file.cpp as mode 1 does.
    for (uint8_t level = 0; level < 4; ++level) {
        std::string out = print_to_stderr(level, LOG_COLOR_CYAN, "/x/y/file.cpp", 7, "msg\r\n");
        // Timestamp shape: three two-digit date fields joined by '-', a space, then hh:mm:ss and
        // three digits of milliseconds.
        std::regex want("\033\\[36m\\[DUZO-DAZ\\] \\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} <" +
                        std::string(names[level]) + "> file\\.cpp-\x08:7 msg\r\n\033\\[0m");
        EXPECT_TRUE(std::regex_match(out, want)) << out;
    }
}

TEST_F(LogPrint, LevelPastErrorIsShownAsError) {
    // Level 9 lies past the four names and is labelled ERROR. A null colour is allowed here as
    // well.
    std::string out = print_to_stderr(9, nullptr, "f.c", 1, "x\n");
    EXPECT_NE(out.find("<ERROR> f.c-"), std::string::npos) << out;
}

TEST_F(LogPrint, NullColourLeavesNoEscapes) {
    configure(0, 0);
    // With a null colour there is neither the leading colour code nor the trailing reset.
    EXPECT_EQ(print_to_stderr(LOG_LEVEL_ERROR, nullptr, "f.c", 3, "plain\n"),
              "[DUZO-DAZ] \x08:3 plain\n");
}

TEST_F(LogPrint, LinesBelowTheThresholdAreDropped) {
    // With threshold WARN, an INFO line produces no output at all, not even a prefix.
    configure(2, LOG_LEVEL_WARN);
    EXPECT_EQ(print_to_stderr(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "f.c", 1, "quiet\n"), "");
    EXPECT_NE(print_to_stderr(LOG_LEVEL_WARN, LOG_COLOR_GREEN, "f.c", 1, "loud\n"), "");
    // log_set_level changes the threshold without a new init, so DEBUG (level 0) passes
    // afterwards.
    log_set_level(LOG_LEVEL_DEBUG);
    EXPECT_NE(print_to_stderr(LOG_LEVEL_DEBUG, nullptr, "f.c", 1, "debug\n"), "");
}

TEST_F(LogPrint, OverlongMessageIsCutAndMarked) {
    std::string huge(20000, 'a');
    std::string out = print_to_stderr(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "f.c", 1, huge.c_str());
    // A 20000-byte message exceeds the line room. Output stays within 10240 bytes and still ends
    // with "...\n" and then the reset, so the reset is written after a cut. The message had no
    // newline of its own; the cut supplies one.
    EXPECT_LE(out.size(), 10240u);
    ASSERT_GT(out.size(), 10000u);
    EXPECT_EQ(out.substr(out.size() - 8), "...\n" + kReset);
}

// Mode 0 without colour: prefix "[DUZO-DAZ] \x08:1 " is 15 bytes, so the
// message room is 10231 - 15 = 10216 including the terminator.
TEST_F(LogPrint, MessageThatFillsTheRoomExactlyIsMarkedAsCut) {
    configure(0, 0);
    const std::string prefix = "[DUZO-DAZ] \x08:1 ";
    struct Case {
        size_t length;
        bool cut;
    } cases[] = {{10214, false}, {10215, false}, {10216, true}, {10217, true}};
    for (const Case& c : cases) {
        std::string msg(c.length, 'm');
        std::string out = print_to_stderr(LOG_LEVEL_INFO, nullptr, "f.c", 1, msg.c_str());
        if (c.cut) {
            EXPECT_EQ(out, prefix + std::string(10215, 'm') + "...\n") << c.length;
        } else {
            EXPECT_EQ(out, prefix + msg) << c.length;
        }
    }
}

TEST_F(LogPrint, NullFormatPrintsThePrefixOnly) {
    configure(0, 0);
    StreamCapture err(2);
    // When every pointer is null, only the mode 0 prefix is written: no message and no newline.
    log_print(LOG_LEVEL_INFO, nullptr, nullptr, nullptr, 5, nullptr);
    EXPECT_EQ(err.stop(), "[DUZO-DAZ] \x08:5 ");
}

// Rules shown here: name and directory must be non-null and the directory non-empty (ERR_NULL).
// Out mode must be 0 to 2 and store 0 or 1 (ERR_PARAM). Store 1 with a total of 0 and a single
// size of 1 is refused.
TEST_F(LogPrint, LogInitRejectsBadArguments) {
    norva_test::TempDir tmp;
    std::string dir = tmp.path();
    struct Case {
        const char* name;
        const char* dir;
        int32_t store, out_mode, total, single;
        uint8_t status;
    } cases[] = {
        {nullptr, dir.c_str(), 0, 2, 0, 0, LOG_INIT_ERR_NULL},
        {"log", nullptr, 0, 2, 0, 0, LOG_INIT_ERR_NULL},
        {"log", "", 0, 2, 0, 0, LOG_INIT_ERR_NULL},
        {"log", dir.c_str(), 0, 3, 0, 0, LOG_INIT_ERR_PARAM},
        {"log", dir.c_str(), 0, -1, 0, 0, LOG_INIT_ERR_PARAM},
        {"log", dir.c_str(), 2, 2, 0, 0, LOG_INIT_ERR_PARAM},
        {"log", dir.c_str(), -1, 2, 0, 0, LOG_INIT_ERR_PARAM},
        {"log", dir.c_str(), 1, 2, 0, 1, LOG_INIT_ERR_PARAM},
    };
    for (const Case& c : cases) {
        // Error text goes to stdout (fd 1), not to the stderr used for log lines.
        StreamCapture out(1);
        EXPECT_EQ(log_init(c.name, c.dir, c.store, 0, c.out_mode, c.total, c.single), c.status);
        std::string text = out.stop();
        EXPECT_NE(text.find(c.status == LOG_INIT_ERR_NULL
                                ? "log init error: name and directory should not be NULL\n"
                                : "log init error: param is invalid.\n"),
                  std::string::npos)
            << text;
    }
    // Nothing was created for the refused calls.
    struct stat st;
    // The name "log" becomes a subdirectory of the log directory (see log/log.INFO below). Its
    // absence shows that no refused call created storage.
    EXPECT_NE(stat(tmp.file("log").c_str(), &st), 0);
}

TEST_F(LogPrint, LogInitReportsADirectoryThatCannotBeCreated) {
    norva_test::TempDir tmp;
    ASSERT_TRUE(norva_test::write_file(tmp.file("plain"), "x"));
    std::string under_file = tmp.file("plain") + "/logs";
    // The parent of this path is a regular file, so the directory cannot be made and store 1
    // yields ERR_STORE. The next line is in mode 0 layout although SetUp chose mode 2, so this
    // refused init still applied its out mode to the console.
    EXPECT_EQ(log_init("log", under_file.c_str(), 1, 0, 0, 10, 1), LOG_INIT_ERR_STORE);
    // The console keeps working and nothing is written anywhere else.
    EXPECT_EQ(print_to_stderr(LOG_LEVEL_INFO, nullptr, "f.c", 1, "still here\n"),
              "[DUZO-DAZ] \x08:1 still here\n");
    EXPECT_EQ(norva_test::read_file(tmp.file("plain")), "x");
}

TEST_F(LogPrint, DotDirectoryIsTakenRelativeToTheExecutable) {
    char exe[4096];
    // readlink writes no terminator, so the length n is used to build the string. Erasing from the
    // last '/' leaves the executable's directory.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string exe_dir(exe, static_cast<size_t>(n));
    exe_dir.erase(exe_dir.rfind('/'));
    std::string created = exe_dir + "/logs_dot_test";
    // Clears anything left by an earlier run so the read below sees only this run's line.
    norva_test::remove_tree(created);

    // A directory starting with "./" is resolved against the executable's directory, not the
    // working directory.
    ASSERT_EQ(log_init("log", "./logs_dot_test", 1, 0, 2, 10, 1), LOG_INIT_OK);
    log_print(LOG_LEVEL_INFO, nullptr, "f.c", "fn", 1, "relative\n");
    // Destroyed before reading, so the line is in the file. The file path is
    // <dir>/<name>/log.INFO.
    log_destroy();
    std::string current = norva_test::read_file(created + "/log/log.INFO");
    // Removed before the expectation, so the tree is gone whatever the check finds.
    norva_test::remove_tree(created);
    EXPECT_NE(current.find("relative\n"), std::string::npos);
}

TEST_F(LogPrint, FileCopyHasNoColourCodes) {
    norva_test::TempDir tmp;
    ASSERT_EQ(log_init("log", tmp.path().c_str(), 1, 0, 2, 10, 1), LOG_INIT_OK);
    std::string console = print_to_stderr(LOG_LEVEL_WARN, LOG_COLOR_CYAN, "/p/w.c", 9, "warned\n");
    print_to_stderr(LOG_LEVEL_INFO, nullptr, "/p/w.c", 10, "plain\n");
    log_destroy();
    std::string stored = norva_test::read_file(tmp.file("log/log.INFO"));
    // LOG_COLOR_CYAN is 5 bytes. bare is the console line with the colour and the 4-byte reset
    // removed, and the stored file must begin with exactly that text.
    ASSERT_EQ(console.substr(0, 5), LOG_COLOR_CYAN);
    std::string bare = console.substr(5, console.size() - 5 - kReset.size());
    EXPECT_EQ(stored.substr(0, bare.size()), bare);
    EXPECT_EQ(stored.find('\033'), std::string::npos);
    // The INFO line lands in the same log.INFO file as the WARN line.
    EXPECT_NE(stored.find("w.c-\x08:10 plain\n"), std::string::npos);
}

TEST_F(LogPrint, StoredLineIsTheConsoleLineWithoutColour) {
    // 12000 bytes exceeds the line room, so in mode 1 the prefix itself is cut before any message
    // fits.
    const std::string long_name(12000, 'n');
    struct Case {
        int mode;
        const char* color;
        const char* file;
        std::string message;
    } cases[] = {
        {2, LOG_COLOR_GREEN, "/src/sync/job.cpp", "add person p-1 ret=0\r\n"},
        {2, nullptr, "job.cpp", "plain\n"},
        {1, LOG_COLOR_YELLOW, nullptr, "no file\n"},
        {0, LOG_COLOR_CYAN, "/a/b.c", "mode zero\n"},
        {2, LOG_COLOR_GREEN, "/a/b.c", std::string(20000, 'c')},  // message cut, "...\n"
        {1, LOG_COLOR_GREEN, long_name.c_str(), "lost\n"},        // prefix cut, no reset
        {0, nullptr, "/a/b.c", std::string("up to\0here\n", 11)},  // a file line ends at a NUL
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, so each log.INFO holds exactly one line.
        norva_test::TempDir tmp;
        ASSERT_EQ(log_init("log", tmp.path().c_str(), 1, 0, c.mode, 10, 1), LOG_INIT_OK);
        std::string console;
        {
            StreamCapture err(2);
            // "%.*s" with an explicit length lets the embedded-NUL case pass its full 11 bytes.
            log_print(LOG_LEVEL_INFO, c.color, c.file, "fn", 7, "%.*s",
                      static_cast<int>(c.message.size()), c.message.data());
            console = err.stop();
        }
        log_destroy();
        std::string want = console;
        if (c.color != nullptr) {
            ASSERT_EQ(want.compare(0, 5, c.color), 0);
            want.erase(0, 5);
            // The reset is removed only if present, because a cut prefix leaves none.
            if (want.size() >= kReset.size() && want.compare(want.size() - 4, 4, kReset) == 0)
                want.erase(want.size() - 4);
        }
        // find returns npos when there is no NUL, and substr(0, npos) keeps the whole string.
        want = want.substr(0, want.find('\0'));
        EXPECT_EQ(norva_test::read_file(tmp.file("log/log.INFO")), want) << "mode " << c.mode;
    }
    // The cut prefix: the room of 10240 bytes holds the colour, 10234 bytes
    // of prefix and the terminator; the message and the reset do not fit.
    configure(1, 0);
    // 5 bytes of colour + 10234 bytes of prefix + 1 terminator = 10240. Nothing follows, not even
    // the reset.
    EXPECT_EQ(print_to_stderr(LOG_LEVEL_INFO, LOG_COLOR_GREEN, long_name.c_str(), 7, "lost\n"),
              kGreen + ("[DUZO-DAZ] " + long_name).substr(0, 10234));
}

TEST_F(LogPrint, FilteredLinesReachNoFile) {
    norva_test::TempDir tmp;
    // Threshold ERROR set at init applies to the file copy as well as the console.
    ASSERT_EQ(log_init("log", tmp.path().c_str(), 1, LOG_LEVEL_ERROR, 2, 10, 1), LOG_INIT_OK);
    print_to_stderr(LOG_LEVEL_WARN, nullptr, "f.c", 1, "dropped\n");
    print_to_stderr(LOG_LEVEL_ERROR, nullptr, "f.c", 1, "kept\n");
    // Read before log_destroy, so the kept line must reach the file without a destroy.
    std::string stored = norva_test::read_file(tmp.file("log/log.INFO"));
    log_destroy();
    EXPECT_EQ(stored.find("dropped"), std::string::npos);
    EXPECT_NE(stored.find("kept\n"), std::string::npos);
}

TEST_F(LogPrint, LoggerPrintfWritesItsOwnPrefixToStdout) {
    StreamCapture out(1);
    // logger_printf has its own layout and goes to stdout. It uses the full path, the function
    // name, a '-' between date and time, and no reset. It returns 0.
    int rc = logger_printf(LOG_COLOR_GREEN, "/full/path/main.c", "main", 12, "v=%d\r\n", 5);
    std::string text = out.stop();
    EXPECT_EQ(rc, 0);
    std::regex want(
        "\033\\[32m\\[DUZO-DAZ\\] \\d\\d-\\d\\d-\\d\\d-\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
        "/full/path/main\\.c-main:12 v=5\r\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;

    StreamCapture bare(1);
    logger_printf(nullptr, nullptr, nullptr, 1, "%s", "x\n");
    // With nulls there is no colour, and the file and function slots are empty around the '-'.
    EXPECT_TRUE(std::regex_match(bare.stop(), std::regex("\\[DUZO-DAZ\\] \\S+ -:1 x\n")));
}

TEST_F(LogPrint, DeviceSdkStateCallbackLogsAtInfo) {
    configure(0, 0);
    StreamCapture err(2);
    // Registrable as the device SDK's state-log callback as it is.
    int32_t (*as_device_callback)(int32_t, const char*) = norvasdk_state_logcb;
    EXPECT_EQ(as_device_callback(-0x0305, "connected"), 0);
    EXPECT_EQ(norvasdk_state_logcb(7, nullptr), 0);
    // -0x0305 is printed in decimal as -773 (3*256 + 5). A null message prints as empty. Both
    // lines are green in mode 0 layout, and line numbers are matched as any digits.
    std::regex want(
        "\033\\[32m\\[DUZO-DAZ\\] \x08:\\d+ norvasdk log info code: -773,message: connected\n\033\\[0m"
        "\033\\[32m\\[DUZO-DAZ\\] \x08:\\d+ norvasdk log info code: 7,message: \n\033\\[0m");
    std::string text = err.stop();
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

}  // namespace
