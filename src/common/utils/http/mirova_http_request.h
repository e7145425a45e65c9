// HTTP/1.1 over the HTTPS transport of mirova_https.h: GET and POST, a
// streamed request (head, body pieces, end, response) and the response parser.
//
// Response bodies go into the caller's buffer of `size` bytes, zero-terminated
// after conn->body_len. With http_get / http_post / http_read_chunked the
// buffer is fixed: a longer body is cut at size - 1 bytes (conn->body_len is
// then below conn->response.content_length). http_get_grow takes a malloc
// block instead and enlarges it to the whole body.
//
// Failures return -1. http_get, http_get_grow and http_post then leave
// "socket error: <text>(<code>)" in the body buffer and have closed the
// connection; the streamed calls keep the code for http_strerror.
#pragma once

#include "mirova_https.h"

#ifdef __cplusplus
extern "C" {
#endif

/** http_parse results */
#define HTTP_PARSE_MORE 0          /**< more data needed */
#define HTTP_PARSE_DONE 1          /**< answer complete, every byte consumed */
#define HTTP_PARSE_EXTRA (-1)      /**< answer complete, more data than it holds (left in r_buf) */
/** bad status line, field, chunk syntax or framing (two different lengths, a
 * length with chunked coding, a coding other than chunked), a 101 answer, or
 * a line longer than r_buf */
#define HTTP_PARSE_MALFORMED (-2)
#define HTTP_PARSE_NO_MEMORY (-3)  /**< the body could not grow */
#define HTTP_PARSE_NO_LENGTH (-4)  /**< neither Content-Length nor chunked coding */

/** https_init(conn, 0, verify); returns 0. */
int http_init(http_conn_t* conn, int verify);
/** https_close(conn); returns 0. */
int http_close(http_conn_t* conn);

/** GET url into response[size]: the status code, or -1. A connection left
 * open by an earlier call to the same scheme, host and port is reused when
 * http_reusable said so (and nothing has arrived on it since); otherwise a
 * new one is opened. The whole request is bounded by the record's deadline
 * (deadline_ms, or the process default of https_set_deadline). */
int http_get(http_conn_t* conn, const char* url, char* response, long size);
/** As http_get, but response is a malloc block of `size` (>= 1) bytes that is
 * enlarged as the body requires. On return, success or not, the block is
 * conn->body (capacity conn->body_size); the caller frees that pointer. */
int http_get_grow(http_conn_t* conn, const char* url, char* response, long size);
/** POST the JSON text `data`; as http_get. Head and body must fit 1024 bytes. */
int http_post(http_conn_t* conn, const char* url, const char* data, char* response, long size);

/** Streamed request: fill conn->request (method, content_type, referrer,
 * chunked, content_length, close, cookie), then open, write the head, the
 * body pieces and the end, and read the response. The deadline runs from
 * http_open to the end of the response. */
int http_open(http_conn_t* conn, const char* url);        /**< 0 or -1 */
int http_write_header(http_conn_t* conn);                 /**< 0 or -1 */
int http_write(http_conn_t* conn, const char* data, int len); /**< len or -1 */
int http_write_end(http_conn_t* conn);                    /**< bytes written or -1 */
int http_read_chunked(http_conn_t* conn, char* response, long size); /**< status or -1 */
/** Text of the last streamed-request failure. */
void http_strerror(char* buf, int len);

/** 1 when conn holds an open connection that the next request to the same
 * scheme, host and port will use again: the last answer was read to its
 * exact end (no bytes beyond it, none waiting in the TLS layer), neither
 * side asked to close (HTTP/1.0 without keep-alive counts as asking), and
 * nothing (data, a close, an error) has arrived since. Otherwise 0: the
 * next request opens a new connection. A caller keeping records for reuse
 * drops or closes those that answer 0. */
int http_reusable(http_conn_t* conn);

/** Parser pieces. http_parse_begin prepares conn for a new response: response
 * fields cleared, body = buf[size] (size >= 1), receive buffer empty. max 0:
 * buf is fixed; otherwise buf is a malloc block that http_parse may enlarge
 * up to max bytes (a longer body gives HTTP_PARSE_NO_MEMORY). strtoken copies the next blank-separated token of src (at
 * most size - 1 characters) and returns the position after it, or NULL when
 * the text or the line ends first. */
const char* strtoken(const char* src, char* dst, int size);
/** Applies one response head line to conn->response: the status line
 * ("HTTP/1.x NNN reason") while no status is set, a "name: value" field
 * after it. Returns 1, or HTTP_PARSE_MALFORMED for a bad status line, a
 * line that is no field (no colon, a blank in the name, a folded
 * continuation), a bad or conflicting Content-Length, or a
 * Transfer-Encoding other than one "chunked". */
int http_header(http_conn_t* conn, const char* line);
/** Consumes conn->r_buf[0..r_len) into the response fields and the body;
 * unconsumed bytes move to the start of r_buf. Interim 1xx heads are
 * skipped; a chunked body is complete after the blank line that ends its
 * trailer. Returns an HTTP_PARSE_ value. */
int http_parse(http_conn_t* conn);
void http_parse_begin(http_conn_t* conn, char* buf, long size, long max);

#ifdef __cplusplus
}
#endif
