/** @file
 * HTTP/2 upload channel of the device SDK: one TLS connection to the cloud's
 * HTTP/2 stream endpoint, the generic open / send / close stream requests and
 * the file-upload protocol on top of them.
 *
 * Threads: one thread pumps the connection with vexa_http2_recv in a loop
 * while another issues the stream requests, which block until their answer
 * arrives (or the stream time-out passes). Every entry into the HTTP/2
 * session is serialised inside the SDK; a request that waits for its answer
 * or for flow-control window reads the connection itself instead of
 * sleeping, so the two threads never spin.
 *
 * Bounds: connecting (look-up, connect, handshake) takes at most the
 * connect time-out; each read at most the receive time-out; each write at
 * most the send time-out (for a request, the stream time-out when shorter),
 * and a flush begins no write once it has spent that long, leaving the rest
 * queued (a write that does not finish fails the connection). A request
 * gives up once the stream time-out passes without progress (a DATA frame
 * sent), measured so that the wall clock being set back or ahead moves no
 * wait past its bound.
 *
 * Every operation returns 0 or a negative status of vexa_state.h; where
 * stated, nghttp2's own error codes (-500 to -999, e.g. -902 when the
 * connection failed while sending) pass through unchanged. */
#ifndef VEXA_HTTP2_API_H
#define VEXA_HTTP2_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The connection handle (opaque). */
typedef struct http2_handle_s http2_handle_t;

/** Options of vexa_http2_setopt. `value` points at the value (a string for
 * string options, which are copied); for EVENT_HANDLER and USERDATA it is
 * the function or the user pointer itself. */
typedef enum {
    VEXA_H2_OPT_CRED = 0,             /**< vexa_sysdep_network_cred_t*, copied; only option 1 (CA) is accepted at connect; required */
    VEXA_H2_OPT_HOST = 1,             /**< char*: used unchanged as the TLS host name; required */
    VEXA_H2_OPT_PORT = 2,             /**< uint16_t*, required */
    VEXA_H2_OPT_SEND_TIMEOUT_MS = 3,  /**< uint32_t*, default 5000: each flush of queued frames */
    VEXA_H2_OPT_RECV_TIMEOUT_MS = 4,  /**< uint32_t*, default 20: each network read */
    VEXA_H2_OPT_RESERVED = 5,         /**< accepted, no effect */
    VEXA_H2_OPT_PING_ENABLE = 6,      /**< uint8_t*, default 1 */
    VEXA_H2_OPT_PING_INTERVAL_MS = 7, /**< uint32_t*, default 60000: idle time before a PING */
    VEXA_H2_OPT_PRODUCT_KEY = 8,      /**< char*, required */
    VEXA_H2_OPT_DEVICE_NAME = 9,      /**< char*, required */
    VEXA_H2_OPT_DEVICE_SECRET = 10,   /**< char*, required */
    VEXA_H2_OPT_EVENT_HANDLER = 11,   /**< vexa_http2_event_handler_t, default none */
    VEXA_H2_OPT_USERDATA = 12,        /**< void* handed to the event handler, default NULL */
    VEXA_H2_OPT_MAX
} vexa_http2_option_t;

/** Events raised by vexa_http2_recv. */
typedef enum {
    VEXA_HTTP2EVT_DISCONNECTED = 0 /**< three PINGs unanswered, or nothing left to read or write */
} vexa_http2_event_type_t;

/** An event of the HTTP/2 connection. */
typedef struct {
    vexa_http2_event_type_t type;  /**< what happened */
    uint32_t reserved;  /**< 0 */
} vexa_http2_event_t;

/** Receives connection events; runs on the thread that reads the connection. */
typedef void (*vexa_http2_event_handler_t)(http2_handle_t *handle, const vexa_http2_event_t *event, void *userdata);

/** A new handle with the defaults (stream time-out 10000 ms, connect time-out
 * 10000 ms), or null when no portfile is registered or memory runs out.
 * @return the handle, or null
 */
http2_handle_t *vexa_http2_init(void);

