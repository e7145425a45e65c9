/* Pure parser of one HTTP/1.1 response head line (bytes and a length in,
 * what the line says out); no I/O, never reads past the given length. */
#ifndef CORE_HTTP_LINE_H
#define CORE_HTTP_LINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CORE_HTTP_LINE_END_OF_HEADERS = 0, /* the bare CR LF */
    CORE_HTTP_LINE_STATUS = 1,         /* "HTTP/1.1 <3 digits>[ <reason>]" */
    CORE_HTTP_LINE_HEADER = 2          /* "<name>:<value>" */
} core_http_line_kind_t;

typedef struct {
    core_http_line_kind_t kind;
    uint32_t status_code;     /* STATUS: 100 to 599 */
    const char *key;          /* HEADER: the field name */
    uint32_t key_len;
    const char *value;        /* HEADER: the value without surrounding blanks and CR LF */
    uint32_t value_len;
    uint8_t content_length_valid; /* HEADER: a Content-Length (its number in content_length) */
    uint32_t content_length;
    uint8_t transfer_encoding;    /* HEADER: a Transfer-Encoding field */
    uint8_t connection_close;     /* HEADER: a Connection field listing "close" */
} core_http_line_t;

/* `line` holds one complete line including its closing CR LF; `first` is 1
 * for the first line of an answer, which must be its status line, and 0 for
 * the lines after it, which are header fields up to the bare CR LF. Returns
 * 0 with *out filled; STATE_HTTP_STATUS_LINE_INVALID for a first line that is
 * no status line; STATE_HTTP_RESPONSE_INVALID for a later line that is no
 * "name:value" field (a name is a token: no blanks, not even before the
 * colon) or a Content-Length that is not a number (or a list of one number
 * repeated); STATE_USER_INPUT_OUT_OF_RANGE when the line does not end in
 * CR LF. */
int32_t core_http_line_parse(const char *line, uint32_t len, uint8_t first, core_http_line_t *out);

/* 1 and *length set when key names Content-Length (any case) and value is a
 * decimal number that fits 32 bits, else 0. */
int32_t core_http_content_length(const char *key, uint32_t key_len, const char *value, uint32_t value_len,
                                 uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif /* CORE_HTTP_LINE_H */
