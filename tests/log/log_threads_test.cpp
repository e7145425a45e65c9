// Many threads logging into the files at once: every line arrives whole.
#include <gtest/gtest.h>
#include <dirent.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_test_capture.h"
#include "mirova_log_current.h"
#include "mirova_log_file.h"
#include "mirova_log.h"
#include "norva_test/support.h"

namespace {

TEST(LogThreads, ConcurrentLinesAreWrittenWholeAcrossRotations) {
    norva_test::TempDir tmp;
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    // Keeps the coloured console copies of 1600 lines out of the test output.
    StreamCapture quiet(2);
    // Store 1, out mode 0, total 100, single 1.
    ASSERT_EQ(log_init("log", tmp.path().c_str(), 1, 0, 0, 100, 1), LOG_INIT_OK);
    std::vector<std::thread> threads;
    const std::string pad(4000, 'p');  // ~1.6 MB in all: at least one rotation
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; ++i)
                log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, "t.c", "fn", 1, "T%d L%d %s END\n", t, i,
                          pad.c_str());
        });
    }
    for (std::thread& th : threads) th.join();
    log_destroy();
    quiet.stop();

    std::string dir = tmp.file("log");
    std::set<std::string> seen;
    int files = 0;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Only entries whose names begin with "log_" are read and counted.
        if (name.rfind("log_", 0) != 0) continue;
        ++files;
        std::istringstream in(norva_test::read_file(dir + "/" + name));
        for (std::string l; std::getline(in, l);) {
            // Every line must start with the full 15-byte prefix and end with " END", so no two
            // writes were interleaved.
            ASSERT_EQ(l.rfind("[DUZO-DAZ] \x08:1 T", 0), 0u) << l.substr(0, 40);
            ASSERT_EQ(l.substr(l.size() - 4), " END");
            // Builds a key from the thread tag and 6 bytes from " L". For example, "...T2 L7 ppp"
            // gives "T2" + " L7 pp". With at most 399 lines, keys stay distinct.
            seen.insert(l.substr(15, l.find(' ', 15) - 15) + l.substr(l.find(" L"), 6));
        }
    }
    closedir(d);
    EXPECT_GE(files, 2);
    // 4 x 400 = 1600 distinct keys means every line arrived in some file.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogThreads, ConcurrentLinesKeepTheCountedSizeEqualToAWalk) {
    norva_test::TempDir tmp;
    const std::string dir = tmp.file("logs");
    // Sizes 3 and 1. The writes below total about 4.8 MB, more than the 3 MiB bound checked at the
    // end.
    ASSERT_EQ(log_file_init(dir.c_str(), 3, 1), LOG_INIT_OK);
    std::vector<std::thread> threads;
    const std::string line = std::string(3999, 'q') + "\n";  // ~4.8 MB in all
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&line] {
            for (int i = 0; i < 300; ++i) log_file_print(1, line.c_str());
        });
    }
    for (std::thread& th : threads) th.join();
    // Flushed before measuring, so the walk sees every written byte.
    log_file_flush();
    uint64_t counted = mirova_log::counted_dir_size();
    uint64_t walked = mirova_du_sb((dir + "/").c_str());
    log_file_destroy();
    // The size counted during writes must equal a directory walk, and the total stays under 3 MiB
    // plus one line.
    EXPECT_EQ(counted, walked);
    EXPECT_LT(walked, 3u * 1048576 + line.size());
}

}  // namespace
