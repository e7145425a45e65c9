// Log-file store: the current file, rotation by size, the "log.INFO" link,
// lines held in memory between writes, the free space left to others.
//
// When lines reach the disk: a line of level WARN or above at once, together
// with everything held before it; other lines when 32 KiB are held, at
// rotation, at destroy or exit, and at the latest kFlushEvery (1 s) after the
// first of them was held. A crash loses at most that last second of lines
// below WARN.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "log_dir_count.h"
#include "log_space_floor.h"
#include "mirova_log_file.h"
#include "mirova_log_current.h"
#include "mirova_log.h"
#include "vexa_print.h"

namespace {

using Clock = std::chrono::steady_clock;
using mirova_log::kFlushEvery;
using Verdict = mirova_log::SpaceFloor::Verdict;

std::mutex g_file_locker;              // guards everything below but the two limits
// Lines held, or the flusher must stop. Never destroyed: a forked child
// makes a new one in its place, since the parent's flusher may have been
// waiting on it.
alignas(std::condition_variable) unsigned char g_wake_room[sizeof(std::condition_variable)];
std::condition_variable* g_flush_wake = new (g_wake_room) std::condition_variable;
std::string g_dir_name;                // ends in '/'; empty before init and after destroy
std::string g_file_name;               // path of the current file

constexpr uint64_t kMiB = 1048576;
constexpr int kMaxNameClashes = 100;
// After a file could not be created, try again at most this often.
constexpr time_t kRetrySeconds = 1;
constexpr size_t kHoldSize = 32768;

std::atomic<uint32_t> g_total_size{1000};
std::atomic<uint32_t> g_single_size{10};
mirova_log::DirCount g_cur_dir_size;
mirova_log::SpaceFloor g_space;
int g_fd = -1;                 // the current file, written with write(2)
uint64_t g_log_file_size = 0;  // bytes in the current file, held ones not included
uint32_t g_log_index = 0;
bool g_flag_file_init = false;
time_t g_last_attempt = 0;
// Walk after which a clean-up pass deleted nothing (0: none). Until the
// directory is walked again a new pass would find the same.
uint64_t g_fruitless_walk = 0;
char g_held[kHoldSize];  // lines not written yet
size_t g_held_len = 0;
Clock::time_point g_held_since;  // when the first of them came
bool g_console_only = false;     // below the free-space floor (said once)
bool g_write_failing = false;    // the last write failed (said once)
pthread_t g_flusher;
bool g_flusher_running = false;
uint64_t g_flusher_gen = 0;  // a flusher runs while this is the value it started with
bool g_fork_handlers = false;
bool g_exiting = false;  // past the flush at exit: no new flusher

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Writes all of [p, p + n) to the current file; 0 or the error that stopped it.
int write_fully(const char* p, size_t n, size_t* done) {
    *done = 0;
    while (*done < n) {
        ssize_t w = write(g_fd, p + *done, n - *done);
        if (w > 0) {
            *done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR) {
            return errno;
        } else if (w == 0) {
            return EIO;
        }
    }
    return 0;
}

// Deletes the oldest log files but the current one until `bytes` more fit
// above the free-space floor; true when they do.
bool prune_for_space(uint64_t bytes) {
    std::string keep = g_fd >= 0 ? base_name(g_file_name) : std::string();
    for (;;) {
        mirova_log::OldestRemoval r = mirova_log::remove_oldest_log(g_dir_name.c_str(), keep);
        if (!r.removed) return false;
        g_cur_dir_size.invalidate();
        g_space.expire();
        if (g_space.check(g_dir_name, bytes, Clock::now()) == Verdict::kRoom) return true;
    }
}

// Appends bytes to the current file. On a full file system the oldest log
// files go and the rest is tried once more; what still fails is cut back to
// the last whole line, so no later line continues a torn one.
void store_bytes(const char* p, size_t n) {
    if (g_fd < 0 || n == 0) return;
    size_t done = 0;
    int err = write_fully(p, n, &done);
    if ((err == ENOSPC || err == EDQUOT) && !g_dir_name.empty()) {
        prune_for_space(n - done);
        size_t more = 0;
        err = write_fully(p + done, n - done, &more);
        done += more;
    }
    if (err != 0) {
        size_t keep = done;
        while (keep > 0 && p[keep - 1] != '\n') --keep;
        if (keep < done && ftruncate(g_fd, static_cast<off_t>(g_log_file_size + keep)) != 0)
            keep = done;
        done = keep;
        g_cur_dir_size.invalidate();
        g_space.expire();
        if (!g_write_failing)
            vexa_printf("failed to write log file: %s: %s\n", g_file_name.c_str(),
                        std::strerror(err));
        g_write_failing = true;
    } else {
        g_cur_dir_size.add(done);
        g_write_failing = false;
    }
    g_log_file_size += done;
    g_space.consumed(done);
}

// Deletes the oldest log files while the directory is at or above its limit,
// deciding exactly as a walk after every write would. Called with
// g_file_locker held, after bytes were written.
void keep_under_limit() {
    uint64_t limit = g_total_size.load() * kMiB;
    uint64_t walks = g_cur_dir_size.walks();
    uint64_t size = g_cur_dir_size.current(g_dir_name);
    if (size < limit || g_fruitless_walk == g_cur_dir_size.walks()) return;
    // Never delete on a count alone: another writer may have shrunk the directory.
    if (walks == g_cur_dir_size.walks()) size = g_cur_dir_size.measure(g_dir_name);
    std::string keep = g_fd >= 0 ? base_name(g_file_name) : std::string();
    bool removed_any = false, last_removed = true;
    while (size >= limit) {
        mirova_log::OldestRemoval r = mirova_log::remove_oldest_log(g_dir_name.c_str(), keep);
        removed_any = removed_any || r.removed;
        last_removed = r.removed;
        if (r.total >= size) break;  // nothing deleted: do not spin
        size = r.total;
    }
    if (removed_any) {
        g_cur_dir_size.measure(g_dir_name);
        g_space.expire();
    }
    g_fruitless_walk = last_removed ? 0 : g_cur_dir_size.walks();
}

// Writes the held lines. Called with g_file_locker held.
void flush_held() {
    if (g_held_len == 0) return;
    store_bytes(g_held, g_held_len);
    g_held_len = 0;
    if (!g_dir_name.empty()) keep_under_limit();
}

void save_last_file() {
    flush_held();
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_log_file_size = 0;
}

// Whether `bytes` more may be stored without going below the free-space
// floor, deleting old log files when that makes room. Below the floor lines
// go to the console only; said once when it starts and once when it ends.
bool space_for(uint64_t bytes, Clock::time_point now) {
    Verdict v = g_space.check(g_dir_name, bytes, now);
    if (v == Verdict::kShortNow && prune_for_space(bytes)) v = Verdict::kRoom;
    if (v == Verdict::kRoom) {
        if (g_console_only)
            vexa_printf("log store: storing lines in %s again\n", g_dir_name.c_str());
        g_console_only = false;
        return true;
    }
    if (!g_console_only) {
        vexa_printf("log store: less than %llu bytes free in %s, lines go to the console only\n",
                    static_cast<unsigned long long>(g_space.floor()), g_dir_name.c_str());
    }
    g_console_only = true;
    return false;
}

void* flusher_main(void* arg) {
    uint64_t gen = reinterpret_cast<uintptr_t>(arg);
    std::unique_lock<std::mutex> lock(g_file_locker);
    while (g_flusher_gen == gen) {
        if (g_held_len == 0) {
            g_flush_wake->wait(lock);
            continue;
        }
        Clock::time_point due = g_held_since + kFlushEvery;
        if (Clock::now() >= due) {
            flush_held();
        } else {
            g_flush_wake->wait_until(lock, due);
        }
    }
    return nullptr;
}

// A fork while the flusher writes must not leave the child's lock taken; the
// child has no flusher, and the lines held belong to the parent, which
// writes them itself.
void before_fork() { g_file_locker.lock(); }
void after_fork_parent() { g_file_locker.unlock(); }
void after_fork_child() {
    g_flusher_running = false;
    g_held_len = 0;
    g_flush_wake = new (g_wake_room) std::condition_variable;
    g_file_locker.unlock();
}

// Called with g_file_locker held.
void start_flusher() {
    if (g_flusher_running || g_exiting) return;
    if (!g_fork_handlers)
        g_fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    // The program's signals stay with its own threads.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    void* gen = reinterpret_cast<void*>(static_cast<uintptr_t>(g_flusher_gen));
    // Without a thread, held lines are written by the next line after the interval.
    g_flusher_running = pthread_create(&g_flusher, nullptr, flusher_main, gen) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Called without g_file_locker: the flusher needs it to finish.
void stop_flusher() {
    pthread_t flusher;
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(g_file_locker);
        ++g_flusher_gen;
        running = g_flusher_running;
        g_flusher_running = false;
        flusher = g_flusher;
        g_flush_wake->notify_all();
    }
    if (running) pthread_join(flusher, nullptr);
}

// Points "<dir>log.INFO" at path; 0 or the error. Called with g_file_locker held.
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
        int err = errno;
        unlink(tmp.c_str());
        return err;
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
    bool pruned = false;
    for (int attempt = 0; attempt < kMaxNameClashes; ++attempt) {
        char tail[64];
        std::snprintf(tail, sizeof(tail), "-%lu-%u.txt", static_cast<unsigned long>(now),
                      ++g_log_index);
        std::string path = g_dir_name + "log_" + stamp + tail;
        vexa_printf("new file name:  %s\n", path.c_str());
        // Exclusive create: a restart within the same second reuses names,
        // and truncating the earlier run's file would lose its lines.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0) {
            int err = errno;
            if (err == EEXIST) continue;
            if ((err == ENOSPC || err == EDQUOT) && !pruned) {
                pruned = true;
                prune_for_space(0);
                continue;
            }
            vexa_printf("failed to create file: %s:%s\n", path.c_str(), std::strerror(err));
            return -1;
        }
        g_fd = fd;
        g_log_file_size = 0;
        g_file_name = path;
        int err = create_symlink(g_dir_name, path);
        // A long link target takes a block of its own.
        if ((err == ENOSPC || err == EDQUOT) && !pruned) {
            prune_for_space(0);
            err = create_symlink(g_dir_name, path);
        }
        if (err != 0)
            vexa_printf("failed to link %slog.INFO: %s\n", g_dir_name.c_str(), std::strerror(err));
        return 0;
    }
    vexa_printf("failed to create file: %slog_%s: name taken\n", g_dir_name.c_str(), stamp);
    return -1;
}