/** STATE_USER_INPUT_NULL for a null handle or value,
 * STATE_USER_INPUT_OUT_OF_RANGE for an option above 12.
 * @param handle the handle from vexa_http2_init
 * @param option which option
 * @param value the value, as the option says
 * @return 0 or a negative status
 */
int32_t vexa_http2_setopt(http2_handle_t *handle, vexa_http2_option_t option, void *value);

/** Creates the session, connects through the port (TLS against the CA of the
 * credential, server name = host) and sends an empty SETTINGS frame.
 * STATE_HTTP2_CRED_MISSING, STATE_HTTP2_CRED_MODE_INVALID,
 * STATE_HTTP2_AUTH_INFO_MISSING, STATE_PORT_NO_MEMORY (session set-up),
 * STATE_SYS_NO_MEMORY, port statuses, or 0x02xx for other network errors.
 * Connecting again replaces the session and the connection.
 * @param handle the handle from vexa_http2_init
 * @return 0 or a negative status
 */
int32_t vexa_http2_connect(http2_handle_t *handle);

/** One step of the receive pump: reads what arrived within the receive
 * time-out, dispatches it, flushes acknowledgements and sends a keep-alive
 * PING when due. 0, STATE_HTTP2_RECV_FAILED (also once the connection was
 * closed), or STATE_HTTP2_DISCONNECTED after the disconnected event. A
 * PING acknowledgement or a SETTINGS frame counts as an answer.
 * @param handle the handle from vexa_http2_init
 * @return 0 or a negative status
 */
int32_t vexa_http2_recv(http2_handle_t *handle);

/** Closes the network connection; the session stays until deinit.
 * @param handle the handle from vexa_http2_init
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_disconnect(http2_handle_t *handle);

/** Releases everything and clears *handle. No other call may run on it.
 * @param handle address of the caller's handle variable
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_deinit(http2_handle_t **handle);

/* ---- streams ---------------------------------------------------------- */

/** Extra request headers, appended unchanged after the fixed ones (at most 7
 * for open, 12 for send and close; a longer list is ignored). */
typedef struct {
    const char *key;  /**< field name (lower case) */
    const char *value;  /**< field value */
} http2_header_t;

/** A list of extra request headers. */
typedef struct {
    http2_header_t *headers;  /**< the fields */
    uint8_t count;  /**< their number */
} http2_header_list_t;

/** Options of vexa_http2_fileupload_setopt. */
typedef enum {
    VEXA_H2_UPLOAD_OPT_FILE_NAME = 0, /**< char*, copied */
    VEXA_H2_UPLOAD_OPT_UPLOAD_ID = 1, /**< char*, copied: resume that upload */
    VEXA_H2_UPLOAD_OPT_OVERWRITE = 2, /**< uint8_t* */
    VEXA_H2_UPLOAD_OPT_FILE_SIZE = 3, /**< uint32_t*: body length of the streamed send */
    VEXA_H2_UPLOAD_OPT_MAX
} vexa_http2_upload_option_t;

/** A data stream. The file-upload layer allocates it; the answers of the
 * requests fill the captured fields. Fields from `req_stream_id` on are
 * bookkeeping of the SDK. */
typedef struct {
    http2_handle_t *handle;  /**< the connection */
    const char *path;             /**< path suffix, not owned */
    char *data_stream_id;         /**< "x-data-stream-id" of the open answer */
    int32_t stream_id;            /**< HTTP/2 stream of the open request */
    uint8_t headers_done;         /**< answer of the current request arrived */
    int32_t status;               /**< ":status" of the current answer */
    uint32_t total_len;           /**< body length of the streamed send */
    uint32_t sent_len;            /**< bytes handed over by the streamed send */
    char *file_name;  /**< option FILE_NAME, owned */
    char *upload_id;              /**< option, or "x-file-upload-id" of the open answer */
    uint32_t next_append_position;  /**< offset the server expects next */
    char *store_id;               /**< "x-file-store-id" of the close answer */
    char *crc64;                  /**< "x-file-crc64ecma" of the close answer */
    uint8_t overwrite;  /**< option OVERWRITE */
    uint64_t last_time;           /**< start of the current wait; each DATA frame sent renews it */

    int32_t req_stream_id;        /**< HTTP/2 stream of the current request */
    uint8_t req_closed;           /**< that stream ended (answered or reset) */
    const uint8_t *body;          /**< rest of the in-memory body */
    uint32_t body_left;  /**< its length */
    uint8_t body_done;            /**< the whole body was handed to the session */
    uint8_t *stage;               /**< streamed send: bytes read and not yet handed over */
    uint32_t stage_len;  /**< bytes in stage */
    uint32_t stage_off;  /**< bytes of stage already handed over */
    uint32_t fetched;             /**< streamed send: bytes read from the caller */
    uint8_t deferred;             /**< streamed send: the session waits for the stage */
} http2_stream_t;

