// Console logger: line layout, level filter, colours, hand-off to the files.
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "mirova_log_current.h"
#include "mirova_log_file.h"
#include "mirova_log_settings.h"
#include "mirova_log.h"
#include "vexa_print.h"

namespace mirova_log {

std::atomic<uint8_t> g_log_lvl{LOG_LEVEL_DEBUG};
std::atomic<int> g_store_type{0};
std::atomic<int> g_out_mode{2};

}  // namespace mirova_log

namespace {

using mirova_log::g_log_lvl;

const char* const g_log_desc[4] = {"DEBUG", "INFO", "WARN", "ERROR"};

constexpr size_t kLineSize = 10241;    // buffer, including the terminator
constexpr size_t kPrefixRoom = 10240;  // room for colour and prefix
constexpr size_t kTextRoom = 10231;    // leaves space for "...\n" and the reset
constexpr const char* kTruncMark = "...\n";
// Stands for the function field; on a terminal it erases the '-' before it.
constexpr const char* kBackspace = "\x08";

// A bounded text under construction; never writes past kLineSize.
struct Line {
    char* buf;
    size_t len = 0;

    bool append(const char* s, size_t n) {
        if (len + n > kLineSize - 1) return false;
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
        return true;
    }
    // The pieces one after the other into the rest of a room that ends at
    // `room_end`: what snprintf of "%s" and "%d" fields gives, without
    // parsing a format for every line.
    void append_cut(size_t room_end, std::initializer_list<std::string_view> pieces) {
        if (len >= room_end) return;
        size_t room = room_end - len - 1;
        for (std::string_view piece : pieces) {
            size_t n = std::min(piece.size(), room);
            std::memcpy(buf + len, piece.data(), n);
            len += n;
            room -= n;
        }
        buf[len] = '\0';
    }
};

const char* base_name(const char* file) {
    if (file == nullptr) return kBackspace;
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Where log_print's lines reach the console: one write per line.
void console_write(const char* line, size_t len) { vexa_print(VEXA_PRINT_STDERR, line, static_cast<uint32_t>(len)); }

// "%y-%m-%d %H:%M:%S.mmm" for log_print; the date part is made once per
// second per thread rather than per line.
void line_timestamp(char (&out)[32]) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    thread_local time_t date_second = -1;
    thread_local char date[24];
    thread_local size_t date_len = 0;
    if (tv.tv_sec != date_second) {
        struct tm tm_now;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm_now);
        date_len = std::strftime(date, sizeof(date), "%y-%m-%d %H:%M:%S", &tm_now);
        date_second = tv.tv_sec;
    }
    long ms = static_cast<long>(tv.tv_usec / 1000);
    std::memcpy(out, date, date_len);
    char* p = out + date_len;
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    *p = '\0';
}

// "%y-%m-%d %H:%M:%S.mmm"; `date_fmt` picks the separator the caller wants.
void timestamp(char* out, size_t size, const char* date_fmt) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm_now;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm_now);
    char date[32];
    std::strftime(date, sizeof(date), date_fmt, &tm_now);
    std::snprintf(out, size, "%s.%03ld", date, static_cast<long>(tv.tv_usec / 1000));
}

}  // namespace

extern "C" {

void log_print(uint8_t level, const char* color, const char* file, const char* func, int line,
               const char* format, ...) {
    (void)func;
    if (level < g_log_lvl.load(std::memory_order_relaxed)) return;
    // On the stack: a line costs no allocation, and threads share nothing.
    char mem[kLineSize];
    mem[0] = '\0';
    Line out{mem};
    // Levels past ERROR are shown as ERROR rather than read past the names.
    const char* level_name = g_log_desc[level < 4 ? level : 3];
    const char* base = base_name(file);

    size_t color_len = 0;
    if (color != nullptr) {
        out.append_cut(kPrefixRoom, {color});
        color_len = out.len;
    }
    char number[16];
    std::string_view line_no(number, static_cast<size_t>(
                                         std::to_chars(number, number + sizeof(number), line).ptr -
                                         number));
    switch (mirova_log::g_out_mode.load(std::memory_order_relaxed)) {
        case 2: {
            char stamp[32];
            line_timestamp(stamp);
            // "%s %s <%s> %s-%s:%d "
            out.append_cut(kPrefixRoom, {LOG_TAG, " ", stamp, " <", level_name, "> ", base, "-",
                                         kBackspace, ":", line_no, " "});
            break;
        }
        case 1:  // "%s %s-%s:%d "
            out.append_cut(kPrefixRoom, {LOG_TAG, " ", base, "-", kBackspace, ":", line_no, " "});
            break;
        case 0:  // "%s %s:%d "
            out.append_cut(kPrefixRoom, {LOG_TAG, " ", kBackspace, ":", line_no, " "});
            break;
        default:
            break;
    }

    if (format != nullptr) {
        size_t room = out.len < kTextRoom ? kTextRoom - out.len : 0;
        int n = 0;
        va_list ap;
        va_start(ap, format);
        if (room > 0) {
            n = std::vsnprintf(out.buf + out.len, room, format, ap);
        } else {
            n = std::vsnprintf(nullptr, 0, format, ap);
        }
        va_end(ap);
        if (n > 0) {
            // A text of exactly `room` characters has lost its last one too.
            bool cut = static_cast<size_t>(n) >= room;
            out.len += cut ? (room > 0 ? room - 1 : 0) : static_cast<size_t>(n);
            if (cut) out.append(kTruncMark, std::strlen(kTruncMark));
        }
    }
    bool reset_added = color != nullptr && out.append(LOG_COLOR_RESET, std::strlen(LOG_COLOR_RESET));

    console_write(out.buf, out.len);

    if (mirova_log::g_store_type.load(std::memory_order_relaxed) != 0) {
        if (reset_added) out.len -= std::strlen(LOG_COLOR_RESET);
        // Files never hold colour codes, and end a line at a NUL it may hold.
        const char* text = out.buf + color_len;
        mirova_log::store_line(level, text, strnlen(text, out.len - color_len));
    }
}

void log_set_level(uint8_t level) { g_log_lvl.store(level); }

int logger_printf(const char* color, const char* file, const char* func, int line,
                  const char* format, ...) {
    char stamp[64];
    timestamp(stamp, sizeof(stamp), "%y-%m-%d-%H:%M:%S");
    // One line per call even when threads print at once.
    flockfile(stdout);
    vexa_printf("%s%s %s %s-%s:%d ", color ? color : "", LOG_TAG, stamp, file ? file : "",
                func ? func : "", line);
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        vexa_vprintf(format, ap);
        va_end(ap);
    }
    int rc = std::fflush(stdout);
    funlockfile(stdout);
    return rc;
}

int32_t norvasdk_state_logcb(int32_t code, const char* message) {
    log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, __FILE__, __func__, __LINE__,
              "norvasdk log info code: %d,message: %s\n", code, message ? message : "");
    return 0;
}

}  // extern "C"
