// The log store on a small file system it shares with other data: it leaves
// room for the data, and a full file system costs it old files, not new lines.
// Each test mounts its own tmpfs in the process's private mount namespace.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_test_capture.h"
#include "mirova_log_current.h"
#include "mirova_log_file.h"
#include "mirova_log.h"
#include "norva_test/support.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1048576;

std::vector<std::string> log_files(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("log_", 0) == 0) out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::stoul(a.substr(a.rfind('-') + 1)) < std::stoul(b.substr(b.rfind('-') + 1));
    });
    return out;
}

uint64_t free_bytes(const std::string& path) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Appends size bytes to path; false when the file system refused any of them.
bool write_data(const std::string& path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return false;
    std::string chunk(64 * kKiB, 'd');
    bool ok = true;
    for (uint64_t done = 0; ok && done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
        ssize_t w = write(fd, chunk.data(), n);
        ok = w == static_cast<ssize_t>(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

// Grows path until the file system has no byte left.
void fill_up(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(64 * kKiB, 'f');
    for (size_t n = chunk.size(); n > 0; n /= 2)
        while (write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
        }
    close(fd);
    ASSERT_EQ(free_bytes(path.substr(0, path.rfind('/'))), 0u);
}

// Console lines of log_print go to /dev/null while it lives.
class QuietStderr {
 public:
    QuietStderr() : saved_(dup(2)) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~QuietStderr() {
        dup2(saved_, 2);
        close(saved_);
    }

 private:
    int saved_;
};

class LogDiskSpace : public ::testing::Test {
 protected:
    static void SetUpTestSuite() {
        // Before any thread: a private mount namespace for this process only.
        namespace_ok_ = unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    void SetUp() override {
        if (!namespace_ok_) GTEST_SKIP() << "needs root for a private mount namespace";
    }
    void TearDown() override {
        log_destroy();
        mirova_log::set_space_check_interval(std::chrono::milliseconds(1000));
        for (const std::string& dir : mounted_) umount2(dir.c_str(), MNT_DETACH);
    }
    // A tmpfs of the given size; returns its path.
    std::string small_fs(uint64_t size, const std::string& name = "fs") {
        std::string dir = tmp_.path() + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string opts = "size=" + std::to_string(size);
        EXPECT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()), 0) << std::strerror(errno);
        mounted_.push_back(dir);
        return dir;
    }
    // The demo's store: INFO threshold, out mode 2, 1 MiB files, 10 MiB in all.
    static void open_log(const std::string& fs) {
        ASSERT_EQ(log_init("log", fs.c_str(), 1, LOG_LEVEL_INFO, 2, 10, 1), LOG_INIT_OK);
    }
    static void log_lines(int count, size_t width, const char* tag) {
        QuietStderr quiet;
        std::string pad(width, 'p');
        for (int i = 0; i < count; ++i) MV_LOGI("%s %d %s\n", tag, i, pad.c_str());
    }

    static bool namespace_ok_;
    norva_test::TempDir tmp_;
    std::vector<std::string> mounted_;
};
bool LogDiskSpace::namespace_ok_ = false;

TEST_F(LogDiskSpace, DataCanStillBeSavedAfterManyLinesAndTheLatestAreStored) {
    std::string fs = small_fs(4 * kMiB);
    ASSERT_TRUE(write_data(fs + "/s_group1", 200 * kKiB));
    open_log(fs);
    log_lines(12000, 500, "line");  // about 6 MiB: more than the file system holds
    log_file_flush();

    EXPECT_GE(free_bytes(fs), 1 * kMiB - 64 * kKiB);
    // The save at the end of a sync still finds room...
    EXPECT_TRUE(write_data(fs + "/s_group1.new", 512 * kKiB));
    // ... and the store kept its newest lines by dropping its oldest files.
    std::string stored = norva_test::read_file(fs + "/log/log.INFO");
    EXPECT_NE(stored.find(" line 11999 "), std::string::npos);
    EXPECT_EQ(norva_test::read_file(fs + "/s_group1").size(), 200 * kKiB);
}

TEST_F(LogDiskSpace, FileSystemSmallerThanTheFloorGetsNoLinesAndSaysSoOnce) {
    std::string fs = small_fs(200 * kKiB);
    open_log(fs);
    StreamCapture out(1);
    StreamCapture err(2);
    for (int i = 0; i < 2000; ++i) MV_LOGI("sync line %d %s\n", i, std::string(100, 'x').c_str());
    log_file_flush();
    std::string console = err.stop();
    std::string said = out.stop();

    EXPECT_TRUE(write_data(fs + "/s_group1", 150 * kKiB));
    EXPECT_NE(console.find("sync line 1999 "), std::string::npos);  // the console has them all
    std::string note = "lines go to the console only";
    size_t first = said.find(note);
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(note, first + 1), std::string::npos) << said;
    EXPECT_EQ(norva_test::read_file(fs + "/log/log.INFO"), "");
}

TEST_F(LogDiskSpace, FullFileSystemCostsTheOldestFilesNotTheNewLine) {
    struct Case {
        const char* what;
        size_t size;  // longer than the slack a file's last page may still have
        bool rotates;
    } cases[] = {
        {"line into the current file", 9000, false},
        // The new file's link needs a block too: its target is long.
        {"line that starts a new file", 600000, true},
    };
    // The free space was read just before the file system filled up.
    mirova_log::set_space_check_interval(std::chrono::hours(1));
    for (const Case& c : cases) {
        std::string fs = small_fs(4 * kMiB, std::string(120, 'm') + std::to_string(c.size));
        open_log(fs);
        log_lines(5000, 500, "early");  // about 2.5 MiB: three files
        log_file_flush();
        std::vector<std::string> before = log_files(fs + "/log");
        ASSERT_GE(before.size(), 3u);
        fill_up(fs + "/s_group1");

        const std::string line = "saved after a full disk " + std::string(c.size, 'z') + "\n";
        log_file_print(LOG_LEVEL_WARN, line.c_str());
        std::string stored = norva_test::read_file(fs + "/log/log.INFO");
        ASSERT_GE(stored.size(), line.size()) << c.what;
        EXPECT_EQ(stored.substr(stored.size() - line.size()), line) << c.what;
        std::vector<std::string> after = log_files(fs + "/log");
        EXPECT_EQ(std::find(after.begin(), after.end(), before.front()), after.end())
            << c.what << ": oldest file kept";
        // The link follows the current file, which is kept or new as the line asks.
        char target[4096];
        ssize_t n = readlink((fs + "/log/log.INFO").c_str(), target, sizeof(target));
        ASSERT_GT(n, 0) << c.what;
        std::string linked(target, static_cast<size_t>(n));
        EXPECT_EQ(linked.substr(linked.rfind('/') + 1), after.back()) << c.what;
        EXPECT_EQ(after.back() == before.back(), !c.rotates) << c.what;
        log_destroy();
    }
}

TEST_F(LogDiskSpace, StoreThatFilledItsOwnFileSystemKeepsLogging) {
    std::string fs = small_fs(3 * kMiB);
    open_log(fs);
    for (int round = 0; round < 3; ++round) {
        std::string tag = "round" + std::to_string(round);
        log_lines(6000, 500, tag.c_str());  // 3 MiB a round
        log_file_flush();
        std::string stored = norva_test::read_file(fs + "/log/log.INFO");
        EXPECT_NE(stored.find(tag + " 5999 "), std::string::npos) << tag;
        EXPECT_GE(free_bytes(fs), 1 * kMiB - 64 * kKiB) << tag;
    }
}

}  // namespace
