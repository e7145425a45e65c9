/* Pure parser of one HTTP/1.1 response header line (bytes and a length in,
 * what the line says out); no I/O, never reads past the given length. */
#ifndef CORE_HTTP_LINE_H
#define CORE_HTTP_LINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CORE_HTTP_LINE_END_OF_HEADERS = 0, /* the bare CR LF */
    CORE_HTTP_LINE_STATUS = 1,         /* "HTTP/1.1 <code> ..." */
    CORE_HTTP_LINE_HEADER = 2,         /* "<key>: <value>" */
    CORE_HTTP_LINE_OTHER = 3           /* anything else: ignored */
} core_http_line_kind_t;

typedef struct {
    core_http_line_kind_t kind;
    uint32_t status_code;     /* STATUS */
    const char *key;          /* HEADER: text before the first ": " */
    uint32_t key_len;
    const char *value;        /* HEADER: text after it, without CR LF */
    uint32_t value_len;
    uint8_t content_length_valid; /* HEADER: a Content-Length with a usable number */
    uint32_t content_length;
} core_http_line_t;

/* `line` holds one complete line including its closing CR LF. Returns 0, or
 * STATE_HTTP_STATUS_LINE_INVALID for a status line without a status code
 * (also when the line does not end in CR LF: STATE_USER_INPUT_OUT_OF_RANGE). */
int32_t core_http_line_parse(const char *line, uint32_t len, core_http_line_t *out);

/* 1 and *length set when key names Content-Length (any case) and value is a
 * decimal number that fits 32 bits, else 0. */
int32_t core_http_content_length(const char *key, uint32_t key_len, const char *value, uint32_t value_len,
                                 uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif /* CORE_HTTP_LINE_H */
