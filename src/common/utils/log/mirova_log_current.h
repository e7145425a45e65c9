// Shared between the console logger, the log-file store and its directory
// clean-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirova_log {

// Path of the file being written, empty when none is open.
std::string current_file_name();

// Stores len bytes of a formatted line (log_file_print without the length
// count). Lines of level WARN and above reach the file before it returns;
// others within kFlushEvery.
void store_line(uint8_t level, const char* text, size_t len);
constexpr std::chrono::milliseconds kFlushEvery{1000};

struct OldestRemoval {
    uint64_t total;  // byte total of the regular files left (estimate)
    bool removed;    // a file was deleted
};
// del_old_logs with the name of the file to keep given by the caller, so the
// store can run it under its own lock.
OldestRemoval remove_oldest_log(const char* dir, const std::string& keep);
// Highest index among the "log_" files of dir (0 for none): the store numbers
// its files on from there, so its sequence survives restarts.
unsigned long highest_log_index(const char* dir);

// The directory size the store counts; matches mirova_du_sb of the directory
// whenever nothing but the store changed it and no lines are held.
uint64_t counted_dir_size();

// How often the store looks at what others did: walks its directory
// (DirCount::kRefresh) and reads the free space (SpaceFloor::kCheckEvery).
void set_dir_refresh(std::chrono::milliseconds every);
void set_space_check_interval(std::chrono::milliseconds every);

}  // namespace mirova_log
