// Download of a URL into memory, used by the sync job for sync descriptions,
// feature files and face pictures.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* A downloaded body: a malloc block of size bytes, zero-terminated after them
 * (so text bodies can be used as strings). The caller frees memory. */
typedef struct {
  char* memory;
  int size;
} download_chunk_t;

/* Fetches url (http:// or https://) over a new connection with certificate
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

#ifdef __cplusplus
}
#endif
