// Wall-clock milliseconds, as a number and as text.
#include "time_utils.h"

#include <sys/time.h>

#include <cstdio>

extern "C" {

uint64_t current_ms_int(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

char* current_ms_str(char* buffer) {
    if (buffer == nullptr) return nullptr;
    std::snprintf(buffer, CURRENT_MS_STR_SIZE, "%llu",
                  static_cast<unsigned long long>(current_ms_int()));
    return buffer;
}

}  // extern "C"
