// File and time helpers on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "file_utils.h"
#include "log_test_capture.h"
#include "norva_test/support.h"
#include "time_utils.h"

namespace {

using norva_test::read_file;
using norva_test::TempDir;
using norva_test::write_file;

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Letters repeat irregularly, so a block copied to the wrong offset would not match.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

TEST(FileName, IsTheTextAfterTheLastSlash) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {{"/data/s_group.json", "s_group.json"}, {"s_group", "s_group"},
                 {"dir/sub/", ""}, {"/", ""}};
    // A trailing slash gives an empty name, and a null input gives a null result.
    for (const Case& c : cases) EXPECT_STREQ(get_file_name_by_path(c.path), c.want) << c.path;
    EXPECT_EQ(get_file_name_by_path(nullptr), nullptr);
}

TEST(FilePath, JoinsWithOneSlashAndRefusesWhatDoesNotFit) {
    char out[32];
    struct Case {
        const char* dir;
        const char* name;
        int rc;
        const char* want;
    } cases[] = {
        {"/data", "s_1", 0, "/data/s_1"},
        {"/data/", "s_1", 0, "/data/s_1"},
        {"", "s_1", 0, "/s_1"},
        {"/data", "a_name_that_is_far_too_long_for_it", -1, ""},
        {nullptr, "s_1", -1, ""},
        {"/data", nullptr, -1, ""},
    };
    for (const Case& c : cases) {
        // The buffer is filled with x first; each failing case then shows it was set to the empty
        // string rather than left untouched.
        std::memset(out, 'x', sizeof(out));
        EXPECT_EQ(get_file_path(c.dir, c.name, out, sizeof(out)), c.rc);
        EXPECT_STREQ(out, c.want);
    }
    // Exactly filling the buffer is fine; one more byte is not.
    char small[8];
    // "/ab/cde" is 7 characters plus the terminator, exactly 8 bytes; "/ab/cdef" would need 9.
    EXPECT_EQ(get_file_path("/ab", "cde", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "/ab/cde");
    EXPECT_EQ(get_file_path("/ab", "cdef", small, sizeof(small)), -1);
    EXPECT_EQ(get_file_path("/ab", "c", nullptr, 8), -1);
}

TEST(CopyFile, CopiesEverySizeAroundTheBlockLength) {
    TempDir tmp;
    // The sizes fall just below, on and above 1024 and its multiples, and include an empty file,
    // to cover partial, exact and several full blocks.
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
        std::string src = tmp.file("src"), dst = tmp.file("dst");
        ASSERT_TRUE(write_file(src, pattern(size)));
        // The target first holds 9000 bytes, more than any source, so leftover bytes would show if
        // the copy did not truncate.
        ASSERT_TRUE(write_file(dst, std::string(9000, 'o')));  // truncated first
        EXPECT_EQ(copy_file(src.c_str(), dst.c_str()), 0) << size;
        EXPECT_EQ(read_file(dst), pattern(size)) << size;
    }
}

TEST(CopyFile, FailsWithoutLosingData) {
    TempDir tmp;
    std::string src = tmp.file("group.json");
    ASSERT_TRUE(write_file(src, "{\"keep\":1}"));
    EXPECT_EQ(copy_file(tmp.file("missing").c_str(), tmp.file("dst").c_str()), -1);
    // A missing source must not create the target.
    EXPECT_FALSE(exists(tmp.file("dst")));
    EXPECT_EQ(copy_file(src.c_str(), tmp.file("no/such/dir").c_str()), -1);
    EXPECT_EQ(copy_file(nullptr, tmp.file("dst").c_str()), -1);
    EXPECT_EQ(copy_file(src.c_str(), nullptr), -1);
    // Same file under another name: opening the target must not empty it.
    ASSERT_EQ(symlink(src.c_str(), tmp.file("alias").c_str()), 0);
    // Copying a file onto itself, directly or through a symlink, is refused, and the source keeps
    // its content.
    EXPECT_EQ(copy_file(src.c_str(), tmp.file("alias").c_str()), -1);
    EXPECT_EQ(copy_file(src.c_str(), src.c_str()), -1);
    EXPECT_EQ(read_file(src), "{\"keep\":1}");
    // A target that cannot take the bytes is a failure, not a copy.
    EXPECT_EQ(copy_file(src.c_str(), "/dev/full"), -1);
}

TEST(CopyFile, BackupAndRestoreRoundTrip) {
    TempDir tmp;
    std::string file = tmp.file("s_group"), bak = file + ".bak";
    const std::string original = pattern(4096 + 17);
    ASSERT_TRUE(write_file(file, original));
    ASSERT_EQ(copy_file(file.c_str(), bak.c_str()), 0);
    // 4096 + 17 is not a multiple of the block size, and the damaged file is shorter than the
    // backup, so the restore must both extend and refill it.
    ASSERT_TRUE(write_file(file, "half-writ"));  // an interrupted save
    ASSERT_EQ(copy_file(bak.c_str(), file.c_str()), 0);
    EXPECT_EQ(read_file(file), original);
}

TEST(ReadFileContent, ReturnsTheWholeFileTerminated) {
    TempDir tmp;
    // The embedded NUL followed by a tail shows that the size covers the whole file, not just the
    // part before the first zero byte.
    const std::string data = pattern(3000) + std::string("\0tail", 5);
    ASSERT_TRUE(write_file(tmp.file("f"), data));
    uint32_t size = 0;
    // The caller owns the returned buffer and releases it with free.
    std::unique_ptr<char, decltype(&std::free)> buf(read_file_content(tmp.file("f").c_str(), &size, "rb"),
                                                   &std::free);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(std::string(buf.get(), size), data);
    // One byte past size holds a terminator.
    EXPECT_EQ(buf.get()[size], '\0');
}

