// Running size of the log directory.
#include "log_dir_count.h"

#include "mirova_log_file.h"

namespace mirova_log {

uint64_t DirCount::measure(const std::string& dir) {
    // Time taken before the walk: a change during the walk is seen at the next refresh.
    walked_at_ = std::chrono::steady_clock::now();
    total_ = mirova_du_sb(dir.c_str());
    known_ = true;
    ++walks_;
    return total_;
}

uint64_t DirCount::current(const std::string& dir) {
    if (!known_ || std::chrono::steady_clock::now() - walked_at_ >= refresh_) return measure(dir);
    return total_;
}

}  // namespace mirova_log