/** Supplies the streamed body: writes at most len bytes into buf and returns
 * their count (0 or a negative value fails the request). Called on the
 * requesting thread, outside the SDK's locks. */
typedef int32_t (*http2_read_fn_t)(http2_handle_t *handle, uint8_t *buf, uint32_t len, void *userdata);

/** Generic requests; 0 when the answer came with status 200,
 * STATE_HTTP2_RESPONSE_TIMEOUT when none came (also when the server reset
 * the stream), STATE_HTTP2_STATUS_NOT_200 with `status` set, an nghttp2
 * error when the connection failed.
 * @param stream the stream
 * @param extra_headers more request headers, or null
 * @return 0 or a negative status
 */
int32_t vexa_http2_open_stream(http2_stream_t *stream, http2_header_list_t *extra_headers);
/** Sends data on the stream opened by vexa_http2_open_stream and waits for the answer.
 * @param stream the stream
 * @param data the bytes
 * @param len their count
 * @param extra_headers more request headers, or null
 * @return as vexa_http2_open_stream
 */
int32_t vexa_http2_send_data(http2_stream_t *stream, const uint8_t *data, uint32_t len,
                             http2_header_list_t *extra_headers);
/** Ends the stream's request and waits for the answer.
 * @param stream the stream
 * @param extra_headers more request headers, or null
 * @return as vexa_http2_open_stream
 */
int32_t vexa_http2_close_stream(http2_stream_t *stream, http2_header_list_t *extra_headers);

/** File upload: init, setopt, open (answers data stream id and upload id),
 * send, close (answers store id and CRC-64), read store_id / crc64, deinit.
 * @param handle the handle from vexa_http2_init (connected)
 * @return the upload stream, or null
 */
http2_stream_t *vexa_http2_fileupload_init(http2_handle_t *handle);
/** Sets one upload option (vexa_http2_upload_option_t). Returns 0 or a negative status.
 * @param stream the stream from vexa_http2_fileupload_init
 * @param option which option
 * @param value the value, as the option says
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_fileupload_setopt(http2_stream_t *stream, vexa_http2_upload_option_t option, void *value);
/** Opens the upload (fills data_stream_id and upload_id). Returns 0 or a negative status.
 * @param stream the stream from vexa_http2_fileupload_init
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_fileupload_open_stream(http2_stream_t *stream);
/** Sends len bytes of the file from memory. Returns 0 or a negative status.
 * @param stream the opened stream
 * @param data the bytes
 * @param len their count
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_fileupload_send_data(http2_stream_t *stream, const uint8_t *data, uint32_t len);
/** Streamed body of `total_len` bytes (option 3) pulled from read_fn.
 * @param stream the opened stream
 * @param read_fn supplies the body
 * @param userdata handed to read_fn
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_fileupload_send_data2(http2_stream_t *stream, http2_read_fn_t read_fn, void *userdata);
/** Completes the upload (fills store_id and crc64). Returns 0 or a negative status.
 * @param stream the stream
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_fileupload_close_stream(http2_stream_t *stream);
/** Releases the stream and clears the caller's variable. Returns 0 or a negative status.
 * @param stream address of the caller's stream variable
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_http2_fileupload_deinit(http2_stream_t **stream);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_HTTP2_API_H */
