// The connection record and the helpers that the connection, callback and
// stream sources of the HTTP/2 channel share. Internal to the module.
//
// Locking. The nghttp2 session is not thread-safe and is driven by the pump
// and by the requesting thread, so every session entry (mem_recv, send,
// submit, resume, consume, state queries) happens under data_mutex, and so
// do the session callbacks and every field they touch. recv_mutex is held
// across a network read and the feeding of its bytes to the session, so
// bytes reach the session in the order they arrived whichever thread read
// them; send_mutex around each network write. Order: recv_mutex, then
// data_mutex, then send_mutex (connect and disconnect take recv_mutex, then
// send_mutex).
#ifndef H2_CONN_INTERNAL_H
#define H2_CONN_INTERNAL_H

#include <nghttp2/nghttp2.h>
#include <stdint.h>

#include "h2_frame_cursor.h"
#include "vexa_http2_api.h"
#include "vexa_sysdep.h"

#define H2_MODULE_NAME "http2"
#define H2_PATH_MAX 64
#define H2_SIGN_LEN 64
#define H2_FIXED_HEADERS_MAX 14 // the open request's own headers
#define H2_EXTRA_HEADERS_MAX 12
#define H2_OPEN_EXTRA_MAX 7     // longer extra lists are ignored
#define H2_SEND_EXTRA_MAX 12

struct http2_handle_s {
    const vexa_sysdep_portfile_t *sysdep;
    vexa_sysdep_network_cred_t *cred;
    void *network;
    nghttp2_session *session;
    char *host;
    uint16_t port;
    char *authority;             // ":authority" of the requests, made by connect
    char *product_key;
    char *device_name;
    char *device_secret;
    vexa_http2_event_handler_t event_handler;
    void *userdata;
    uint32_t connect_timeout_ms;
    uint32_t recv_timeout_ms;
    uint32_t send_timeout_ms;
    uint32_t stream_timeout_ms;
    uint8_t ping_enabled;
    uint8_t ping_unanswered;
    uint32_t ping_interval_ms;
    uint64_t last_send_time;
    void *data_mutex;
    void *recv_mutex;
    void *send_mutex;
    h2_frame_cursor_t in_cursor; // boundaries of the server's frames (recv_mutex)
    uint8_t *out;                // outgoing bytes gathered for one write (data_mutex)
    uint8_t send_failed;         // bytes were lost on the way out: the session is unusable
    uint8_t peer_closed;         // a read found the connection closed or failed (recv_mutex)
};

// Outgoing frames are gathered up to this many bytes and written at once:
// fewer TLS records and system calls, and no small writes for Nagle's
// algorithm to hold back while the peer delays its ACK.
#define H2_OUT_FLUSH 65536u
#define H2_OUT_SIZE (H2_OUT_FLUSH + 16384u + 1024u)

// Session callbacks (h2_callbacks.cpp); all run under data_mutex.
nghttp2_session_callbacks *_http2_make_callbacks(void);

// Replaces the session with a new client session (data_mutex held).
int32_t _http2_session_new(http2_handle_t *handle);

// Sets `authority` from host and port: the host, ":port" unless 443, an
// IPv6 address in brackets. 0 or STATE_SYS_NO_MEMORY.
int32_t _http2_make_authority(http2_handle_t *handle);

// nghttp2 memory hooks over the portfile.
extern nghttp2_mem g_http2_mem;

// The portfile fetched by the last vexa_http2_init.
const vexa_sysdep_portfile_t *_http2_sysdep(void);

// Milliseconds the portfile's wall clock moved from *ref to now, for waits
// that must survive clock steps; *ref becomes now. A reading earlier than
// *ref, or later than max_ms (the longest the work in between could have
// lasted), is a step of the clock: it counts nothing and the wait restarts
// from there, so one step lengthens a wait by at most max_ms and never ends
// it early.
static inline uint64_t _http2_clock_step(uint64_t *ref, uint64_t now, uint64_t max_ms) {
    uint64_t d = now >= *ref ? now - *ref : 0;
    *ref = now;
    return d > max_ms ? 0 : d;
}

// Slack over a bounded wait for the work around it, when judging clock jumps.
#define H2_CLOCK_SLACK_MS 1000u

// Reads what arrives within timeout_ms (at most up to the next
// frame boundary) and feeds it to the session. Bytes read (0 = nothing), or
// a negative nghttp2 code: NGHTTP2_ERR_CALLBACK_FAILURE when the connection
// is closed or failed. With a waiter, nothing is read when, by the time the
// reader lock is held, the waiter's answer came or there is something to send.
int32_t _http2_read_step(http2_handle_t *handle, const http2_stream_t *waiter, uint32_t timeout_ms);

// Sends what the session has queued: each write within the send time-out
// (_within: limit_ms), and no write begins once that much time is spent;
// what is left then stays queued for the next flush. _http2_flush takes data_mutex; the others are for
// callers that hold it. 0 or a negative nghttp2 code
// (NGHTTP2_ERR_CALLBACK_FAILURE when the connection failed: a write that did
// not finish in time lost bytes the session counts as sent).
int32_t _http2_flush(http2_handle_t *handle);
int32_t _http2_flush_locked(http2_handle_t *handle);
int32_t _http2_flush_locked_within(http2_handle_t *handle, uint32_t limit_ms);

// The streamed send of the file-upload layer (h2_stream.cpp).
int32_t _http2_send_streamed(http2_stream_t *stream, http2_read_fn_t read_fn, void *userdata);

int32_t _http2_generate_sign(const char *product_key, const char *device_name, const char *device_secret,
                             char out[H2_SIGN_LEN + 1]);

#endif // H2_CONN_INTERNAL_H
