// Connection handle: options, connect, the receive pump with keep-alive
// PINGs, disconnect and release; the nghttp2 memory hooks.
#include <atomic>
#include <string.h>

#include "core_guard.h"
#include "core_log.h"
#include "core_string.h"
#include "h2_conn_internal.h"
#include "vexa_state.h"

namespace {

// Set by vexa_http2_init and read by the nghttp2 memory hooks, which receive no handle. It is
// atomic because it is read from whichever thread drives a session. One value serves every handle.
std::atomic<const vexa_sysdep_portfile_t *> g_http2_sysdep{nullptr};

constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
constexpr uint32_t kDefaultStreamTimeoutMs = 10000;
constexpr uint32_t kDefaultSendTimeoutMs = 5000;
// The default wait of one pump read, so that vexa_http2_recv returns quickly when nothing arrives.
constexpr uint32_t kDefaultRecvTimeoutMs = 20;
constexpr uint32_t kDefaultPingIntervalMs = 60000;
// vexa_http2_recv reports the connection lost once this many sent PINGs are unanswered.
constexpr uint8_t kMaxUnansweredPings = 3;

// The port does not report block sizes, so each block handed to nghttp2
// carries its size in front (16 bytes keep the user part aligned).
constexpr uint32_t kMemHeader = 16;

// The size is stored in the first 8 bytes of the header for _http2_realloc. Example: a request for
// 100 bytes asks the port for 116, writes 100 at p and returns p + 16. The UINT32_MAX check keeps
// size + 16 within the port's 32-bit size.
void *_http2_malloc(size_t size, void *) {
    const vexa_sysdep_portfile_t *sysdep = g_http2_sysdep.load();
    if (sysdep == nullptr || size > UINT32_MAX - kMemHeader) return nullptr;
    auto *p = static_cast<uint8_t *>(sysdep->core_sysdep_malloc(static_cast<uint32_t>(size) + kMemHeader,
                                                               H2_MODULE_NAME));
    if (p == nullptr) return nullptr;
    uint64_t n = size;
    memcpy(p, &n, sizeof(n));
    return p + kMemHeader;
}

void _http2_free(void *ptr, void *) {
    if (ptr == nullptr) return;
    // Steps back over the header to the block the port returned.
    g_http2_sysdep.load()->core_sysdep_free(static_cast<uint8_t *>(ptr) - kMemHeader);
}

void *_http2_calloc(size_t nmemb, size_t size, void *ud) {
    // Refuses when nmemb * size would overflow size_t.
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    void *p = _http2_malloc(nmemb * size, ud);
    if (p != nullptr) memset(p, 0, nmemb * size);
    return p;
}

// Always moves the block: it allocates the new size, copies the smaller of the stored old size and
// the new size, then frees the old block. Growing from 100 to 300 bytes copies 100; shrinking to
// 40 copies 40. A null ptr acts as malloc. When allocation fails, the old block is kept and null
// is returned. Size 0 frees the block and returns null.
void *_http2_realloc(void *ptr, size_t size, void *ud) {
    if (size == 0) {
        _http2_free(ptr, ud);
        return nullptr;
    }
    void *p = _http2_malloc(size, ud);
    if (p == nullptr || ptr == nullptr) return p;
    uint64_t old = 0;
    memcpy(&old, static_cast<uint8_t *>(ptr) - kMemHeader, sizeof(old));
    memcpy(p, ptr, old < size ? static_cast<size_t>(old) : size);
    _http2_free(ptr, ud);
    return p;
}

// Port statuses pass through; any other network failure becomes ours.
int32_t _http2_network_status(int32_t res, int32_t fallback) {
    if (res >= 0) return res;
    return STATE_IS_PORT_CODE(res) ? res : fallback;
}

// Sends a PING once ping_interval_ms have passed since the last frame of any kind went out.
// Example: with interval 60000, last send at 1000 and now at 61000, the difference is 60000, not
// below the interval, so a PING is queued. It counts as unanswered only if nghttp2 accepted it.
// The flush also writes anything else that is queued.
int32_t _http2_send_ping(http2_handle_t *handle) {
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    if (handle->ping_enabled == 0) return 0;
    core::mutex_guard dg(sysdep, handle->data_mutex);
    uint64_t now = sysdep->core_sysdep_time();
    // A clock set back restarts the interval instead of sending at once.
    if (now < handle->last_send_time) handle->last_send_time = now;
    if (now - handle->last_send_time < handle->ping_interval_ms) return 0;
    int rv = nghttp2_submit_ping(handle->session, NGHTTP2_FLAG_NONE, nullptr);
    if (rv == 0) handle->ping_unanswered++;
    return _http2_flush_locked(handle);
}

} // namespace

