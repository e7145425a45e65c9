/* The SDK log: coded lines handed to the registered state log callback.
 *
 * Line layout: ["[" date "]"] ["[" time stamp "]"] "[QK-XXXX] " message,
 * at most 160 characters of content. With a null portfile the line is the
 * message alone. Without a registered callback nothing is built. */
#ifndef CORE_LOG_H
#define CORE_LOG_H

#include <stdint.h>

#include "vexa_state.h"
#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_LOG_MAXLEN 160

/* The message copied unchanged (clipped). */
void core_log(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *data);

/* The format expanded with pointer arguments: "%s" takes a string, "%d" a
 * pointer to a uint32_t (printed unsigned), "%.*s" a pointer to a uint32_t
 * length followed by the string. Placeholders past the last argument are
 * copied as text. */
void core_log1(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *data1);
void core_log2(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *data1,
               const void *data2);
void core_log3(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *data1,
               const void *data2, const void *data3);

/* "\r\n", one row per 16 bytes (prefix, hex columns, '|', printable text),
 * then "\r\n". Nothing when len is 0 or no callback is registered. */
void core_log_hexdump(int32_t code, char prefix, const uint8_t *buffer, uint32_t len);

/* Sets the time stamp base (milliseconds since 1970) against the portfile clock. */
void core_log_set_timestamp(const vexa_sysdep_portfile_t *sysdep, uint64_t timestamp);
/* The portfile clock, or base + time passed while the clock is behind the base. */
uint64_t core_log_get_timestamp(const vexa_sysdep_portfile_t *sysdep);

/* Switches of the line prefix: time stamp (on by default) and date (off). */
void core_log_set_switches(uint8_t timestamp_on, uint8_t date_on);

/* The registered state log callback, or null. */
vexa_state_logcb_t core_log_get_callback(void);

#ifdef __cplusplus
}
#endif

#endif /* CORE_LOG_H */
