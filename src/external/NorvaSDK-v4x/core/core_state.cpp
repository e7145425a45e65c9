// The registered state log callback.
#include <atomic>

#include "core_log.h"
#include "vexa_state.h"

namespace {
// Registered by the application, read by every SDK thread that logs.
std::atomic<vexa_state_logcb_t> g_logcb_handler{nullptr};
}  // namespace

extern "C" {

int32_t vexa_state_set_logcb(vexa_state_logcb_t handler) {
    g_logcb_handler.store(handler, std::memory_order_release);
    return STATE_SUCCESS;
}

vexa_state_logcb_t core_log_get_callback(void) { return g_logcb_handler.load(std::memory_order_acquire); }

vexa_state_logcb_t vexa_state_get_logcb(void) { return core_log_get_callback(); }

}  // extern "C"
