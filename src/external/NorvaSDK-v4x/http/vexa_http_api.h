/** @file
 * HTTP/1.1 device client: authenticates the device with its product key,
 * device name and device secret, receives a token, then posts payloads to
 * topic paths with that token and reads the platform's JSON answers.
 *
 * Every operation returns a signed 32-bit status: 0 on success, a negative
 * code from vexa_state.h on failure. */
#ifndef VEXA_HTTP_API_H
#define VEXA_HTTP_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Option numbers of vexa_http_setopt. `data` points at the value: a char*
 * for string options (the string is copied), a pointer to an integer of the
 * stated width, or the pointer to the credential record (copied). For
 * EVENT_HANDLER, USERDATA and RECV_HANDLER `data` is the function / user
 * pointer itself. */
typedef enum {
    VEXA_HTTPOPT_HOST = 0,               /**< char*, required */
    VEXA_HTTPOPT_PORT = 1,               /**< uint16_t*, required */
    VEXA_HTTPOPT_NETWORK_CRED = 2,       /**< vexa_sysdep_network_cred_t*, default none: plain TCP */
    VEXA_HTTPOPT_CONNECT_TIMEOUT_MS = 3, /**< uint32_t*, default 10000 */
    VEXA_HTTPOPT_SEND_TIMEOUT_MS = 4,    /**< uint32_t*, default 5000 */
    VEXA_HTTPOPT_RECV_TIMEOUT_MS = 5,    /**< uint32_t*, default 5000 */
    VEXA_HTTPOPT_DEINIT_TIMEOUT_MS = 6,  /**< uint32_t*, default 2000 */
    VEXA_HTTPOPT_HEADER_BUFFER_LEN = 7,  /**< uint32_t*: longest header line, CR LF included, default 128 */
    VEXA_HTTPOPT_BODY_BUFFER_LEN = 8,    /**< uint32_t*: largest body piece read at once, default 128 */
    VEXA_HTTPOPT_EVENT_HANDLER = 9,      /**< vexa_http_event_handler_t, default none */
    VEXA_HTTPOPT_USERDATA = 10,          /**< void*, default NULL */
    VEXA_HTTPOPT_RECV_HANDLER = 11,      /**< vexa_http_recv_handler_t, default none */
    VEXA_HTTPOPT_PRODUCT_KEY = 12,       /**< char*, required */
    VEXA_HTTPOPT_DEVICE_NAME = 13,       /**< char*, required */
    VEXA_HTTPOPT_DEVICE_SECRET = 14,     /**< char*, required */
    VEXA_HTTPOPT_EXTEND_DEVINFO = 15,    /**< char*: extra query text of the /auth path, default none */
    VEXA_HTTPOPT_AUTH_TIMEOUT_MS = 16,   /**< uint32_t*, default 5000 */
    VEXA_HTTPOPT_LONG_CONNECTION = 17,   /**< uint8_t*: 1 keep the connection, 0 close after each exchange; default 1 */
    VEXA_HTTPOPT_MAX
} vexa_http_option_t;

/** Kinds of response pieces. */
typedef enum {
    VEXA_HTTPRECV_STATUS_CODE = 0,  /**< the status line */
    VEXA_HTTPRECV_HEADER = 1,  /**< one header field */
    VEXA_HTTPRECV_BODY = 2  /**< the whole body */
} vexa_http_recv_type_t;

/** A piece of a response. Pointers are valid only during the handler call;
 * key and value are NUL-terminated, the body is not. */
typedef struct {
    vexa_http_recv_type_t type;  /**< which member of data is filled */
    union {
        struct {
            uint32_t code;
        } status_code;
        struct {
            char *key;
            char *value;
        } header;
        struct {
            uint8_t *buffer;
            uint32_t len;
        } body;
    } data;  /**< the piece, by type */
} vexa_http_recv_t;

/** Kinds of events. */
typedef enum {
    VEXA_HTTPEVT_TOKEN_INVALID = 0 /**< authenticate again */
} vexa_http_event_type_t;

/** An event of the HTTP device client. */
typedef struct {
    vexa_http_event_type_t type;  /**< what happened */
} vexa_http_event_t;

/** Receives the pieces of an answer during vexa_http_recv. */
typedef void (*vexa_http_recv_handler_t)(void *handle, const vexa_http_recv_t *packet, void *userdata);
/** Receives events (token invalid) during vexa_http_recv. */
typedef void (*vexa_http_event_handler_t)(void *handle, const vexa_http_event_t *event, void *userdata);

/** NULL when no platform port is installed or memory is short.
 * @return the handle, or NULL
 */
void *vexa_http_init(void);
/** Sets one option (vexa_http_option_t; the type of data is given there). Returns 0 or a negative
 * status.
 * @param handle the handle from vexa_http_init
 * @param option which option
 * @param data the value, as the option says
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http_setopt(void *handle, vexa_http_option_t option, void *data);
/** Posts the signed identity to /auth and keeps the token of the answer (the
 * JSON string member "token", escapes decoded). Returns 0;
 * STATE_HTTP_AUTH_TOKEN_MISSING when there is none or it decodes to control
 * characters; the statuses of vexa_http_recv for a bad answer.
 * @param handle the handle from vexa_http_init
 * @return 0 or a negative status
 */
int32_t vexa_http_auth(void *handle);
/** Posts payload to /topic\<topic\> with the token; read the answer with
 * vexa_http_recv. The connection of the last exchange is used again only
 * when its answer was read to its end and nothing else arrived on it;
 * otherwise a new one is opened. Returns 0; STATE_USER_INPUT_OUT_OF_RANGE,
 * before any network use, for a topic with spaces or control characters;
 * STATE_HTTP_NOT_AUTHED without a token; else a connect or send status.
 * @param handle the handle from vexa_http_init
 * @param topic the topic, appended to the path /topic
 * @param payload the body
 * @param payload_len its length
 * @return 0 or a negative status
 */
int32_t vexa_http_send(void *handle, const char *topic, const uint8_t *payload, uint32_t payload_len);
/** Reads one answer: status and header packets as they arrive (interim 1xx
 * answers are passed over), then the whole body in one packet. An answer
 * whose "code" is 20001 or 20003 first raises VEXA_HTTPEVT_TOKEN_INVALID.
 * Returns 0; STATE_HTTP_STATUS_LINE_INVALID or STATE_HTTP_RESPONSE_INVALID
 * for a malformed or ambiguously framed answer; STATE_HTTP_BODY_NONE for an
 * answer without a length; STATE_HTTP_RECV_TIMEOUT / _HEADER_TIMEOUT; a
 * port status when the connection failed or the server closed it. Every
 * failure but a late body closes the connection.
 * @param handle the handle from vexa_http_init
 * @return 0 or a negative status
 */
int32_t vexa_http_recv(void *handle);
/** Waits up to the release time-out for running calls to leave, releases the
 * handle and clears the caller's variable. After STATE_HTTP_DEINIT_TIMEOUT the
 * handle stays allocated and refuses other calls; calling vexa_http_deinit
 * again retries the release.
 * @param handle address of the caller's handle variable
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http_deinit(void **handle);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_HTTP_API_H */
