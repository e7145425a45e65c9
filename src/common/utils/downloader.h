// Download of a URL into memory, used by the sync job for sync descriptions,
// feature files and face pictures.
#pragma once

#include "mirova_http_request.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A downloaded body: a malloc block of size bytes, zero-terminated after them
 * (so text bodies can be used as strings). The caller frees memory. */
typedef struct {
  char* memory;  /**< the body (malloc block) */
  int size;  /**< its length in bytes */
} download_chunk_t;

/** Fetches url (http:// or https://) over a new connection with certificate
 * verification enforced against the trusted root (the built-in one, or the
 * one set with https_set_ca_cert of mirova_https.h). Returns 0 when the
 * server answered 200 with a complete body (chunk filled), else -1 (chunk
 * untouched): a URL refused by parse_url (a blank or control character, a
 * scheme other than http/https; nothing is sent), connect, TLS or
 * verification failure, another status, a body cut short by the peer, a
 * stall of 5 s or the whole download outlasting the deadline of
 * https_set_deadline (120 s by default), an unframed or malformed response,
 * or a body that does not fit memory or an int. Logs the URL and the size
 * at INFO, never the body. */
int http_download(const char* url, download_chunk_t* chunk);

/** As http_download, over the caller's record conn (http_init'ed with verify
 * 1; the caller ends it with http_close): the connection an earlier call
 * left open is used again when it goes to the same scheme, host and port and
 * http_reusable says so; otherwise a new one replaces it. Same results. */
int http_download_on(http_conn_t* conn, const char* url, download_chunk_t* chunk);

/** Receives the next piece of a streamed body, in order; returns 0 to go on,
 * anything else to stop the download (it then fails). */
typedef int (*http_body_sink)(const char* data, long len, void* user);

/** Streams the body of url (as http_download_on: conn reused when it can be)
 * piece by piece into sink, never holding more than one receive buffer of
 * it. max > 0: a body announced or grown beyond max bytes fails (before any
 * of it is read when its length is announced); *too_big (may be NULL) then
 * says so. Returns 0 when the server answered 200 and the body arrived
 * whole, else -1 (the sink may have received part of it). */
int http_download_stream(http_conn_t* conn, const char* url, long max, http_body_sink sink, void* user,
                         int* too_big);

/** As http_download_on, with bodies beyond max bytes (max > 0) refused
 * without holding them (*too_big, may be NULL, set to 1). */
int http_download_max_on(http_conn_t* conn, const char* url, long max, download_chunk_t* chunk, int* too_big);

#ifdef __cplusplus
}
#endif
