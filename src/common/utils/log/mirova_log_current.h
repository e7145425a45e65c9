// Shared between the log-file store and its directory clean-up.
#pragma once

#include <cstdint>
#include <string>

namespace mirova_log {

// Path of the file being written, empty when none is open.
std::string current_file_name();

struct OldestRemoval {
    uint64_t total;  // byte total of the regular files left (estimate)
    bool removed;    // a file was deleted
};
// del_old_logs with the name of the file to keep given by the caller, so the
// store can run it under its own lock.
OldestRemoval remove_oldest_log(const char* dir, const std::string& keep);

// The directory size the store counts; matches mirova_du_sb of the directory
// whenever nothing but the store changed it.
uint64_t counted_dir_size();

}  // namespace mirova_log
