// Log-file store on real directories: naming, rotation, link, clean-up.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "mirova_log_file.h"
#include "mirova_log.h"
#include "norva_test/support.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// Returns the entries of one directory level, sorted by name, without "." and "..". A missing or
// unreadable directory gives an empty list, which the tests read as "nothing there".
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps only names that begin with "log_": rfind at position 0 can only match at the start, so
// "catalog_..." is left out.
std::vector<std::string> log_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& n : list_dir(dir))
        if (n.rfind("log_", 0) == 0) out.push_back(n);
    // Oldest first by the index after the last dash.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        // stoul parses the digits after the last dash and stops at ".txt", so "...-100-9.txt"
        // gives 9 and sorts after "...-100-3.txt", whatever the date part says.
        return std::stoul(a.substr(a.rfind('-') + 1)) < std::stoul(b.substr(b.rfind('-') + 1));
    });
    return out;
}

// Reads the link's own target text without following it. The buffer has no terminator, so only n
// bytes are taken. An empty string means the path is missing or not a link, and the tests use that
// as "no current file yet".
std::string link_target(const std::string& link) {
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// lstat does not follow links, so a link reports the length of its target path, not the size of
// the file it points to. On a directory this is the directory entry's own size, and on a missing
// path it is 0.
uint64_t file_size(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Opens the store in a fresh folder and closes it afterwards.
class LogFiles : public ::testing::Test {
 protected:
    void TearDown() override { log_file_destroy(); }
    // The "logs" folder does not exist beforehand, so init has to create it. EXPECT rather than
    // ASSERT lets the helper still return the path when init fails.
    std::string open_store(int32_t total_mb, int32_t single_mb) {
        dir_ = tmp_.path() + "/logs";
        EXPECT_EQ(log_file_init(dir_.c_str(), total_mb, single_mb), LOG_INIT_OK);
        return dir_;
    }
    // A line of exactly `size` bytes ending in a newline.
    static std::string line(size_t size, char fill) {
        // size must be at least 1, because the newline is counted in it: line(3, 'a') is "aa\n".
        return std::string(size - 1, fill) + "\n";
    }
    norva_test::TempDir tmp_;
    std::string dir_;
};

TEST_F(LogFiles, FirstFileIsNamedByCreationTimeAndLinked) {
    time_t before = time(nullptr);
    std::string dir = open_store(10, 1);
    log_file_print(1, "first line\n");
    log_file_print(1, "second line\n");
    log_file_flush();
    time_t after = time(nullptr);

    std::vector<std::string> files = log_files(dir);
    ASSERT_EQ(files.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0], m,
                                 std::regex("log_(\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d)-(\\d+)-(\\d+)\\.txt")))
        << files[0];
    // m[1] is the local-time stamp, m[2] the creation second and m[3] the file index. The second
    // must lie between the clocks read before init and after flush.
    time_t created = static_cast<time_t>(std::stol(m[2]));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    char stamp[32];
    struct tm tm_created;
    // localtime_r turns the name's own second back into the stamp, so the two parts of the name
    // must agree in the local time zone.
    localtime_r(&created, &tm_created);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &tm_created);
    EXPECT_EQ(m[1].str(), stamp);

    // Absolute directory: the link holds the file's full path, like "ln -sf".
    EXPECT_EQ(link_target(dir + "/log.INFO"), dir + "/" + files[0]);
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "first line\nsecond line\n");
}

// Ten 100000-byte lines make 1000000 bytes. "b\n" brings the file to 1000002, and the 48575-byte
// tail would end at 1048577, one byte past 1048576. That tail must go whole into a second file,
// and the first file stays at exactly 1000002 bytes.
TEST_F(LogFiles, LineThatWouldPassTheFileLimitStartsTheNextFile) {
    std::string dir = open_store(10, 1);
    const std::string chunk = line(100000, 'a');  // ten fit in 1 MiB, the eleventh does not
    for (int i = 0; i < 10; ++i) log_file_print(1, chunk.c_str());
    ASSERT_EQ(log_files(dir).size(), 1u);
    std::string first = log_files(dir)[0];

    log_file_print(1, "b\n");  // still fits: 1 000 002 bytes
    std::string tail = line(48575, 'c');  // would end at 1 048 577 bytes
    log_file_print(1, tail.c_str());

    std::vector<std::string> files = log_files(dir);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], first);
    EXPECT_EQ(file_size(dir + "/" + first), 1000002u);
    EXPECT_EQ(norva_test::read_file(dir + "/" + files[1]), tail);
    EXPECT_EQ(link_target(dir + "/log.INFO"), dir + "/" + files[1]);
    // The index rises by one per file.
    auto index = [](const std::string& n) { return std::stoul(n.substr(n.rfind('-') + 1)); };
    EXPECT_EQ(index(files[1]), index(files[0]) + 1);
}

