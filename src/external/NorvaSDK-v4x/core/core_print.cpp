// The print hook and the printf-like writers that go through it.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vexa_print.h"
#include "vexa_sysdep.h"

namespace {

// Ignores the user pointer. VEXA_PRINT_STDERR goes to stderr and any other stream value goes to
// stdout. It writes exactly len bytes, so the text does not need a terminating NUL.
void _core_print_default(void *, int32_t stream, const char *text, uint32_t len) {
    FILE *out = stream == VEXA_PRINT_STDERR ? stderr : stdout;
    fwrite(text, 1, len, out);
}

// Starts as the default hook and is only ever stored non-null, so vexa_print calls it without a
// null check.
std::atomic<vexa_print_hook_t> g_print_hook{_core_print_default};
std::atomic<void *> g_print_user{nullptr};

// Room for every fixed message of the SDK; longer texts (response bodies in
// the HTTP/2 trace) take a portfile block.
constexpr size_t kPrintStack = 512;

}  // namespace

extern "C" {

void vexa_set_print_hook(vexa_print_hook_t hook, void *user) {
    g_print_user.store(user, std::memory_order_release);
    // The user pointer is stored before the hook. A null hook is mapped to the default here, which
    // keeps the never-null rule above.
    g_print_hook.store(hook != nullptr ? hook : _core_print_default, std::memory_order_release);
}

void vexa_print_discard(void *, int32_t, const char *, uint32_t) {}

void vexa_print(int32_t stream, const char *text, uint32_t len) {
    // Returns before loading the hook, so no hook is ever called with null text or a zero length.
    if (text == nullptr || len == 0) return;
    vexa_print_hook_t hook = g_print_hook.load(std::memory_order_acquire);
    hook(g_print_user.load(std::memory_order_acquire), stream, text, len);
}

void vexa_vprintf(const char *format, va_list ap) {
    if (format == nullptr) return;
    // Compares function addresses, so formatting is skipped only when exactly vexa_print_discard
    // is installed.
    if (g_print_hook.load(std::memory_order_acquire) == vexa_print_discard) return;
    char local[kPrintStack];
    va_list again;
    // The first vsnprintf consumes ap. The copy lets the long-text path format the same arguments
    // a second time.
    va_copy(again, ap);
    // n is the full length the text needs, without the NUL, even when local is too small. For
    // example, a 600-character text gives n = 600, which takes the portfile path.
    int n = vsnprintf(local, sizeof local, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof local) {
        va_end(again);
        vexa_print(VEXA_PRINT_STDOUT, local, static_cast<uint32_t>(n));
        return;
    }
    const vexa_sysdep_portfile_t *sysdep = vexa_sysdep_get_portfile();
    char *block = nullptr;
    if (sysdep != nullptr)
        block = static_cast<char *>(sysdep->core_sysdep_malloc(static_cast<uint32_t>(n) + 1, "print"));
    if (block == nullptr) {
        va_end(again);
        // Without a block, local still holds the first 511 characters, NUL-terminated, so the text
        // is printed cut.
        vexa_print(VEXA_PRINT_STDOUT, local, static_cast<uint32_t>(sizeof local - 1));
        return;
    }
    vsnprintf(block, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    vexa_print(VEXA_PRINT_STDOUT, block, static_cast<uint32_t>(n));
    sysdep->core_sysdep_free(block);
}

void vexa_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vexa_vprintf(format, ap);
    va_end(ap);
}

void vexa_perror(const char *text) {
    // errno is saved first because strerror_r and snprintf may change it.
    int err = errno;
    char reason[128];
    // The GNU strerror_r may return a static text instead of filling reason.
    const char *why = reason;
#if defined(_GNU_SOURCE) && !defined(__ANDROID__)
    // The GNU strerror_r returns the text to use, which may or may not be reason.
    why = strerror_r(err, reason, sizeof reason);
#else
    // The XSI strerror_r returns a status, so on failure reason gets a numeric fallback.
    if (strerror_r(err, reason, sizeof reason) != 0) snprintf(reason, sizeof reason, "error %d", err);
#endif
    char line[kPrintStack];
    int n = text != nullptr && text[0] != '\0' ? snprintf(line, sizeof line, "%s: %s\n", text, why)
                                                : snprintf(line, sizeof line, "%s\n", why);
    if (n < 0) return;
    // After truncation snprintf reports the needed length, so n is clamped to the 511 bytes
    // actually in line.
    if (static_cast<size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line - 1);
    vexa_print(VEXA_PRINT_STDERR, line, static_cast<uint32_t>(n));
}

}  // extern "C"
