// Settings shared by the console logger and log_init.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirova_log {

extern std::atomic<uint8_t> g_log_lvl;
extern std::atomic<int> g_store_type;
extern std::atomic<int> g_out_mode;

}  // namespace mirova_log