TEST(ReadFileContent, GivesNullAndLeavesTheSizeForWhatCannotBeRead) {
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.file("empty"), ""));
    ASSERT_EQ(mkdir(tmp.file("dir").c_str(), 0755), 0);
    // An empty file, a missing file and a directory all give null. size keeps its value of 77 in
    // each case, so it is written only on success.
    for (const std::string& path : {tmp.file("empty"), tmp.file("missing"), tmp.file("dir")}) {
        uint32_t size = 77;
        EXPECT_EQ(read_file_content(path.c_str(), &size, "r"), nullptr) << path;
        EXPECT_EQ(size, 77u) << path;
    }
    uint32_t size = 77;
    EXPECT_EQ(read_file_content(nullptr, &size, "r"), nullptr);
    EXPECT_EQ(size, 77u);
}

TEST(FileUtilsLog, FailuresAreLoggedWithTheirOwnTexts) {
    TempDir tmp;
    std::string empty = tmp.file("empty");
    ASSERT_TRUE(write_file(empty, ""));
    // Output on file descriptor 2 (standard error) is collected until err.stop().
    StreamCapture err(2);
    uint32_t size = 0;
    read_file_content(empty.c_str(), &size, "r");
    file_is_empty(empty.c_str());
    copy_file(tmp.file("missing").c_str(), empty.c_str());
    std::string text = err.stop();
    // Each expected line is searched for anywhere in the captured text, so the order of the lines
    // and any other output do not matter.
    for (const std::string& want :
         {"read_file_content dir is empty: " + empty + "\n",
          "file_is_empty filepath: " + empty + " file_content_size\xef\xbc\x9a" "0 \n",
          "file_is_empty dir content is empty: " + empty + "\n",
          std::string("copy_file src_fp is NULL or dst_fp is NULL\n")})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST(FileIsEmpty, TellsEmptyMissingAndFilled) {
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.file("empty"), ""));
    ASSERT_TRUE(write_file(tmp.file("one"), "1"));
    // A null path and a missing file both count as empty (1), just like a file of zero length.
    EXPECT_EQ(file_is_empty(nullptr), 1);
    EXPECT_EQ(file_is_empty(tmp.file("missing").c_str()), 1);
    EXPECT_EQ(file_is_empty(tmp.file("empty").c_str()), 1);
    EXPECT_EQ(file_is_empty(tmp.file("one").c_str()), 0);
}

TEST(DeleteFile, EmptiesADirectoryTreeButKeepsTheDirectory) {
    TempDir tmp;
    std::string root = tmp.file("data");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(root + "/s_1", "a"));
    ASSERT_TRUE(write_file(root + "/.hidden", "h"));
    ASSERT_TRUE(write_file(root + "/sub/s_2.bak", "b"));
    ASSERT_TRUE(write_file(root + "/sub/deeper/x", "c"));
    ASSERT_TRUE(write_file(tmp.file("outside"), "must stay"));
    ASSERT_EQ(mkdir(tmp.file("outside_dir").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(tmp.file("outside_dir/f"), "must stay"));
    // Links are not followed: what they point at survives.
    ASSERT_EQ(symlink(tmp.file("outside").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("outside_dir").c_str(), (root + "/dirlink").c_str()), 0);

    // The trailing slash is accepted. The folder itself stays, while its contents go, including
    // hidden entries and nested folders.
    EXPECT_EQ(delete_file((root + "/").c_str()), 0);
    EXPECT_TRUE(exists(root));
    for (const char* gone : {"/s_1", "/.hidden", "/sub"}) EXPECT_FALSE(exists(root + gone)) << gone;
    // The link entry also remains, and the files it points at keep their content.
    EXPECT_TRUE(exists(root + "/link"));
    EXPECT_EQ(read_file(tmp.file("outside")), "must stay");
    EXPECT_EQ(read_file(tmp.file("outside_dir/f")), "must stay");
}

TEST(DeleteFile, RemovesAFileAndLeavesOddInputAlone) {
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.file("f"), "x"));
    EXPECT_EQ(delete_file(tmp.file("f").c_str()), 0);
    EXPECT_FALSE(exists(tmp.file("f")));
    // Deleting a path that does not exist counts as success; only null is an error.
    EXPECT_EQ(delete_file(tmp.file("missing").c_str()), 0);
    EXPECT_EQ(delete_file(nullptr), -1);
}

TEST(CurrentMs, MatchesTheClockAsNumberAndText) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    uint64_t ms = current_ms_int();
    char text[CURRENT_MS_STR_SIZE];
    // current_ms_str returns the buffer it was given.
    ASSERT_EQ(current_ms_str(text), text);
    gettimeofday(&after, nullptr);
    auto to_ms = [](const timeval& tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    };
    EXPECT_GE(ms, to_ms(before));
    EXPECT_LE(ms, to_ms(after));
    uint64_t parsed = std::strtoull(text, nullptr, 10);
    // The text is produced after the number, so its value lies between ms and the later clock
    // reading. Comparing it with to_string rules out leading zeros and padding.
    EXPECT_GE(parsed, ms);
    EXPECT_LE(parsed, to_ms(after));
    EXPECT_EQ(std::to_string(parsed), text);
    EXPECT_EQ(current_ms_str(nullptr), nullptr);
}

}  // namespace