// The 3 MiB total includes the 300000 bytes of notes.txt. 4 × 262144 is exactly 1 MiB, so every
// fifth line starts a new file.
TEST_F(LogFiles, OldestFilesGoWhenTheDirectoryPassesItsLimit) {
    std::string dir = open_store(3, 1);
    // Not a log file: counts towards the total, never removed.
    ASSERT_TRUE(norva_test::write_file(dir + "/notes.txt", std::string(300000, 'n')));
    const std::string chunk = line(262144, 'x');  // four per file
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        log_file_print(1, chunk.c_str());
        for (const std::string& f : log_files(dir))
            if (std::find(seen.begin(), seen.end(), f) == seen.end()) seen.push_back(f);
        // This is checked after every line, not at the end, so the clean-up must run as each line
        // is stored.
        ASSERT_LT(mirova_du_sb(dir.c_str()), 3 * kMiB) << "after line " << i;
    }
    std::vector<std::string> left = log_files(dir);
    ASSERT_GE(seen.size(), 10u);
    ASSERT_FALSE(left.empty());
    // What is left are the newest files, the current one among them.
    EXPECT_TRUE(std::equal(left.rbegin(), left.rend(), seen.rbegin()));
    EXPECT_EQ(link_target(dir + "/log.INFO"), dir + "/" + left.back());
    EXPECT_EQ(file_size(dir + "/notes.txt"), 300000u);
}

// big.bin alone is 3 MiB, above the 2 MiB total, so the clean-up could only reach the limit by
// deleting the current file. The test shows it keeps that file and its two lines.
TEST_F(LogFiles, CurrentFileIsNeverDeletedEvenWhenItIsTheOnlyLogFile) {
    std::string dir = open_store(2, 1);
    // Larger than the whole limit on its own: nothing can bring it under.
    ASSERT_TRUE(norva_test::write_file(dir + "/big.bin", std::string(3 * kMiB, 'b')));
    log_file_print(1, "one\n");
    log_file_print(1, "two\n");
    log_file_flush();
    ASSERT_EQ(log_files(dir).size(), 1u);
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "one\ntwo\n");
    EXPECT_EQ(file_size(dir + "/big.bin"), 3 * kMiB);
}

// Each case fills a fresh folder with 100-byte files and calls del_old_logs once. Exactly the file
// named in removed must disappear, or none when removed is empty.
TEST_F(LogFiles, OldestChoiceUsesTheIndexThenCreationSecond) {
    std::string dir = tmp_.path();
    struct Case {
        std::vector<std::string> names;
        std::string removed;
    } cases[] = {
        // The clock was set back between the two: the index still knows.
        {{"log_2031-01-01-00-00-00-1924992000-4.txt", "log_2021-01-01-00-00-00-100-9.txt"},
         "log_2031-01-01-00-00-00-1924992000-4.txt"},
        {{"log_2021-01-01-00-00-00-100-3.txt", "log_2021-01-01-00-00-00-100-2.txt"},
         "log_2021-01-01-00-00-00-100-2.txt"},
        // Equal indexes (earlier runs each started at 1): the second decides,
        // past 2038 too.
        {{"log_2021-01-01-00-00-00-200-1.txt", "log_2021-01-01-00-00-00-100-1.txt"},
         "log_2021-01-01-00-00-00-100-1.txt"},
        {{"log_2040-01-01-00-00-00-2209000000-1.txt", "log_2040-01-01-00-00-00-2208000000-1.txt"},
         "log_2040-01-01-00-00-00-2208000000-1.txt"},
        // Only names that start with "log_" are the store's.
        {{"catalog_2021-01-01-00-00-00-1-1.txt", "log_2021-01-01-00-00-00-5-1.txt"},
         "log_2021-01-01-00-00-00-5-1.txt"},
        {{"notes.txt", "readme"}, ""},
    };
    for (const Case& c : cases) {
        norva_test::TempDir d;
        uint64_t total = 0;
        for (const std::string& n : c.names) {
            ASSERT_TRUE(norva_test::write_file(d.file(n), std::string(100, 'z')));
            total += 100;
        }
        // The log.INFO link gives the function a current-file link to honour, and it must survive.
        // The expected return value counts only the 100-byte files, not the link or the folder
        // itself.
        ASSERT_EQ(symlink("notes.txt", d.file("log.INFO").c_str()), 0);
        // In the first case index 4 beats index 9, so the file named 2031 goes even though its
        // second is later.
        uint64_t left = del_old_logs(d.path().c_str());
        std::vector<std::string> remaining = list_dir(d.path());
        for (const std::string& n : c.names) {
            bool present = std::find(remaining.begin(), remaining.end(), n) != remaining.end();
            EXPECT_EQ(present, n != c.removed) << n;
        }
        EXPECT_EQ(left, c.removed.empty() ? total : total - 100);
        EXPECT_NE(std::find(remaining.begin(), remaining.end(), "log.INFO"), remaining.end());
    }
    // A missing folder and a null path both report 0 bytes left.
    EXPECT_EQ(del_old_logs((dir + "/missing").c_str()), 0u);
    EXPECT_EQ(del_old_logs(nullptr), 0u);
}