// The hooks passed to nghttp2_session_client_new3. The module name fills the user data slot, which
// the hooks ignore.
nghttp2_mem g_http2_mem = {const_cast<char *>(H2_MODULE_NAME), _http2_malloc, _http2_free, _http2_calloc,
                           _http2_realloc};

const vexa_sysdep_portfile_t *_http2_sysdep(void) { return g_http2_sysdep.load(); }

extern "C" http2_handle_t *vexa_http2_init(void) {
    const vexa_sysdep_portfile_t *sysdep = vexa_sysdep_get_portfile();
    if (sysdep == nullptr) return nullptr;
    // Stored before the handle is allocated, so it stays set even when a later step fails.
    g_http2_sysdep.store(sysdep);
    auto h = core::block<http2_handle_t>::alloc(sysdep, 1, H2_MODULE_NAME);
    if (!h) return nullptr;
    h->sysdep = sysdep;
    h->connect_timeout_ms = kDefaultConnectTimeoutMs;
    h->stream_timeout_ms = kDefaultStreamTimeoutMs;
    h->send_timeout_ms = kDefaultSendTimeoutMs;
    h->recv_timeout_ms = kDefaultRecvTimeoutMs;
    h->ping_enabled = 1;
    h->ping_interval_ms = kDefaultPingIntervalMs;
    // Starting from now, the first keep-alive PING comes at the earliest one interval after init.
    h->last_send_time = sysdep->core_sysdep_time();
    auto out = core::block<uint8_t>::alloc(sysdep, H2_OUT_SIZE, H2_MODULE_NAME);
    core::owned_mutex data(sysdep), send(sysdep), recv(sysdep);
    // The handle takes the buffer and the three mutexes only when all four were obtained.
    if (!out || !data || !send || !recv) return nullptr;
    h->out = out.release();
    h->data_mutex = data.release();
    h->send_mutex = send.release();
    h->recv_mutex = recv.release();
    return h.release();
}

