// The directory size the log store counts instead of walking the directory
// for every line: it must decide and delete exactly as a walk would.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "log_dir_count.h"
#include "mirova_log_current.h"
#include "mirova_log_file.h"
#include "mirova_log.h"
#include "norva_test/support.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// One level of a folder: name -> kind ('f', 'd', 'l') and size or link target
// (the folder's own path in it written as "<dir>").
using Listing = std::map<std::string, std::string>;

Listing listing(const std::string& dir) {
    Listing out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[name] = "d";
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
            std::string target(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (target.compare(0, dir.size(), dir) == 0) target = "<dir>" + target.substr(dir.size());
            out[name] = "l " + target;
        } else {
            out[name] = "f " + std::to_string(st.st_size);
        }
    }
    closedir(d);
    return out;
}

uint64_t walk(const std::string& dir) { return mirova_du_sb((dir + "/").c_str()); }

// Sparse: only the apparent size matters to the store.
void set_size(const std::string& path, uint64_t size) {
    if (FILE* f = std::fopen(path.c_str(), "a")) std::fclose(f);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// The store's folder and a twin on which the clean-up runs the old way: a full
// walk after every line. The twin takes the store's new files and sizes (not
// its deletions) before each reference clean-up, so both must then agree.
class WalkingTwin {
 public:
    WalkingTwin(std::string store, std::string twin, uint64_t limit)
        : store_(std::move(store)), twin_(std::move(twin)), limit_(limit) {}

    void take_writes() {
        for (const auto& [name, what] : listing(store_)) {
            std::string path = twin_ + "/" + name;
            if (what[0] == 'f') {
                set_size(path, std::stoull(what.substr(2)));
            } else if (what[0] == 'l') {
                // Same length as the store's target: the folders' paths are.
                std::string target = what.substr(2);
                if (target.compare(0, 5, "<dir>") == 0) target = twin_ + target.substr(5);
                unlink(path.c_str());
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            }
        }
    }

    void clean() {
        uint64_t size = walk(twin_);
        while (size >= limit_) {
            uint64_t left = del_old_logs((twin_ + "/").c_str());
            if (left >= size) break;
            size = left;
        }
    }

    // A change by someone else, made to both folders. The store sees it at
    // its next write, as if its refresh interval had just run out.
    template <typename Change>
    void both(Change change) {
        change(store_);
        change(twin_);
        mirova_log::set_dir_refresh(std::chrono::milliseconds(0));
    }

 private:
    std::string store_, twin_;
    uint64_t limit_;
};

class LogDirCount : public ::testing::Test {
 protected:
    void TearDown() override { log_file_destroy(); }
    norva_test::TempDir tmp_;
};

TEST_F(LogDirCount, CountAndDeletionsMatchAWalkAfterEveryLine) {
    const std::string store = tmp_.path() + "/a/logs", twin = tmp_.path() + "/b/logs";
    const uint64_t limit = 4 * kMiB;
    WalkingTwin ref(store, twin, limit);
    for (const std::string& dir : {store, twin}) {
        std::filesystem::create_directories(dir + "/archive");
        // Counts towards the total through the walk, but the clean-up's own
        // estimate leaves it out: the limit can stay passed after a deletion.
        set_size(dir + "/archive/old.bin", 150000);
        set_size(dir + "/notes.txt", 300000);
        set_size(dir + "/log_2001-01-01-00-00-00-978307200-7.txt", 200000);  // an earlier run
    }
    ASSERT_EQ(log_file_init(store.c_str(), 4, 1), LOG_INIT_OK);
    ref.take_writes();

    uint32_t seed = 12345;
    int removed = 0;
    for (int i = 0; i < 240; ++i) {
        if (i == 40) ref.both([](const std::string& d) { set_size(d + "/big.bin", 1500000); });
        if (i == 80) {
            // An operator deletes a log file other than the current one.
            Listing now = listing(store);
            std::string current = now["log.INFO"].substr(now["log.INFO"].rfind('/') + 1);
            auto old = std::find_if(now.begin(), now.end(), [&](const auto& e) {
                return e.first.rfind("log_", 0) == 0 && e.first != current;
            });
            ASSERT_NE(old, now.end());
            std::string name = old->first;
            ref.both([&](const std::string& d) { unlink((d + "/" + name).c_str()); });
        }
        if (i == 120) {
            ref.both([](const std::string& d) {
                set_size(d + "/log_2002-01-01-00-00-00-1009843200-3.txt", 90000);
            });
        }
        // Past the limit on its own: only the current file is left, and each
        // rotation makes the previous one go.
        if (i == 150) ref.both([](const std::string& d) { set_size(d + "/huge.bin", 4500000); });
        if (i == 200) {
            ref.both([](const std::string& d) {
                unlink((d + "/huge.bin").c_str());
                unlink((d + "/big.bin").c_str());
            });
        }
        seed = seed * 1103515245 + 12345;
        size_t size = 1 + (seed >> 8) % 150000;
        log_file_print(1, (std::string(size - 1, 'x') + "\n").c_str());
        log_file_flush();
        mirova_log::set_dir_refresh(mirova_log::DirCount::kRefresh);

        ref.take_writes();
        size_t before = listing(twin).size();
        ref.clean();
        removed += static_cast<int>(before - listing(twin).size());
        ASSERT_EQ(listing(store), listing(twin)) << "after line " << i;
        ASSERT_EQ(mirova_log::counted_dir_size(), walk(store)) << "after line " << i;
    }
    EXPECT_GE(removed, 10);  // the clean-up did run, many times
    EXPECT_EQ(listing(store).count("notes.txt"), 1u);
}

TEST_F(LogDirCount, FileShrunkBehindTheStoresBackDeletesNothing) {
    const std::string dir = tmp_.path() + "/logs";
    std::filesystem::create_directories(dir);
    const std::string earlier = dir + "/log_2001-01-01-00-00-00-978307200-1.txt";
    set_size(earlier, 1000);
    set_size(dir + "/dump.bin", 2500000);
    ASSERT_EQ(log_file_init(dir.c_str(), 4, 2), LOG_INIT_OK);
    log_file_print(1, "start\n");

    // Truncating a file leaves the folder's times alone: the count is now too
    // high, and 1.8 MB more would take it past 4 MiB.
    ASSERT_EQ(truncate((dir + "/dump.bin").c_str(), 0), 0);
    const std::string chunk = std::string(99999, 'y') + "\n";
    for (int i = 0; i < 18; ++i) log_file_print(1, chunk.c_str());

    struct stat st;
    EXPECT_EQ(stat(earlier.c_str(), &st), 0) << "deleted while the folder was under its limit";
    EXPECT_EQ(mirova_log::counted_dir_size(), walk(dir));
}

TEST_F(LogDirCount, GrowthThatLeavesTheFolderAloneIsCountedSoon) {
    const std::string dir = tmp_.path() + "/logs";
    ASSERT_EQ(log_file_init(dir.c_str(), 10, 1), LOG_INIT_OK);
    const std::string other = dir + "/log_2001-01-01-00-00-00-978307200-1.txt";
    set_size(other, 100);
    const std::string half = std::string(599999, 'h') + "\n";  // two do not fit in a file
    log_file_print(1, half.c_str());
    ASSERT_EQ(mirova_log::counted_dir_size(), walk(dir));

    // Another writer appends to its own file: seen at the store's next rotation...
    set_size(other, 5000);
    log_file_print(1, half.c_str());
    ASSERT_EQ(listing(dir).size(), 4u);  // two files of the store, the link, the other
    EXPECT_EQ(mirova_log::counted_dir_size(), walk(dir));

    // ... or within the refresh interval, whichever comes first.
    set_size(other, 9000);
    EXPECT_TRUE(norva_test::wait_until(
        [&] {
            log_file_print(1, "b\n");
            return mirova_log::counted_dir_size() == walk(dir);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
}

TEST_F(LogDirCount, WriteCutShortKeepsWholeLinesAndCountsWhatIsStored) {
    const std::string dir = tmp_.path() + "/logs";
    ASSERT_EQ(log_file_init(dir.c_str(), 10, 1), LOG_INIT_OK);
    log_file_print(1, "first\n");
    const std::string line = std::string(999, 's') + "\n";

    // No file may grow past 100 bytes: the line can be stored in part only.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    log_file_print(1, line.c_str());
    log_file_flush();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_action, nullptr);

    // The torn part is cut off, so the next line starts a line of its own.
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "first\n");
    EXPECT_EQ(mirova_log::counted_dir_size(), walk(dir));
    log_file_print(1, "after\n");
    log_file_flush();
    EXPECT_EQ(norva_test::read_file(dir + "/log.INFO"), "first\nafter\n");
    EXPECT_EQ(mirova_log::counted_dir_size(), walk(dir));
}

}  // namespace
