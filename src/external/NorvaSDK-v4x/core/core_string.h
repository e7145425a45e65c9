/* Text, number and hex converters, portfile-allocated strings, the textual
 * JSON lookup and the calendar conversion of the device SDK.
 *
 * The converters write characters without a terminating NUL into a buffer
 * the caller sized and zeroed: 11 bytes for a 32-bit number, 21 for a
 * 64-bit one, 2 * n for n hex bytes. */
#ifndef CORE_STRING_H
#define CORE_STRING_H

#include <stdint.h>

#include "vexa_state.h"
#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calendar date; mon 1..12, day 1..31, msec 0..999. */
typedef struct {
    uint32_t year;
    uint32_t mon;
    uint32_t day;
    uint32_t hour;
    uint32_t min;
    uint32_t sec;
    uint32_t msec;
} core_date_t;

/* Parse exactly input_len decimal digits (0 digits gives 0). A non-digit
 * returns STATE_USER_INPUT_OUT_OF_RANGE and leaves output unchanged; the
 * value wraps modulo 2^32 (2^64). Null pointers: STATE_USER_INPUT_NULL. */
int32_t core_str2uint(const char *input, uint8_t input_len, uint32_t *output);
int32_t core_str2uint64(const char *input, uint8_t input_len, uint64_t *output);

/* Decimal digits without leading zeros; output_len (optional) gets the count,
 * the sign included. */
int32_t core_uint2str(uint32_t input, char *output, uint8_t *output_len);
int32_t core_uint642str(uint64_t input, char *output, uint8_t *output_len);
int32_t core_int2str(int32_t input, char *output, uint8_t *output_len);

/* Two hex digits per byte, high nibble first; upper case when lowercase is 0. */
int32_t core_hex2str(const uint8_t *input, uint32_t input_len, char *output, int32_t lowercase);
/* Pairs of hex digits (either case) to input_len / 2 bytes. An odd length or
 * a non-hex character returns STATE_USER_INPUT_OUT_OF_RANGE. */
int32_t core_str2hex(const char *input, uint32_t input_len, uint8_t *output);

/* Replaces *dest (released first when set) with a portfile copy of src,
 * allocated with the module tag. STATE_SYS_NO_MEMORY leaves *dest null. */
int32_t core_strdup(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *src, const char *module_name);

/* Expands each "%s" of fmt with the next of count strings (null counts as
 * empty) into a new portfile block stored in *dest; the previous *dest is not
 * released. fmt holds exactly count placeholders and at most 255 characters. */
int32_t core_sprintf(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *fmt, const char *const *src,
                     uint8_t count, const char *module_name);

/* Finds the first "key": in a JSON text by textual search (no white space
 * around the colon). On success *value points into input (not terminated)
 * and *value_len is its length; else STATE_JSON_VALUE_NOT_FOUND. Quoted
 * values are returned without their quotes, objects and arrays whole. */
int32_t core_json_value(const char *input, uint32_t input_len, const char *key, uint32_t key_len,
                        const char **value, uint32_t *value_len);

/* Milliseconds since 1970-01-01 00:00 UTC, shifted by zone hours, to a date. */
int32_t core_utc2date(uint64_t utc, int8_t zone, core_date_t *date);

#ifdef __cplusplus
}
#endif

#endif /* CORE_STRING_H */