// Three 300000-byte files with indexes 1 to 3 sit in the folder before the store opens under its 3
// MiB limit.
TEST_F(LogFiles, FilesFromBeforeTheClockWasSetBackGoFirst) {
    // Left by an earlier run while the wall clock was years ahead: later
    // seconds in their names and modification times in the future.
    const std::string dir = tmp_.path() + "/logs";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::vector<std::string> ahead;
    for (int i = 1; i <= 3; ++i) {
        time_t second = 1924992000 + i;  // 2031
        ahead.push_back("log_2031-01-01-00-00-0" + std::to_string(i) + "-" +
                        std::to_string(second) + "-" + std::to_string(i) + ".txt");
        std::string path = dir + "/" + ahead.back();
        ASSERT_TRUE(norva_test::write_file(path, std::string(300000, 'a')));
        // Both access and modification time are set to the future second, so neither these times
        // nor the names' seconds can make these files look older.
        struct timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    open_store(3, 1);
    const std::string chunk = line(262144, 'x');  // four per file
    std::vector<std::string> mine;
    // Twenty-four lines of 262144 bytes fill six 1 MiB files, enough to force several clean-ups.
    for (int i = 0; i < 24; ++i) {
        log_file_print(1, chunk.c_str());
        for (const std::string& f : log_files(dir))
            if (std::find(ahead.begin(), ahead.end(), f) == ahead.end() &&
                std::find(mine.begin(), mine.end(), f) == mine.end())
                mine.push_back(f);
    }
    std::vector<std::string> left = log_files(dir);
    for (const std::string& f : ahead)
        EXPECT_EQ(std::find(left.begin(), left.end(), f), left.end())
            << f << " outlived newer files";
    // What is left of this run are its newest files, the current one last.
    ASSERT_GE(mine.size(), 5u);
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(std::equal(left.rbegin(), left.rend(), mine.rbegin()));
    EXPECT_EQ(link_target(dir + "/log.INFO"), dir + "/" + mine.back());
    // This run numbered its files on past the earlier run's.
    EXPECT_GT(std::stoul(mine.front().substr(mine.front().rfind('-') + 1)), 3u);
}

TEST_F(LogFiles, WarningReachesTheFileAtOnceOtherLinesWithinTheInterval) {
    std::string dir = open_store(10, 1);
    // An INFO line is held in memory; the WARN line writes it out together with itself.
    log_file_print(LOG_LEVEL_INFO, "held\n");
    log_file_print(LOG_LEVEL_WARN, "warned\n");
    // A warning takes every line before it along.
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "held\nwarned\n");
    log_file_print(LOG_LEVEL_INFO, "quiet after\n");
    // Nothing else is logged: the line still arrives.
    EXPECT_TRUE(norva_test::wait_until(
        [&] { return norva_test::read_file(dir + "/log.INFO") == "held\nwarned\nquiet after\n"; },
        std::chrono::seconds(10), std::chrono::milliseconds(10)));
}

