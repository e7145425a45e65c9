// Log directory measurement and removal of the oldest log file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mirova_log_file.h"
#include "mirova_log_current.h"
#include "vexa_print.h"

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// "log_<Y>-<m>-<d>-<H>-<M>-<S>-<epoch>-<index>.txt": the number after the
// sixth dash is the creation second, after the seventh the index.
void parse_log_name(const char* name, unsigned long* second, unsigned long* index) {
    *second = 0;
    *index = 0;
    const char* p = name + 4;
    for (int dashes = 0; (p = std::strchr(p, '-')) != nullptr;) {
        ++p;
        ++dashes;
        if (dashes == 6) *second = std::strtoul(p, nullptr, 10);
        if (dashes == 7) {
            *index = std::strtoul(p, nullptr, 10);
            break;
        }
    }
}

}  // namespace

namespace mirova_log {

// The file being written (keep) is never chosen: deleting it while open would
// send every later line into an unlinked file until the next rotation.
OldestRemoval remove_oldest_log(const char* dir, const std::string& keep) {
    DirPtr d(dir != nullptr ? opendir(dir) : nullptr);
    if (!d) {
        vexa_printf("failed to open dir: %s\n", dir ? dir : "(null)");
        return {0, false};
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        vexa_printf("failed to stat dir: %s, msg: %s \n", dir, std::strerror(errno));
        return {0, false};
    }

    uint64_t total = 0;
    bool found = false;
    std::string oldest;
    uint64_t oldest_size = 0;
    unsigned long oldest_second = 0, oldest_index = 0;
    while (struct dirent* e = readdir(d.get())) {
        std::string path = std::string(dir) + "/" + e->d_name;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // removed meanwhile
            vexa_printf("failed to stat dir: %s, msg: %s, return\n", path.c_str(),
                        std::strerror(errno));
            return {0, false};
        }
        if (!S_ISREG(st.st_mode)) continue;
        total += static_cast<uint64_t>(st.st_size);
        // Only the store's own files, named "log_...".
        if (!start_with("log_", e->d_name) || keep == e->d_name) continue;
        unsigned long second, index;
        parse_log_name(e->d_name, &second, &index);
        // The index is the store's own sequence: unlike the creation second
        // it keeps rising when the wall clock is set back. The second only
        // orders files of equal index (earlier runs that started at 1).
        if (!found || index < oldest_index || (index == oldest_index && second < oldest_second)) {
            found = true;
            oldest = path;
            oldest_size = static_cast<uint64_t>(st.st_size);
            oldest_second = second;
            oldest_index = index;
        }
    }
    if (found && std::remove(oldest.c_str()) == 0) return {total - oldest_size, true};
    return {total, false};
}

unsigned long highest_log_index(const char* dir) {
    DirPtr d(dir != nullptr ? opendir(dir) : nullptr);
    unsigned long highest = 0;
    if (!d) return highest;
    while (struct dirent* e = readdir(d.get())) {
        if (!start_with("log_", e->d_name)) continue;
        unsigned long second, index;
        parse_log_name(e->d_name, &second, &index);
        highest = std::max(highest, index);
    }
    return highest;
}

}  // namespace mirova_log

extern "C" {

uint64_t mirova_du_sb(const char* path) {
    if (path == nullptr) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) {
        vexa_perror("lstat()");
        return 0;
    }
    uint64_t total = static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return total;
    // readdir rather than glob patterns: names with '*', '[' or '?' count too.
    DirPtr dir(opendir(path));
    if (!dir) return total;
    std::string base(path);
    if (base.empty() || base.back() != '/') base += '/';
    while (struct dirent* e = readdir(dir.get())) {
        if (is_dot_entry(e->d_name)) continue;
        total += mirova_du_sb((base + e->d_name).c_str());
    }
    return total;
}

uint64_t del_old_logs(const char* dir) {
    std::string current = mirova_log::current_file_name();
    return mirova_log::remove_oldest_log(dir, current.substr(current.rfind('/') + 1)).total;
}

int start_with(const char* prefix, const char* text) {
    if (prefix == nullptr || text == nullptr) return 0;
    size_t n = std::strlen(prefix);
    if (n > std::strlen(text)) return 0;
    return std::strncmp(prefix, text, n) == 0 ? 1 : 0;
}

}  // extern "C"