extern "C" int32_t vexa_http2_setopt(http2_handle_t *handle, vexa_http2_option_t option, void *value) {
    // A null value is refused for every option, so USERDATA and EVENT_HANDLER cannot be set back
    // to null.
    if (handle == nullptr || value == nullptr) return STATE_USER_INPUT_NULL;
    if (static_cast<uint32_t>(option) >= VEXA_H2_OPT_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    core::mutex_guard dg(sysdep, handle->data_mutex);
    switch (option) {
    case VEXA_H2_OPT_CRED: {
        // The old record is freed before the new one is allocated. On allocation failure cred is
        // left null, and a later connect reports STATE_HTTP2_CRED_MISSING.
        if (handle->cred != nullptr) sysdep->core_sysdep_free(handle->cred);
        handle->cred = static_cast<vexa_sysdep_network_cred_t *>(
            sysdep->core_sysdep_malloc(sizeof(vexa_sysdep_network_cred_t), H2_MODULE_NAME));
        if (handle->cred == nullptr) return STATE_SYS_NO_MEMORY;
        memcpy(handle->cred, value, sizeof(vexa_sysdep_network_cred_t));
        return STATE_SUCCESS;
    }
    case VEXA_H2_OPT_HOST:
        return core_strdup(sysdep, &handle->host, static_cast<const char *>(value), H2_MODULE_NAME);
    case VEXA_H2_OPT_PORT:
        handle->port = *static_cast<uint16_t *>(value);
        return STATE_SUCCESS;
    case VEXA_H2_OPT_SEND_TIMEOUT_MS:
        handle->send_timeout_ms = *static_cast<uint32_t *>(value);
        return STATE_SUCCESS;
    case VEXA_H2_OPT_RECV_TIMEOUT_MS:
        handle->recv_timeout_ms = *static_cast<uint32_t *>(value);
        return STATE_SUCCESS;
    // Accepted and ignored.
    case VEXA_H2_OPT_RESERVED:
        return STATE_SUCCESS;
    case VEXA_H2_OPT_PING_ENABLE:
        handle->ping_enabled = *static_cast<uint8_t *>(value);
        return STATE_SUCCESS;
    case VEXA_H2_OPT_PING_INTERVAL_MS:
        handle->ping_interval_ms = *static_cast<uint32_t *>(value);
        return STATE_SUCCESS;
    case VEXA_H2_OPT_PRODUCT_KEY:
        return core_strdup(sysdep, &handle->product_key, static_cast<const char *>(value), H2_MODULE_NAME);
    case VEXA_H2_OPT_DEVICE_NAME:
        return core_strdup(sysdep, &handle->device_name, static_cast<const char *>(value), H2_MODULE_NAME);
    case VEXA_H2_OPT_DEVICE_SECRET:
        return core_strdup(sysdep, &handle->device_secret, static_cast<const char *>(value), H2_MODULE_NAME);
    case VEXA_H2_OPT_EVENT_HANDLER:
        // The handler pointer is passed as value itself, not through it.
        handle->event_handler = reinterpret_cast<vexa_http2_event_handler_t>(value);
        return STATE_SUCCESS;
    case VEXA_H2_OPT_USERDATA:
        handle->userdata = value;
        return STATE_SUCCESS;
    default:
        return STATE_USER_INPUT_OUT_OF_RANGE;
    }
}

namespace {

// Network options and establish, in the port's order; the handle is
// released on the first failure.
int32_t _http2_establish(http2_handle_t *handle) {
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    // Holding recv_mutex and then send_mutex keeps every read and write off the network while it
    // is replaced.
    core::mutex_guard rg(sysdep, handle->recv_mutex);
    core::mutex_guard sg(sysdep, handle->send_mutex);
    if (handle->network != nullptr) sysdep->core_sysdep_network_deinit(&handle->network);
    handle->network = sysdep->core_sysdep_network_init();
    if (handle->network == nullptr) return STATE_SYS_NO_MEMORY;
    // A new connection starts at a frame boundary with no failure recorded.
    h2_frame_cursor_reset(&handle->in_cursor);
    handle->send_failed = 0;
    handle->peer_closed = 0;

    core_sysdep_socket_type_t type = CORE_SYSDEP_SOCKET_TCP_CLIENT;
    // The options are set in this order: socket type, host (only when set), port, connect
    // time-out. The first failure skips the rest.
    int32_t res = sysdep->core_sysdep_network_setopt(handle->network, CORE_SYSDEP_NETWORK_SOCKET_TYPE, &type);
    if (res >= 0 && handle->host != nullptr)
        res = sysdep->core_sysdep_network_setopt(handle->network, CORE_SYSDEP_NETWORK_HOST, handle->host);
    if (res >= 0) res = sysdep->core_sysdep_network_setopt(handle->network, CORE_SYSDEP_NETWORK_PORT, &handle->port);
    if (res >= 0)
        res = sysdep->core_sysdep_network_setopt(handle->network, CORE_SYSDEP_NETWORK_CONNECT_TIMEOUT_MS,
                                                 &handle->connect_timeout_ms);
    // Port statuses pass through; any other failure becomes STATE_SYS_NETWORK_SETOPT_FAILED.
    res = _http2_network_status(res, STATE_SYS_NETWORK_SETOPT_FAILED);
    if (res >= 0) {
        // Standard servers refuse a client that does not offer HTTP/2 by ALPN.
    vexa_sysdep_network_cred_t cred = *handle->cred;
    // The flag is added on a local copy, so the stored credential keeps the caller's flags.
    cred.flags |= VEXA_SYSDEP_NETWORK_CRED_FLAG_ALPN_H2;
    res = sysdep->core_sysdep_network_setopt(handle->network, CORE_SYSDEP_NETWORK_CRED, &cred);
        res = _http2_network_status(res, STATE_SYS_NETWORK_CRED_FAILED);
    }
    if (res >= 0) {
        res = sysdep->core_sysdep_network_establish(handle->network);
        res = _http2_network_status(res, STATE_SYS_NETWORK_ESTABLISH_FAILED);
    }
    // On any failure the new network is released again, leaving the handle without one.
    if (res < 0) {
        sysdep->core_sysdep_network_deinit(&handle->network);
        return res;
    }
    return STATE_SUCCESS;
}

} // namespace

// Builds the authority from host and port. "example.com" with port 8443 gives "example.com:8443";
// with port 443 it gives just "example.com"; "::1" with port 443 gives "[::1]". Any ':' in the
// host marks an IPv6 address. A null host gives an empty name. The old authority is replaced only
// on success.
int32_t _http2_make_authority(http2_handle_t *handle) {
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    const char *host = handle->host != nullptr ? handle->host : "";
    // A ':' plus at most 5 digits and the NUL fit in 8 bytes.
    char port[8] = {0};
    if (handle->port != 443) {
        port[0] = ':';
        core_uint2str(handle->port, port + 1, nullptr);
    }
    const bool v6 = strchr(host, ':') != nullptr;
    const char *args[] = {v6 ? "[" : "", host, v6 ? "]" : "", port};
    char *text = nullptr;
    int32_t res = core_sprintf(sysdep, &text, "%s%s%s%s", args, 4, H2_MODULE_NAME);
    if (res < 0) return res;
    if (handle->authority != nullptr) sysdep->core_sysdep_free(handle->authority);
    handle->authority = text;
    return STATE_SUCCESS;
}

int32_t _http2_session_new(http2_handle_t *handle) {
    // A reconnect discards the old session along with all its stream state.
    if (handle->session != nullptr) {
        nghttp2_session_del(handle->session);
        handle->session = nullptr;
    }
    nghttp2_session_callbacks *cb = _http2_make_callbacks();
    if (cb == nullptr) return STATE_PORT_NO_MEMORY;
    // The handle becomes the user_data of every callback. The callbacks object is deleted right
    // after, because the session keeps its own copy.
    int rv = nghttp2_session_client_new3(&handle->session, cb, handle, nullptr, &g_http2_mem);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
        handle->session = nullptr;
        return STATE_PORT_NO_MEMORY;
    }
    return STATE_SUCCESS;
}

