// Log call sites of the HTTPS client (face SDK logger).
#pragma once

#include <stdint.h>

// C linkage binds the logger's unmangled symbol; the macros below add the call site's file,
// function and line.
extern "C" void log_print(uint8_t level, const char* color, const char* file, const char* func,
                          int line, const char* format, ...);

// Levels run 0 to 3, each with its own ANSI colour.
#define HTTPS_LOGD(...) log_print(0, "\033[37m", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define HTTPS_LOGI(...) log_print(1, "\033[32m", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define HTTPS_LOGW(...) log_print(2, "\033[36m", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define HTTPS_LOGE(...) log_print(3, "\033[33m", __FILE__, __func__, __LINE__, __VA_ARGS__)
