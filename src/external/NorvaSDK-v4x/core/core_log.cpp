// Coded SDK log lines: optional date, optional time stamp, "[QK-XXXX] " tag and
// message, built on the caller's stack and handed to the state log callback.
#include <atomic>

#include <string.h>

#include "core_log.h"
#include "core_string.h"

namespace {

// Time-stamp state and prefix switches; lock-free because every SDK thread logs.
struct core_log_state_t {
    // Portfile clock value at the last reading taken while the clock was behind base.
    std::atomic<uint64_t> last_reading{0};
    // Clock time counted on top of base since the last core_log_set_timestamp.
    std::atomic<uint64_t> elapsed{0};
    // Time stamp given by core_log_set_timestamp; 0 means none was given, and then the raw clock
    // is used.
    std::atomic<uint64_t> base{0};
    std::atomic<uint8_t> timestamp_on{1};
    std::atomic<uint8_t> date_on{0};
};
core_log_state_t g_core_log;

// Room for 160 content bytes, CR, LF and the closing NUL left by the constructor's memset.
const uint32_t kLineBufferLen = CORE_LOG_MAXLEN + 3;

// The line under construction: content capped at CORE_LOG_MAXLEN, then CR LF.
class line_writer {
 public:
  // c_str stops at the first NUL, so the CR LF at 160 and 161 follow the text only when it fills
  // all 160 characters.
  line_writer() { memset(buf_, 0, sizeof(buf_)); buf_[CORE_LOG_MAXLEN] = '\r'; buf_[CORE_LOG_MAXLEN + 1] = '\n'; }
  bool full() const { return len_ >= CORE_LOG_MAXLEN; }
  void put(char c) {
    if (!full()) buf_[len_++] = c;
  }
  void put(const char *s, uint32_t n) {
    // Clips n to the room left; full() keeps len_ at most CORE_LOG_MAXLEN, so room never wraps.
    uint32_t room = CORE_LOG_MAXLEN - len_;
    if (n > room) n = room;
    memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void put(const char *s) {
    if (s != nullptr) put(s, static_cast<uint32_t>(strnlen(s, CORE_LOG_MAXLEN)));
  }
  void put_uint(uint64_t v) {
    // 21 bytes hold the 20 digits of the largest uint64_t and a NUL.
    char digits[21] = {0};
    uint8_t n = 0;
    core_uint642str(v, digits, &n);
    put(digits, n);
  }
  const char *c_str() const { return buf_; }

 private:
  char buf_[kLineBufferLen];
  uint32_t len_ = 0;
};

void put_code_tag(line_writer &w, int32_t code) {
    static const char kHex[] = "0123456789ABCDEF";
    // Negates in unsigned arithmetic so INT32_MIN cannot overflow, then keeps the low 16 bits:
    // code -0x0A03 gives "[QK-0A03] ", always 10 characters.
    uint16_t v = static_cast<uint16_t>(0u - static_cast<uint32_t>(code));
    w.put("[QK-", 4);
    for (int shift = 12; shift >= 0; shift -= 4) w.put(kHex[(v >> shift) & 0xF]);
    w.put("] ", 2);
}

void put_prefix(line_writer &w, const vexa_sysdep_portfile_t *sysdep, int32_t code) {
    if (sysdep == nullptr) return;
    uint64_t ts = core_log_get_timestamp(sysdep);
    if (g_core_log.date_on.load(std::memory_order_relaxed) == 1) {
        core_date_t d;
        w.put('[');
        // Dates are shown at zone +8, and the fields are not zero-padded, as in "[2024/5/3
        // 14:7:9]"; if the conversion fails the brackets stay empty.
        if (core_utc2date(ts, 8, &d) == STATE_SUCCESS) {
            // "Y/M/D h:m:s": each field after the first follows its separator.
            const uint32_t fields[] = {d.year, d.mon, d.day, d.hour, d.min, d.sec};
            const char separators[] = "// ::";
            w.put_uint(fields[0]);
            for (size_t i = 1; i < sizeof(fields) / sizeof(fields[0]); i++) {
                w.put(separators[i - 1]);
                w.put_uint(fields[i]);
            }
        }
        w.put(']');
    }
    if (g_core_log.timestamp_on.load(std::memory_order_relaxed) == 1) {
        char digits[21] = {0};
        uint8_t n = 0;
        core_uint642str(ts, digits, &n);
        w.put('[');
        // Splits milliseconds into seconds and a fraction, so 1700000000123 prints as
        // "[1700000000.123]"; three digits or fewer print as they are.
        if (n > 3) {
            w.put(digits, n - 3u);
            w.put('.');
            w.put(digits + n - 3, 3);
        } else {
            w.put(digits, n);
        }
        w.put(']');
    }
    put_code_tag(w, code);
}

void log_expand(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *const *args,
                uint32_t count) {
    vexa_state_logcb_t cb = core_log_get_callback();
    if (cb == nullptr) return;
    line_writer w;
    put_prefix(w, sysdep, code);
    uint32_t cur = 0;
    const char *p = fmt != nullptr ? fmt : "";
    // Expansion stops once the line is full, and the rest of the format is dropped.
    while (!w.full() && *p != '\0') {
        if (p[0] == '%' && p[1] == 's' && cur < count) {
            w.put(static_cast<const char *>(args[cur]));
            cur++;
            p += 2;
        } else if (strncmp(p, "%.*s", 4) == 0 && cur + 1 < count) {
            const uint32_t *n = static_cast<const uint32_t *>(args[cur]);
            const char *s = static_cast<const char *>(args[cur + 1]);
            // Exactly n bytes: topics and payloads are not NUL-terminated.
            if (n != nullptr && s != nullptr) w.put(s, *n);
            cur += 2;
            p += 4;
        } else if (p[0] == '%' && p[1] == 'd' && cur < count) {
            const uint32_t *v = static_cast<const uint32_t *>(args[cur]);
            if (v != nullptr) w.put_uint(*v);
            cur++;
            p += 2;
        } else {
            // Any other byte, including a placeholder with no argument left, is copied as text.
            w.put(*p++);
        }
    }
    cb(code, w.c_str());
}

}  // namespace

extern "C" {

void core_log(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *data) {
    vexa_state_logcb_t cb = core_log_get_callback();
    if (cb == nullptr) return;
    line_writer w;
    put_prefix(w, sysdep, code);
    if (data != nullptr) w.put(data, static_cast<uint32_t>(strnlen(data, CORE_LOG_MAXLEN)));
    cb(code, w.c_str());
}

void core_log1(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *data1) {
    const void *args[1] = {data1};
    log_expand(sysdep, code, fmt, args, 1);
}

void core_log2(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *data1,
               const void *data2) {
    const void *args[2] = {data1, data2};
    log_expand(sysdep, code, fmt, args, 2);
}

void core_log3(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *data1,
               const void *data2, const void *data3) {
    const void *args[3] = {data1, data2, data3};
    log_expand(sysdep, code, fmt, args, 3);
}

void core_log_hexdump(int32_t code, char prefix, const uint8_t *buffer, uint32_t len) {
    vexa_state_logcb_t cb = core_log_get_callback();
    if (cb == nullptr || len == 0 || buffer == nullptr) return;
    static const char kHex[] = "0123456789ABCDEF";
    const uint32_t kTagLen = 10;
    const uint32_t kRowLen = 71;
    // Each row holds the 10-character tag, the prefix byte, hex pairs at column 2 + 3k with one
    // extra space after the eighth byte (k 8 starts at 27), '|' at 51, text at 53 to 68, then CR
    // LF.
    cb(code, "\r\n");
    for (uint32_t off = 0; off < len; off += 16) {
        line_writer tag;
        put_code_tag(tag, code);
        char row[kTagLen + kRowLen + 1];
        // The tag is always 10 characters, so copying kTagLen bytes takes exactly the tag.
        memcpy(row, tag.c_str(), kTagLen);
        char *cols = row + kTagLen;
        memset(cols, ' ', kRowLen);
        cols[0] = prefix;
        // The last row holds the remainder: len 20 gives rows of 16 and 4 bytes, and the missing
        // columns stay as spaces.
        uint32_t n = len - off < 16 ? len - off : 16;
        for (uint32_t k = 0; k < n; k++) {
            uint8_t b = buffer[off + k];
            uint32_t col = 2 + 3 * k + (k >= 8 ? 1 : 0);
            cols[col] = kHex[b >> 4];
            cols[col + 1] = kHex[b & 0xF];
            cols[53 + k] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        cols[51] = '|';
        cols[69] = '\r';
        cols[70] = '\n';
        row[kTagLen + kRowLen] = '\0';
        cb(code, row);
    }
    cb(code, "\r\n");
}

void core_log_set_timestamp(const vexa_sysdep_portfile_t *sysdep, uint64_t timestamp) {
    if (sysdep == nullptr) return;
    // Records the clock at the moment base is set, so later readings count time from here.
    g_core_log.last_reading.store(sysdep->core_sysdep_time(), std::memory_order_relaxed);
    g_core_log.elapsed.store(0, std::memory_order_relaxed);
    g_core_log.base.store(timestamp, std::memory_order_relaxed);
}

uint64_t core_log_get_timestamp(const vexa_sysdep_portfile_t *sysdep) {
    if (sysdep == nullptr) return 0;
    uint64_t now = sysdep->core_sysdep_time();
    uint64_t base = g_core_log.base.load(std::memory_order_relaxed);
    // With no base, or once the device clock has reached it, the raw clock is returned.
    if (base == 0 || now >= base) return now;
    // The device clock is behind the time the platform gave: count time passed
    // on top of that base instead.
    uint64_t last = g_core_log.last_reading.exchange(now, std::memory_order_relaxed);
    // step is the time since the previous reading; a reading below the previous one counts as now
    // itself. With base 1700000000000, last 5000 and now 5250, step is 250 and the result is base
    // + 250.
    uint64_t step = now >= last ? now - last : now;
    return base + g_core_log.elapsed.fetch_add(step, std::memory_order_relaxed) + step;
}

void core_log_set_switches(uint8_t timestamp_on, uint8_t date_on) {
    // Only the value 1 turns a part on, because put_prefix compares each switch against 1.
    g_core_log.timestamp_on.store(timestamp_on, std::memory_order_relaxed);
    g_core_log.date_on.store(date_on, std::memory_order_relaxed);
}

}  // extern "C"
