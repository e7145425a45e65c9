// The stop flag shared by the job thread and whoever stops the face SDK.
#include "kivu_sync_control.h"

#include <atomic>

namespace {
std::atomic<bool> g_stop_requested{false};
}

void kivu_sync_request_stop(bool stop) { g_stop_requested.store(stop, std::memory_order_release); }

bool kivu_sync_stop_requested() { return g_stop_requested.load(std::memory_order_acquire); }
