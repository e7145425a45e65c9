/* Transport layer of the HTTP device client: one connection, one request at
 * a time, the response read piece by piece. The device API (vexa_http_api.h)
 * sits on the same handle. */
#ifndef CORE_HTTP_H
#define CORE_HTTP_H

#include <stdint.h>

#include "vexa_http_api.h"
#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_HTTP_MODULE_NAME "HTTP"

#define CORE_HTTP_DEFAULT_CONNECT_TIMEOUT_MS 10000
#define CORE_HTTP_DEFAULT_SEND_TIMEOUT_MS    5000
#define CORE_HTTP_DEFAULT_RECV_TIMEOUT_MS    5000
#define CORE_HTTP_DEFAULT_AUTH_TIMEOUT_MS    5000
#define CORE_HTTP_DEFAULT_DEINIT_TIMEOUT_MS  2000
#define CORE_HTTP_DEFAULT_HEADER_LINE_MAX    128
#define CORE_HTTP_DEFAULT_BODY_BUFFER_MAX    128
#define CORE_HTTP_DEINIT_STEP_MS             100

/* Where the current response is. */
typedef struct {
    uint32_t header_done;     /* the blank line of the final answer has been read */
    uint32_t content_len;     /* announced Content-Length, 0 = none */
    uint32_t content_read;    /* body bytes handed out so far */
    uint32_t length_seen;     /* a Content-Length header was present */
    uint8_t pending;          /* a request was sent and its answer is not read to its end */
    uint8_t status_seen;      /* the status line of the head being read */
    uint8_t interim;          /* that head is an interim (1xx) answer, skipped */
    uint8_t transfer_encoding; /* a Transfer-Encoding header was present */
    uint8_t close;            /* the server closes the connection after this answer */
} core_http_response_t;

typedef struct {
    const vexa_sysdep_portfile_t *sysdep;
    void *network_handle;
    char *host;
    uint16_t port;
    char *product_key;
    char *device_name;
    char *device_secret;
    char *extend_devinfo;
    uint32_t connect_timeout_ms;
    uint32_t send_timeout_ms;
    uint32_t recv_timeout_ms;
    uint32_t auth_timeout_ms;
    uint32_t deinit_timeout_ms;
    uint32_t header_line_max;
    uint32_t body_buffer_max;
    vexa_sysdep_network_cred_t *cred;
    char *token;
    uint8_t long_connection;
    uint8_t exec_enabled;
    uint32_t exec_count;
    uint8_t deinit_running;   /* a vexa_http_deinit is waiting for callers */
    uint8_t core_exec_enabled;
    uint32_t core_exec_count;
    void *data_mutex;
    void *send_mutex;
    void *recv_mutex;
    core_http_response_t response;
    vexa_http_event_handler_t event_handler;
    vexa_http_recv_handler_t recv_handler;
    vexa_http_recv_handler_t core_recv_handler;
    void *userdata;
    void *core_userdata;
} core_http_handle_t;

typedef struct {
    const char *method;
    const char *path;
    const char *header;       /* extra lines, each ending in CR LF, or null */
    const uint8_t *content;   /* or null */
    uint32_t content_len;
} core_http_request_t;

void *core_http_init(void);
/* Options 0..11 of vexa_http_option_t; 10 and 11 set core_userdata and
 * core_recv_handler. */
int32_t core_http_setopt(void *handle, vexa_http_option_t option, void *data);
int32_t core_http_connect(void *handle);
int32_t core_http_send(void *handle, const core_http_request_t *request);
/* One step of reading the response: the headers (status and header packets
 * to core_recv_handler), then at most one body piece. Returns the number of
 * body bytes read (0 when none arrived in time), STATE_HTTP_BODY_COMPLETE
 * once the announced body has been read, STATE_HTTP_BODY_NONE when the
 * response announced no body, or another negative status. */
int32_t core_http_recv(void *handle);
/* Makes the connection ready for the next request: keeps the current one
 * when reuse is 1, its last answer was read exactly to its end and nothing
 * has arrived on it since; otherwise connects anew (core_http_connect).
 * Returns 0 or the connect status. */
int32_t core_http_reuse_or_connect(void *handle, uint8_t reuse);
/* Releases the connection (if any) and forgets the response in progress:
 * used when a response is abandoned half-read, so that the next exchange
 * does not start in the middle of the old one. */
void core_http_disconnect(void *handle);
/* Whether a connection exists. */
int32_t core_http_connected(void *handle);
/* Only reached after the device calls stopped (vexa_http_deinit). */
int32_t core_http_deinit(void **handle);

#ifdef __cplusplus
}
#endif

#endif /* CORE_HTTP_H */
