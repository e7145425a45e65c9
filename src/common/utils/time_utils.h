/** @file
 * Current time in milliseconds since 1970. */
#ifndef MIROVA_TIME_UTILS_H
#define MIROVA_TIME_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Enough for any 64-bit value in decimal plus the terminator. */
#define CURRENT_MS_STR_SIZE 21

/** Milliseconds since 1970 from the realtime clock (64-bit on every target). */
uint64_t current_ms_int(void);
/** Writes the milliseconds as decimal text into buffer (at least
 * CURRENT_MS_STR_SIZE bytes) and returns it; NULL for a NULL buffer. */
char* current_ms_str(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* MIROVA_TIME_UTILS_H */
