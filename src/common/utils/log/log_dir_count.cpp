// Running size of the log directory.
#include "log_dir_count.h"

#include <sys/stat.h>

#include "mirova_log_file.h"

namespace mirova_log {

namespace {

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool DirCount::Stamp::operator==(const Stamp& o) const {
    return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
}

DirCount::Stamp DirCount::stamp_of(const std::string& dir) {
    Stamp s;
    struct stat st;
    // Same view as the walk: a trailing '/' follows a linked directory.
    if (lstat(dir.c_str(), &st) != 0) return s;
    s.ok = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = nanoseconds(st.st_mtim);
    s.ctime_ns = nanoseconds(st.st_ctim);
    return s;
}

uint64_t DirCount::measure(const std::string& dir) {
    // Stamp before the walk: a change during the walk shows at the next line.
    stamp_ = stamp_of(dir);
    walked_at_ = std::chrono::steady_clock::now();
    total_ = mirova_du_sb(dir.c_str());
    known_ = true;
    ++walks_;
    return total_;
}

uint64_t DirCount::current(const std::string& dir) {
    if (!known_ || !(stamp_of(dir) == stamp_) ||
        std::chrono::steady_clock::now() - walked_at_ >= kRefresh)
        return measure(dir);
    return total_;
}

}  // namespace mirova_log