// Each case runs in a forked child, so exit and abort end only the child, and the parent then
// reads what reached the disk.
TEST_F(LogFiles, HeldLinesReachTheFileWhenTheProgramEnds) {
    struct Case {
        const char* how;
        bool crash;
        std::string at_least;  // the file begins with this
    } cases[] = {
        // exit() without log_file_destroy: every line.
        {"exit", false, "one\ntwo\nthree\n"},
        // A crash right after: all up to the last warning.
        {"abort", true, "one\ntwo\n"},
    };
    for (const Case& c : cases) {
        norva_test::TempDir d;
        const std::string dir = d.path() + "/logs";
        // Flushing stdout before the fork keeps the child from writing the test runner's buffered
        // output a second time.
        std::fflush(stdout);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // _exit skips exit-time handlers, so a failed init leaves with status 3 and writes
            // nothing.
            if (log_file_init(dir.c_str(), 10, 1) != LOG_INIT_OK) _exit(3);
            log_file_print(LOG_LEVEL_INFO, "one\n");
            log_file_print(LOG_LEVEL_WARN, "two\n");
            log_file_print(LOG_LEVEL_INFO, "three\n");
            if (c.crash) {
                // The default action is restored so abort ends the child by signal even if a
                // handler was installed for SIGABRT.
                signal(SIGABRT, SIG_DFL);
                abort();
            }
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        bool ended_as_asked =
            c.crash ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(ended_as_asked) << c.how << " " << status;
        std::string stored = norva_test::read_file(dir + "/log.INFO");
        // After a crash only the prefix is checked, because the held line "three" may or may not
        // reach the file.
        EXPECT_EQ(stored.substr(0, c.at_least.size()), c.at_least) << c.how;
        if (!c.crash) {
            EXPECT_EQ(stored, c.at_least) << c.how;
        }
    }
}

TEST_F(LogFiles, ForkedChildNeitherRepeatsTheParentsHeldLinesNorHangs) {
    std::string dir = open_store(10, 1);
    // This line is still held in memory when fork copies the process, so the child holds a copy of
    // it too.
    log_file_print(LOG_LEVEL_INFO, "parent before fork\n");  // held, flusher running
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log_file_print(LOG_LEVEL_INFO, "child\n");
        std::exit(0);  // writes what the child holds, joins no flusher of the parent
    }
    int status = 0;
    // Polling with WNOHANG turns a child that hangs at exit into a failure after 20 seconds
    // instead of blocking the run.
    ASSERT_TRUE(norva_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                       std::chrono::seconds(20), std::chrono::milliseconds(10)))
        << "child hung at exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    log_file_flush();
    // The child's own line arrives first. The parent's held line appears once, written by the
    // parent's flush, so the child's exit did not write its inherited copy.
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "child\nparent before fork\n");
}

TEST_F(LogFiles, ZeroSizesTakeTheDefaults) {
    std::string dir = open_store(0, 0);
    const std::string chunk = line(500000, 'd');
    // Four 500000-byte lines make 2000000 bytes, more than a 1 MiB file holds, so a single file
    // means the default size is larger.
    for (int i = 0; i < 4; ++i) log_file_print(1, chunk.c_str());  // 2 MB: one 10 MiB file
    EXPECT_EQ(log_files(dir).size(), 1u);
}

TEST_F(LogFiles, InitRejectsBadSizesAndMissingDirectory) {
    EXPECT_EQ(log_file_init(nullptr, 10, 1), LOG_INIT_ERR_NULL);
    // A 1 MB total is smaller than the 2 MB file size, so init rejects the pair.
    EXPECT_EQ(log_file_init(tmp_.path().c_str(), 1, 2), LOG_INIT_ERR_PARAM);
    ASSERT_TRUE(norva_test::write_file(tmp_.file("file"), "f"));
    // A folder cannot be created beneath a regular file, so opening the store fails.
    EXPECT_EQ(log_file_init((tmp_.file("file") + "/sub").c_str(), 10, 1), LOG_INIT_ERR_STORE);
    log_file_print(1, "nowhere\n");  // no store: dropped without a crash
    // After the failed inits, the print creates nothing: the temp folder still holds only "file".
    EXPECT_EQ(list_dir(tmp_.path()), std::vector<std::string>{"file"});
}

TEST_F(LogFiles, DirectoryNameIsNeverGivenToAShell) {
    // The name contains a space, a semicolon, a quote and a command substitution. The folder must
    // be created under this literal name, and no "pwned" file may appear in the working directory
    // or the temp folder.
    std::string dir = tmp_.path() + "/a b;touch pwned;'x/$(touch pwned2)";
    ASSERT_EQ(log_file_init(dir.c_str(), 10, 1), LOG_INIT_OK);
    log_file_print(1, "safe\n");
    log_file_flush();
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "safe\n");
    struct stat st;
    EXPECT_NE(stat("pwned", &st), 0);
    EXPECT_NE(stat("pwned2", &st), 0);
    EXPECT_NE(stat(tmp_.file("pwned").c_str(), &st), 0);
}

TEST_F(LogFiles, RelativeDirectoryGetsALinkThatResolves) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // A relative path resolves against the working directory, so it is moved to the temp folder.
    // Results are stored first and checked only after the old directory is restored.
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
    uint8_t status = log_file_init("rel/logs", 10, 1);
    log_file_print(1, "relative\n");
    log_file_flush();
    std::string content = norva_test::read_file("rel/logs/log.INFO");
    std::string target = link_target("rel/logs/log.INFO");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(status, LOG_INIT_OK);
    EXPECT_EQ(content, "relative\n");
    // A target without any '/' is a bare file name, resolved in the link's own folder from
    // wherever that folder is reached.
    EXPECT_EQ(target.find('/'), std::string::npos) << target;
}

