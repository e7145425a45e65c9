// Log-file store: the current file, rotation by size, the "log.INFO" link.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "log_dir_count.h"
#include "mirova_log_file.h"
#include "mirova_log_current.h"
#include "mirova_log.h"
#include "vexa_print.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

std::mutex g_file_locker;  // guards everything below but the two limits
std::string g_dir_name;    // ends in '/'; empty before init and after destroy
std::string g_file_name;   // path of the current file

constexpr uint64_t kMiB = 1048576;
constexpr int kMaxNameClashes = 100;
// After a file could not be created, try again at most this often.
constexpr time_t kRetrySeconds = 1;

std::atomic<uint32_t> g_total_size{1000};
std::atomic<uint32_t> g_single_size{10};
mirova_log::DirCount g_cur_dir_size;
std::unique_ptr<FILE, FileCloser> g_fp;  // unbuffered
uint64_t g_log_file_size = 0;
uint32_t g_log_index = 0;
bool g_flag_file_init = false;
time_t g_last_attempt = 0;
// Walk after which a clean-up pass deleted nothing (0: none). Until the
// directory is walked again a new pass would find the same.
uint64_t g_fruitless_walk = 0;

void save_last_file() {
    g_fp.reset();
    g_log_file_size = 0;
}

// Points "<dir>log.INFO" at path. Called with g_file_locker held.
int create_symlink(const std::string& dir, const std::string& path) {
    // An absolute directory gets an absolute target; a relative one the bare
    // name, which resolves from the link's own folder.
    std::string target = path;
    if (dir[0] != '/') target = path.substr(path.rfind('/') + 1);
    std::string link = dir + "log.INFO";
    std::string tmp = dir + ".log.INFO." + std::to_string(getpid());
    unlink(tmp.c_str());
    // Link under a temporary name, then rename: log.INFO never goes missing.
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        vexa_printf("failed to link %s: %s\n", link.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Called with g_file_locker held.
int create_new_file() {
    g_last_attempt = std::time(nullptr);
    g_cur_dir_size.invalidate();
    if (g_dir_name.empty()) return -1;
    time_t now = g_last_attempt;
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &tm_now);

    save_last_file();
    for (int attempt = 0; attempt < kMaxNameClashes; ++attempt) {
        char tail[64];
        std::snprintf(tail, sizeof(tail), "-%lu-%u.txt", static_cast<unsigned long>(now),
                      ++g_log_index);
        std::string path = g_dir_name + "log_" + stamp + tail;
        vexa_printf("new file name:  %s\n", path.c_str());
        // Exclusive create: a restart within the same second reuses names,
        // and truncating the earlier run's file would lose its lines.
        FILE* fp = std::fopen(path.c_str(), "w+x");
        if (fp == nullptr) {
            if (errno == EEXIST) continue;
            vexa_printf("failed to create file: %s:%s\n", path.c_str(), std::strerror(errno));
            return -1;
        }
        std::setvbuf(fp, nullptr, _IONBF, 0);
        g_fp.reset(fp);
        g_log_file_size = 0;
        g_file_name = path;
        create_symlink(g_dir_name, path);
        return 0;
    }
    vexa_printf("failed to create file: %slog_%s: name taken\n", g_dir_name.c_str(), stamp);
    return -1;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Deletes the oldest log files while the directory is at or above its limit,
// deciding exactly as a walk after every line would. Called with
// g_file_locker held, after a line was stored.
void keep_under_limit() {
    uint64_t limit = g_total_size.load() * kMiB;
    uint64_t walks = g_cur_dir_size.walks();
    uint64_t size = g_cur_dir_size.current(g_dir_name);
    if (size < limit || g_fruitless_walk == g_cur_dir_size.walks()) return;
    // Never delete on a count alone: another writer may have shrunk the directory.
    if (walks == g_cur_dir_size.walks()) size = g_cur_dir_size.measure(g_dir_name);
    std::string keep = g_fp != nullptr ? base_name(g_file_name) : std::string();
    bool removed_any = false, last_removed = true;
    while (size >= limit) {
        mirova_log::OldestRemoval r = mirova_log::remove_oldest_log(g_dir_name.c_str(), keep);
        removed_any = removed_any || r.removed;
        last_removed = r.removed;
        if (r.total >= size) break;  // nothing deleted: do not spin
        size = r.total;
    }
    if (removed_any) g_cur_dir_size.measure(g_dir_name);
    g_fruitless_walk = last_removed ? 0 : g_cur_dir_size.walks();
}

}  // namespace

namespace mirova_log {

uint64_t counted_dir_size() {
    std::lock_guard<std::mutex> guard(g_file_locker);
    return g_cur_dir_size.value();
}

std::string current_file_name() {
    std::lock_guard<std::mutex> guard(g_file_locker);
    return g_fp != nullptr ? g_file_name : std::string();
}

}  // namespace mirova_log

extern "C" {

int create_dir(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return -1;
    std::string path(dir);
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            vexa_printf("failed to create log directory: %s: %s\n", prefix.c_str(),
                        std::strerror(errno));
            return -1;
        }
    }
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        vexa_printf("failed to create log directory: %s: not a directory\n", dir);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_file_locker);
        g_dir_name = path;
        if (g_dir_name.back() != '/') g_dir_name += '/';
        g_cur_dir_size.measure(g_dir_name);
    }
    vexa_printf("log file directory :  %s\n", dir);
    return 0;
}

