// Free space the log store leaves to everyone else on its file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirova_log {

// Keeps the larger of 1 MiB and 5 % of the file system free. The file system
// is read (statvfs) at most once per check interval; in between, the store's
// own writes are taken off the last reading, and a reading is taken at once
// when that estimate says the floor is near. Others' writes are therefore
// seen within one interval; the floor is what absorbs them meanwhile.
// Not locked: the store calls it with its file lock held.
class SpaceFloor {
 public:
    static constexpr uint64_t kMinFloor = 1048576;
    static constexpr unsigned kFloorPercent = 5;
    static constexpr std::chrono::milliseconds kCheckEvery{1000};

    enum class Verdict {
        kRoom,      // the bytes fit above the floor
        kShort,     // short at the last reading, which is still recent
        kShortNow,  // short at a reading taken just now
    };
    using Clock = std::chrono::steady_clock;

    Verdict check(const std::string& dir, uint64_t bytes, Clock::time_point now);
    // bytes were written to the file system.
    void consumed(uint64_t bytes) { used_ += bytes; }
    // The next check reads the file system (files were deleted, a write failed).
    void expire() { known_ = false; }
    uint64_t floor() const { return floor_; }
    void set_check_interval(std::chrono::milliseconds every) { every_ = every; }

 private:
    bool fits(uint64_t bytes) const;
    void read(const std::string& dir, Clock::time_point now);

    bool known_ = false;
    bool short_ = false;     // the last reading found too little room
    bool unknown_ = false;   // the file system could not be read: no floor
    uint64_t free_ = 0;      // free bytes at the last reading
    uint64_t used_ = 0;      // written by the store since
    uint64_t floor_ = kMinFloor;
    std::chrono::milliseconds every_ = kCheckEvery;
    Clock::time_point read_at_;
};

}  // namespace mirova_log
