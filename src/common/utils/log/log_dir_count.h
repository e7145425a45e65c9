// Running size of the log directory, kept without a walk per stored line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace mirova_log {

// What mirova_du_sb(dir) would report, kept up to date by adding what the
// store writes. The directory is walked again when it is set, after the
// store changed its entries (rotation, clean-up), after a write that stored
// less than asked, when its entries changed behind the store's back (its
// times differ), and at least once per refresh interval. The interval bounds
// what a stamp cannot show: a file another writer appends to, or a change
// within the same timestamp tick as the last walk.
// Not locked: the store calls it with its file lock held.
class DirCount {
 public:
    static constexpr std::chrono::milliseconds kRefresh{1000};

    // Walks dir now; returns the new count.
    uint64_t measure(const std::string& dir);
    // The next current() walks the directory again.
    void invalidate() { known_ = false; }
    // bytes were appended to a file of the directory.
    void add(uint64_t bytes) {
        if (known_) total_ += bytes;
    }
    // The count, walking first when it may no longer match the directory.
    uint64_t current(const std::string& dir);
    uint64_t value() const { return total_; }
    // Number of walks so far: tells whether the directory was walked since.
    uint64_t walks() const { return walks_; }

 private:
    struct Stamp {
        bool ok = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        int64_t ctime_ns = 0;
        bool operator==(const Stamp& o) const;
    };
    static Stamp stamp_of(const std::string& dir);

    bool known_ = false;
    uint64_t total_ = 0;
    uint64_t walks_ = 0;
    Stamp stamp_;
    std::chrono::steady_clock::time_point walked_at_;
};

}  // namespace mirova_log