TEST_F(LogFiles, FileThatCouldNotBeCreatedIsRetriedLater) {
    std::string dir = open_store(10, 1);
    // Removing the folder makes the next rotation fail, so the store is left without a current
    // file.
    norva_test::remove_tree(dir);
    // Rotation into a missing directory fails: no current file.
    log_file_print(1, line(kMiB + 1, 'r').c_str());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Later lines bring a file back instead of being dropped for good.
    ASSERT_TRUE(norva_test::wait_until(
        [&] {
            // Each attempt prints and flushes, and the loop retries every 50 ms for up to 5
            // seconds until the link exists again.
            log_file_print(1, "back\n");
            log_file_flush();
            return link_target(dir + "/log.INFO") != "";
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50)));
    // Only the attempt that found a file is stored: the oversized line and any lines printed while
    // no file existed do not reach the new file.
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "back\n");
}

TEST_F(LogFiles, AfterDestroyLinesAreDropped) {
    std::string dir = open_store(10, 1);
    log_file_print(1, "before\n");
    log_file_destroy();
    log_file_print(1, "after\n");
    // Neither print path writes after destroy: there is still one file, and it holds only
    // "before".
    log_fs_add_content("after too\n");
    EXPECT_EQ(log_files(dir).size(), 1u);
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "before\n");
}

TEST_F(LogFiles, SecondInitForAnotherDirectoryMovesTheCurrentFile) {
    std::string first = open_store(10, 1);
    log_file_print(1, "one\n");
    std::string second = tmp_.path() + "/elsewhere";
    ASSERT_EQ(log_file_init(second.c_str(), 10, 1), LOG_INIT_OK);
    log_file_print(1, "two\n");
    log_file_flush();
    // Only the final flush comes after the second init, yet "one" is in the first folder, so the
    // switch writes out what was held there.
    EXPECT_EQ(norva_test::read_file(first + "/log.INFO"), "one\n");
    EXPECT_EQ(norva_test::read_file(second + "/log.INFO"), "two\n");
}

TEST_F(LogFiles, DirectorySizeCountsEveryEntryOnce) {
    std::string root = tmp_.path() + "/tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(norva_test::write_file(root + "/a.txt", std::string(1000, 'a')));
    ASSERT_TRUE(norva_test::write_file(root + "/.hidden", std::string(300, 'h')));
    ASSERT_TRUE(norva_test::write_file(root + "/we[ir]d*?.txt", std::string(77, 'w')));
    ASSERT_TRUE(norva_test::write_file(root + "/sub/b.txt", std::string(5000, 'b')));
    ASSERT_TRUE(norva_test::write_file(tmp_.file("outside"), std::string(99999, 'o')));
    // A link counts itself, not what it points at.
    ASSERT_EQ(symlink(tmp_.file("outside").c_str(), (root + "/link").c_str()), 0);

    // Each directory counts with its own entry size, as lstat reports it.
    uint64_t dirs = file_size(root) + file_size(root + "/sub");
    // The link adds the length of its target path text, not the 99999 bytes of the file it names.
    // The hidden file and the name with glob characters count like any other file.
    uint64_t want = dirs + 1000 + 300 + 77 + 5000 + tmp_.file("outside").size();
    EXPECT_EQ(mirova_du_sb(root.c_str()), want);
    // A plain file gives its own size, and a missing path or null gives 0.
    EXPECT_EQ(mirova_du_sb((root + "/a.txt").c_str()), 1000u);
    EXPECT_EQ(mirova_du_sb((root + "/missing").c_str()), 0u);
    EXPECT_EQ(mirova_du_sb(nullptr), 0u);
}

// start_with returns 1 when text begins with prefix and 0 otherwise. An empty prefix matches
// anything, a text shorter than the prefix does not, and a null on either side gives 0.
TEST(StartWith, ComparesTheLeadingBytes) {
    struct Case {
        const char* prefix;
        const char* text;
        int want;
    } cases[] = {
        {"s_", "s_group1", 1}, {"s_", "s_", 1},   {"s_", "s", 0},       {"s_", "x_group", 0},
        {"", "anything", 1},   {"s_", "", 0},     {nullptr, "s_x", 0},  {"s_", nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(start_with(c.prefix, c.text), c.want)
            << (c.prefix ? c.prefix : "null") << " / " << (c.text ? c.text : "null");
}

}  // namespace
