/** @file
 * Blocking file upload to the cloud's HTTP/2 file endpoint.
 *
 * Each call is self-contained: it connects, runs the file-upload protocol on
 * a worker thread while the calling thread pumps the connection, joins the
 * worker, tears everything down and hands back the cloud's store id. Calls
 * from different threads may run at once; each has its own connection.
 *
 * Endpoint and trust, read from the configuration record at each call:
 *   host  http2_host when set, else "<product_key>.<http2_url>" (at most 99
 *         characters; a longer name fails the call instead of being cut);
 *   port  http2_port when not 0, else 443;
 *   trust ca_cert (PEM text) when set, else the built-in corvid_mv_ca_cert;
 *         the server certificate must chain to it and match the host name
 *         (an IPv4 literal host is not checked against the certificate).
 * The device is identified by product_key, device_name and device_secret.
 * No keep-alive PINGs are sent; every other connection setting keeps its
 * default (stream time-out 10 s). */
#ifndef NORVASDK_HTTP2_H
#define NORVASDK_HTTP2_H

#include <stdint.h>

#ifndef KIVU_MV_TYPES_H
#include "kivu_mv_types.h"
#endif
#include "vexa_http2_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Store ids copied into a caller's buffer by norvasdk_http2_upload_by_path
 * must be shorter than this (the callers' buffers hold 128 bytes or more). */
#define NORVASDK_HTTP2_STORE_ID_MAX 128

/** An upload request, filled by the caller. */
typedef struct {
    http2_handle_t *handle;  /**< set by the upload for its worker; pass it empty */
    const uint8_t *data;     /**< the file content */
    const char *file_name;   /**< the name the file gets in the cloud */
    uint32_t size;           /**< bytes at data */
    char *store_id;          /**< result: heap copy (free() it), or NULL */
} http2_upload_req_t;

/** 0 when the connection was made and the worker ran to its end (the upload
 * itself succeeded only when req->store_id is set), -1 otherwise (bad
 * arguments, set-up, connect or thread start failed; no store id). A body of
 * 0 bytes is refused by the send step: the call returns 0 without store id. */
int norvasdk_http2_upload(const kivu_mv_config_t *config, http2_upload_req_t *req);

/** Uploads the file at path under its base name (the text after the last
 * '/'). On success copies the store id, zero-terminated, into store_id_out
 * (at least NORVASDK_HTTP2_STORE_ID_MAX bytes); a store id that would not fit
 * is logged and not copied, so the buffer keeps its contents. Returns the
 * upload's result, or -1 when the file cannot be read (a 0-byte file cannot). */
int norvasdk_http2_upload_by_path(const kivu_mv_config_t *config, const char *path, char *store_id_out);

/** The worker: opens, sends, closes, then disconnects so that the pump ends.
 * Thread entry taking an http2_upload_req_t*; returns NULL. */
void *http2_fileupload_thread(void *req);

/** The connection's event handler: logs "https disconnected". */
void http2_event_handler(http2_handle_t *handle, const vexa_http2_event_t *event, void *userdata);

#ifdef __cplusplus
}
#endif

#endif /* NORVASDK_HTTP2_H */
