// Running size of the log directory, kept without a walk per stored line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirova_log {

// What mirova_du_sb(dir) would report, kept up to date by adding what the
// store writes. The directory is walked again when it is set, after the
// store changed its entries (rotation, clean-up), after a write that stored
// less than asked, and at least once per refresh interval: the interval
// bounds how long a change made by someone else (a file added, grown,
// shrunk or deleted) goes unseen. No look-up per call: the store asks after
// every write.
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
    void set_refresh(std::chrono::milliseconds every) { refresh_ = every; }

 private:
    bool known_ = false;
    uint64_t total_ = 0;
    uint64_t walks_ = 0;
    std::chrono::milliseconds refresh_ = kRefresh;
    std::chrono::steady_clock::time_point walked_at_;
};

}  // namespace mirova_log