extern "C" int32_t vexa_http2_connect(http2_handle_t *handle) {
    // The checks run in this order: handle, credential present, credential in CA-certificate mode,
    // then the three identity strings.
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    if (handle->cred == nullptr) return STATE_HTTP2_CRED_MISSING;
    if (handle->cred->option != VEXA_SYSDEP_NETWORK_CRED_CA_CERT) return STATE_HTTP2_CRED_MODE_INVALID;
    if (handle->product_key == nullptr || handle->device_name == nullptr || handle->device_secret == nullptr)
        return STATE_HTTP2_AUTH_INFO_MISSING;
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;

    {
        // The session and authority are made before any network use, so an allocation failure
        // leaves the network untouched.
        core::mutex_guard dg(sysdep, handle->data_mutex);
        int32_t res = _http2_session_new(handle);
        if (res == STATE_SUCCESS) res = _http2_make_authority(handle);
        if (res < 0) return res;
    }

    core_log(sysdep, STATE_MQTT_LOG_CONNECT, "h2 user calls vexa_http2_connect api, connecting\r\n");
    int32_t res = _http2_establish(handle);
    if (res < 0) return res;

    core::mutex_guard dg(sysdep, handle->data_mutex);
    // Queues the client SETTINGS. The flush writes them after the connection preface, which
    // nghttp2 puts first in a new client session's output.
    if (nghttp2_submit_settings(handle->session, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) return STATE_PORT_NO_MEMORY;
    int rv = _http2_flush_locked(handle);
    if (rv != 0) return rv;
    // The PING count restarts only once the first write on the new connection has succeeded.
    handle->ping_unanswered = 0;
    return STATE_SUCCESS;
}

// recv_mutex stays held from the read until the bytes are fed to the session. data_mutex is taken
// inside it, following the lock order.
int32_t _http2_read_step(http2_handle_t *handle, const http2_stream_t *waiter, uint32_t timeout_ms) {
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    uint8_t buf[4096];
    core::mutex_guard rg(sysdep, handle->recv_mutex);
    if (waiter != nullptr) {
        // Another reader may have delivered what the waiter needs meanwhile,
        // also just before it read the end of the connection.
        core::mutex_guard dg(sysdep, handle->data_mutex);
        if (waiter->headers_done || waiter->req_closed) return 0;
        // Also returns without reading when the session has frames to send, so the caller flushes
        // them instead of blocking in a read.
        if (handle->network != nullptr && !handle->peer_closed && handle->session != nullptr &&
            nghttp2_session_want_write(handle->session))
            return 0;
    }
    if (handle->network == nullptr || handle->peer_closed) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // Reads no further than the next frame boundary the cursor knows, capped at the 4096-byte
    // buffer.
    uint32_t need = h2_frame_cursor_need(&handle->in_cursor);
    if (need > sizeof(buf)) need = sizeof(buf);
    // A time-out of 0 becomes 1 ms.
    int32_t n = sysdep->core_sysdep_network_recv(handle->network, buf, need, timeout_ms > 0 ? timeout_ms : 1, nullptr);
    if (n < 0) {
        // The server hung up (or the stream failed): every reader, the pump
        // and a waiting request alike, stops here from now on.
        handle->peer_closed = 1;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Nothing arrived within the time-out.
    if (n == 0) return 0;
    h2_frame_cursor_advance(&handle->in_cursor, buf, static_cast<uint32_t>(n));
    core::mutex_guard dg(sysdep, handle->data_mutex);
    // The cursor moves before the session sees the bytes. A session error is passed back as its
    // negative nghttp2 code.
    ssize_t rv = nghttp2_session_mem_recv(handle->session, buf, static_cast<size_t>(n));
    return rv < 0 ? static_cast<int32_t>(rv) : n;
}

namespace {

// Writes all of data under send_mutex within timeout_ms: the port bounds the
// whole call, so a short count means the time was up. Bytes that did not go
// out are lost to a session that counts them as sent.
int32_t _http2_write(http2_handle_t *handle, const uint8_t *data, uint32_t len, uint32_t timeout_ms) {
    // An empty write succeeds without taking the lock or touching the network.
    if (len == 0) return 0;
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    core::mutex_guard sg(sysdep, handle->send_mutex);
    // A time-out of 0 counts as failure, because no write could finish in it.
    if (handle->network == nullptr || timeout_ms == 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    int32_t n = sysdep->core_sysdep_network_send(handle->network, data, len, timeout_ms, nullptr);
    // Any short count or port error is a failure; the caller then marks the session broken.
    return n >= 0 && static_cast<uint32_t>(n) == len ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

} // namespace

int32_t _http2_flush_locked(http2_handle_t *handle) {
    return _http2_flush_locked_within(handle, handle->send_timeout_ms);
}

// Each write may take limit_ms (a write once begun must end, or the session
// is broken); once limit_ms is spent, no further write begins. So a flush
// holds the locks for less than twice limit_ms.
int32_t _http2_flush_locked_within(http2_handle_t *handle, uint32_t limit_ms) {
    // send_failed is sticky: once bytes were lost, every flush fails until establish clears it.
    if (handle->session == nullptr || handle->send_failed) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // A limit of 0 becomes 1 ms so that _http2_write does not refuse the writes below for a zero
    // time-out.
    if (limit_ms == 0) limit_ms = 1;
    uint64_t spent = 0;
    uint64_t ref = handle->sysdep->core_sysdep_time();
    for (;;) {
        uint32_t n = 0;
        ssize_t k = 0;
        // Gathers frames into out until at least H2_OUT_FLUSH bytes are waiting. The extra 17408
        // bytes of H2_OUT_SIZE hold the frame that crosses that mark.
        while (n < H2_OUT_FLUSH) {
            const uint8_t *p = nullptr;
            k = nghttp2_session_mem_send(handle->session, &p);
            if (k <= 0) break;
            // Example: with 60000 bytes gathered the room is 82944 - 60000 = 22944. A 30000-byte
            // frame does not fit, so the 60000 bytes go out first and the frame follows straight
            // from nghttp2's buffer.
            if (static_cast<size_t>(k) > H2_OUT_SIZE - n) {
                // A frame larger than the room left: write both in order.
                if (_http2_write(handle, handle->out, n, limit_ms) < 0 ||
                    _http2_write(handle, p, static_cast<uint32_t>(k), limit_ms) < 0) {
                    handle->send_failed = 1;
                    return NGHTTP2_ERR_CALLBACK_FAILURE;
                }
                n = 0;
                continue;
            }
            memcpy(handle->out + n, p, static_cast<size_t>(k));
            n += static_cast<uint32_t>(k);
        }
        // Writes what was gathered even when mem_send failed, because the session already counts
        // those bytes as sent.
        if (n > 0 && _http2_write(handle, handle->out, n, limit_ms) < 0) {
            handle->send_failed = 1;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (k < 0) return static_cast<int32_t>(k);
        // Fewer than H2_OUT_FLUSH bytes means mem_send ran dry, so everything queued has gone out.
        if (n < H2_OUT_FLUSH) return 0;
        // More is queued; it waits for the next flush once the time is spent.
        spent += _http2_clock_step(&ref, handle->sysdep->core_sysdep_time(), 2ull * limit_ms + H2_CLOCK_SLACK_MS);
        // The time between rounds is measured with clock steps bounded at twice the limit plus
        // slack, for example 11000 ms for the default 5000 ms send time-out.
        if (spent >= limit_ms) return 0;
    }
}

int32_t _http2_flush(http2_handle_t *handle) {
    core::mutex_guard dg(handle->sysdep, handle->data_mutex);
    return _http2_flush_locked(handle);
}

extern "C" int32_t vexa_http2_recv(http2_handle_t *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    bool alive;
    {
        core::mutex_guard dg(handle->sysdep, handle->data_mutex);
        // The connection counts as alive while a session exists, fewer than 3 sent PINGs are
        // unanswered, and nghttp2 still wants to read or write. Otherwise the handler hears of the
        // disconnect on this call and on every later one.
        alive = handle->session != nullptr && handle->ping_unanswered < kMaxUnansweredPings &&
                (nghttp2_session_want_read(handle->session) || nghttp2_session_want_write(handle->session));
    }
    if (!alive) {
        if (handle->event_handler != nullptr) {
            vexa_http2_event_t event = {VEXA_HTTP2EVT_DISCONNECTED, 0};
            handle->event_handler(handle, &event, handle->userdata);
        }
        return STATE_HTTP2_DISCONNECTED;
    }
    // A read failure covers a closed connection as well as bytes the session refused.
    if (_http2_read_step(handle, nullptr, handle->recv_timeout_ms) < 0) return STATE_HTTP2_RECV_FAILED;
    // Acknowledgements and window updates the frames just read asked for.
    if (_http2_flush(handle) < 0) return STATE_HTTP2_RECV_FAILED;
    // A failed PING is not reported here; a failed write marks send_failed, so the next flush
    // fails instead.
    _http2_send_ping(handle);
    return STATE_SUCCESS;
}

extern "C" int32_t vexa_http2_disconnect(http2_handle_t *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    // Takes the same locks as establish, so no read or write is using the network when it is
    // closed. The session stays, and a later connect replaces it.
    core::mutex_guard rg(sysdep, handle->recv_mutex);
    core::mutex_guard sg(sysdep, handle->send_mutex);
    if (handle->network != nullptr) sysdep->core_sysdep_network_deinit(&handle->network);
    return STATE_SUCCESS;
}

extern "C" int32_t vexa_http2_deinit(http2_handle_t **handle) {
    // The caller's variable is cleared before anything is freed.
    if (handle == nullptr || *handle == nullptr) return STATE_USER_INPUT_NULL;
    http2_handle_t *h = *handle;
    *handle = nullptr;
    // No lock is taken and the mutexes are destroyed below, so no other call may still be using
    // the handle.
    const vexa_sysdep_portfile_t *sysdep = h->sysdep;
    if (h->session != nullptr) nghttp2_session_del(h->session);
    if (h->network != nullptr) sysdep->core_sysdep_network_deinit(&h->network);
    char **strings[] = {&h->host, &h->authority, &h->product_key, &h->device_name, &h->device_secret};
    for (char **s : strings)
        if (*s != nullptr) sysdep->core_sysdep_free(*s);
    if (h->cred != nullptr) sysdep->core_sysdep_free(h->cred);
    // out and the three mutexes exist in every handle that init returned, so they are released
    // without null checks.
    sysdep->core_sysdep_free(h->out);
    sysdep->core_sysdep_mutex_deinit(&h->data_mutex);
    sysdep->core_sysdep_mutex_deinit(&h->send_mutex);
    sysdep->core_sysdep_mutex_deinit(&h->recv_mutex);
    sysdep->core_sysdep_free(h);
    return STATE_SUCCESS;
}
