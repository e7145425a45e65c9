// The diagnostics sink.
#include <atomic>

#include "core_diag.h"
#include "core_log.h"

namespace {

// The sink in place until the application installs one, and again after it passes null: it
// discards every record, so core_diag can call the loaded pointer without a null check.
void _core_diag_default_callback(void *diag_handle, uint64_t timestamp, int32_t code, const uint8_t *data,
                                 uint32_t data_len) {
    (void)diag_handle;
    (void)timestamp;
    (void)code;
    (void)data;
    (void)data_len;
}

// Installed by the application, read by whichever SDK thread reports.
std::atomic<core_diag_callback> g_diag_cb{_core_diag_default_callback};
std::atomic<void *> g_diag_handle{nullptr};

}  // namespace

extern "C" {

void core_diag_set_cb(void *diag_handle, core_diag_callback cb) {
    if (cb == nullptr) {
        g_diag_cb.store(_core_diag_default_callback, std::memory_order_release);
        g_diag_handle.store(nullptr, std::memory_order_release);
    } else {
        // The handle is stored before the callback, so a reporter whose acquire load sees the new
        // callback also sees its handle.
        g_diag_handle.store(diag_handle, std::memory_order_release);
        g_diag_cb.store(cb, std::memory_order_release);
    }
}

void core_diag(const vexa_sysdep_portfile_t *sysdep, int32_t code, const uint8_t *data, uint32_t data_len) {
    // The callback is loaded before the handle, matching the order in which core_diag_set_cb
    // stores them.
    core_diag_callback cb = g_diag_cb.load(std::memory_order_acquire);
    cb(g_diag_handle.load(std::memory_order_acquire), core_log_get_timestamp(sysdep), code, data, data_len);
}

}  // extern "C"