uint8_t log_file_init(const char* dir, int32_t total_size_mb, int32_t single_size_mb) {
    if (dir == nullptr) {
        vexa_printf("log file init error: dir should not be NULL. \n");
        return LOG_INIT_ERR_NULL;
    }
    if (total_size_mb < single_size_mb) {
        vexa_printf("total size should be larger than single_size.\n");
        return LOG_INIT_ERR_PARAM;
    }
    std::string previous;
    {
        std::lock_guard<std::mutex> guard(g_file_locker);
        previous = g_dir_name;
    }
    if (create_dir(dir) != 0) return LOG_INIT_ERR_STORE;
    g_total_size.store(total_size_mb < 1 ? 1000 : static_cast<uint32_t>(total_size_mb));
    g_single_size.store(single_size_mb < 1 ? 10 : static_cast<uint32_t>(single_size_mb));
    {
        // A second init for another directory moves the current file there.
        std::lock_guard<std::mutex> guard(g_file_locker);
        if (g_flag_file_init && g_dir_name != previous && create_new_file() != 0)
            return LOG_INIT_ERR_STORE;
    }
    return log_fs_init() == 0 ? LOG_INIT_OK : LOG_INIT_ERR_STORE;
}

int log_fs_init(void) {
    std::lock_guard<std::mutex> guard(g_file_locker);
    if (g_flag_file_init) return 0;
    if (create_new_file() != 0) return -1;
    g_flag_file_init = true;
    return 0;
}

void log_fs_add_content(const char* text) {
    if (text == nullptr) return;
    size_t len = std::strlen(text);
    std::lock_guard<std::mutex> guard(g_file_locker);
    if (g_dir_name.empty()) return;  // never initialised, or destroyed
    bool over = g_log_file_size + len > g_single_size.load() * kMiB;
    // Without a current file (it could not be created), retry now and then
    // instead of dropping every later line.
    bool retry = g_fp == nullptr && std::time(nullptr) - g_last_attempt >= kRetrySeconds;
    if (over || retry) {
        if (create_new_file() == 0) g_flag_file_init = true;
    }
    if (!g_fp) return;
    size_t written = std::fwrite(text, 1, len, g_fp.get());
    g_log_file_size += written;
    // After a failed or short write the file may hold more or less than counted.
    if (written == len)
        g_cur_dir_size.add(written);
    else
        g_cur_dir_size.invalidate();
}

void log_file_print(uint8_t level, const char* text) {
    (void)level;
    if (text == nullptr) return;
    log_fs_add_content(text);
    std::lock_guard<std::mutex> guard(g_file_locker);
    if (g_dir_name.empty()) return;
    keep_under_limit();
}

void log_fs_destroy(void) {
    std::lock_guard<std::mutex> guard(g_file_locker);
    if (!g_flag_file_init && g_fp == nullptr) return;
    save_last_file();
    g_file_name.clear();
    g_flag_file_init = false;
}

void log_file_destroy(void) {
    bool had_dir = false;
    {
        std::lock_guard<std::mutex> guard(g_file_locker);
        had_dir = !g_dir_name.empty();
        g_dir_name.clear();
    }
    if (had_dir) vexa_printf("log file destroy done.\n");
    log_fs_destroy();
}

}  // extern "C"
