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

#ifdef __cplusplus
}
#endif
