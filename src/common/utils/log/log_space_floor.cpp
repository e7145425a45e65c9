// Free space the log store leaves to everyone else on its file system.
#include "log_space_floor.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace mirova_log {

bool SpaceFloor::fits(uint64_t bytes) const {
    if (unknown_) return true;  // ENOSPC handling still applies
    uint64_t need = used_ + bytes + floor_;
    return need >= used_ && free_ >= need;  // first term: no wrap-around
}

void SpaceFloor::read(const std::string& dir, Clock::time_point now) {
    known_ = true;
    read_at_ = now;
    used_ = 0;
    struct statvfs fs;
    unknown_ = statvfs(dir.c_str(), &fs) != 0;
    if (unknown_) return;
    uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    // What an unprivileged writer may still use: blocks kept for root are
    // not room the data can count on.
    free_ = static_cast<uint64_t>(fs.f_bavail) * unit;
    uint64_t size = static_cast<uint64_t>(fs.f_blocks) * unit;
    floor_ = std::max<uint64_t>(kMinFloor, size / 100 * kFloorPercent);
}

SpaceFloor::Verdict SpaceFloor::check(const std::string& dir, uint64_t bytes,
                                      Clock::time_point now) {
    bool stale = !known_ || now - read_at_ >= every_;
    if (!stale) {
        if (fits(bytes)) return Verdict::kRoom;
        // Short at the last reading: no new one before the interval, so a
        // store below its floor costs no statvfs per line.
        if (short_) return Verdict::kShort;
    }
    read(dir, now);
    short_ = !fits(bytes);
    return short_ ? Verdict::kShortNow : Verdict::kRoom;
}

}  // namespace mirova_log
