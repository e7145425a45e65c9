/* Pure reader of one string member of a JSON text (bytes and a length in,
 * the decoded string out); no allocation, never reads past the given length. */
#ifndef CORE_HTTP_JSON_H
#define CORE_HTTP_JSON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the first member named `key` (at any depth; strings are skipped
 * whole, so a "key" inside another string does not count) whose value is a
 * string, and writes that value decoded (escapes resolved, \uXXXX and
 * surrogate pairs as UTF-8) into out. The decoded string is never longer than
 * the text, so out_size = len + 1 always suffices; out is NUL-terminated.
 * Returns 0 with *out_len set; STATE_JSON_VALUE_NOT_FOUND when there is no
 * such member or the text is malformed on the way to it or inside the value
 * (raw control characters, bad escapes, lone surrogates);
 * STATE_USER_INPUT_OUT_OF_RANGE when out is too small. */
int32_t core_http_json_string(const char *json, uint32_t len, const char *key, char *out, uint32_t out_size,
                              uint32_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* CORE_HTTP_JSON_H */