// Held lines are written when the program ends normally without log_destroy.
// Defined after the state it uses, so it goes before that state does.
struct FlushAtExit {
    ~FlushAtExit() {
        stop_flusher();
        std::lock_guard<std::mutex> guard(g_file_locker);
        flush_held();
        g_exiting = true;
    }
} g_flush_at_exit;

}  // namespace

namespace mirova_log {

uint64_t counted_dir_size() {
    std::lock_guard<std::mutex> guard(g_file_locker);
    return g_cur_dir_size.value();
}

std::string current_file_name() {
    std::lock_guard<std::mutex> guard(g_file_locker);
    return g_fd >= 0 ? g_file_name : std::string();
}

void set_dir_refresh(std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> guard(g_file_locker);
    g_cur_dir_size.set_refresh(every);
}

void set_space_check_interval(std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> guard(g_file_locker);
    g_space.set_check_interval(every);
    g_space.expire();
}

void store_line(uint8_t level, const char* text, size_t len) {
    std::lock_guard<std::mutex> guard(g_file_locker);
    if (g_dir_name.empty()) return;  // never initialised, or destroyed
    bool over = g_log_file_size + g_held_len + len > g_single_size.load() * kMiB;
    // Without a current file (it could not be created), retry now and then
    // instead of dropping every later line.
    bool retry = g_fd < 0 && std::time(nullptr) - g_last_attempt >= kRetrySeconds;
    if (over || retry) {
        if (create_new_file() == 0) {
            g_flag_file_init = true;
            start_flusher();
        }
    }
    if (g_fd < 0) return;
    Clock::time_point now = Clock::now();
    if (!space_for(g_held_len + len, now)) return;
    if (len > kHoldSize - g_held_len) flush_held();
    if (len > kHoldSize) {
        store_bytes(text, len);
        keep_under_limit();
    } else {
        if (g_held_len == 0) {
            g_held_since = now;
            g_flush_wake->notify_one();
        }
        std::memcpy(g_held + g_held_len, text, len);
        g_held_len += len;
    }
    if (level >= LOG_LEVEL_WARN || now - g_held_since >= kFlushEvery) flush_held();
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
        flush_held();  // they belong to the file of the directory before
        g_dir_name = path;
        if (g_dir_name.back() != '/') g_dir_name += '/';
        g_cur_dir_size.measure(g_dir_name);
        g_space.expire();
        // Number on from the files already there: the index orders them.
        unsigned long highest = mirova_log::highest_log_index(g_dir_name.c_str());
        g_log_index = static_cast<uint32_t>(std::max<unsigned long>(
            g_log_index, std::min<unsigned long>(highest, UINT32_MAX / 2)));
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
    start_flusher();
    return 0;
}

void log_fs_add_content(const char* text) {
    if (text == nullptr) return;
    mirova_log::store_line(LOG_LEVEL_INFO, text, std::strlen(text));
}

void log_file_print(uint8_t level, const char* text) {
    if (text == nullptr) return;
    mirova_log::store_line(level, text, std::strlen(text));
}

void log_file_flush(void) {
    std::lock_guard<std::mutex> guard(g_file_locker);
    flush_held();
}

void log_fs_destroy(void) {
    stop_flusher();
    std::lock_guard<std::mutex> guard(g_file_locker);
    if (!g_flag_file_init && g_fd < 0) return;
    save_last_file();
    g_file_name.clear();
    g_flag_file_init = false;
}

void log_file_destroy(void) {
    bool had_dir = false;
    {
        std::lock_guard<std::mutex> guard(g_file_locker);
        flush_held();  // while the directory is known, for its limit
        had_dir = !g_dir_name.empty();
        g_dir_name.clear();
    }
    if (had_dir) vexa_printf("log file destroy done.\n");
    log_fs_destroy();
}

}  // extern "C"
