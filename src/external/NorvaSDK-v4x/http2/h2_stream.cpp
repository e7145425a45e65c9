// Generic stream requests (open, send, close) and their body providers.
//
// A request is submitted and then waited for on the calling thread. The wait
// never sleeps: it drives the session (body frames, acknowledgements) and,
// when nothing can be sent, reads the connection for up to the receive
// time-out, blocking in the port or on the reader lock while the pump reads.
// Each request ends by detaching the record from its HTTP/2 stream and
// resetting the stream if it is still open, so no callback or body read can
// reach the record or the caller's buffer once the call has returned.
#include <stdio.h>
#include <string.h>

#include "core_guard.h"
#include "core_string.h"
#include "h2_conn_internal.h"
#include "vexa_state.h"
#include "vexa_print.h"

namespace {

constexpr uint32_t kStageSize = 16384;

struct nv_list {
    nghttp2_nv nva[H2_FIXED_HEADERS_MAX + H2_EXTRA_HEADERS_MAX];
    size_t n = 0;
    void add(const char *name, const char *value) {
        nghttp2_nv &nv = nva[n++];
        nv.name = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
        nv.value = reinterpret_cast<uint8_t *>(const_cast<char *>(value));
        nv.namelen = strlen(name);
        nv.valuelen = strlen(value);
        nv.flags = NGHTTP2_NV_FLAG_NONE;
    }
    void add_extra(const http2_header_list_t *extra, uint8_t max) {
        if (extra == nullptr || extra->headers == nullptr || extra->count > max) return;
        for (uint8_t i = 0; i < extra->count; i++) {
            if (extra->headers[i].key == nullptr || extra->headers[i].value == nullptr) continue;
            add(extra->headers[i].key, extra->headers[i].value);
        }
    }
};

// "/stream/<kind>/" + path into out (H2_PATH_MAX characters at most).
bool _http2_make_path(char out[H2_PATH_MAX + 1], const char *kind, const char *path) {
    size_t a = strlen("/stream/"), b = strlen(kind), c = strlen(path);
    if (a + b + 1 + c > H2_PATH_MAX) return false;
    memcpy(out, "/stream/", a);
    memcpy(out + a, kind, b);
    out[a + b] = '/';
    memcpy(out + a + b + 1, path, c);
    out[a + b + 1 + c] = '\0';
    return true;
}

void _http2_add_sdk_headers(nv_list &nv) {
    nv.add("x-sdk-version", "400");
    nv.add("x-sdk-version-name", "4.0.0");
    nv.add("x-sdk-platform", "c");
}

// The pseudo-headers every stream request starts with; ":authority" (which
// standard servers require) after the platform's own three.
void _http2_add_post_headers(nv_list &nv, const char *path, const http2_handle_t *handle) {
    nv.add(":scheme", "https");
    nv.add(":method", "POST");
    nv.add(":path", path);
    nv.add(":authority", handle->authority != nullptr ? handle->authority : "");
}

// Requests on an opened stream name it before the SDK headers.
void _http2_add_data_stream_headers(nv_list &nv, const char *path, const http2_stream_t *stream) {
    _http2_add_post_headers(nv, path, stream->handle);
    nv.add("x-data-stream-id", stream->data_stream_id);
    _http2_add_sdk_headers(nv);
}

// In-memory body: the rest of (body, body_left) in frames as nghttp2 asks.
ssize_t ng_data_source_read_callback(nghttp2_session *, int32_t, uint8_t *buf, size_t length, uint32_t *data_flags,
                                     nghttp2_data_source *source, void *) {
    auto *stream = static_cast<http2_stream_t *>(source->ptr);
    // A body withdrawn by an ended request: reset rather than send short.
    if (stream == nullptr || stream->body == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = stream->body_left;
    if (n > length) {
        n = length;
    } else {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        stream->body_done = 1;
    }
    memcpy(buf, stream->body, n);
    stream->body += n;
    stream->body_left -= static_cast<uint32_t>(n);
    return static_cast<ssize_t>(n);
}

// Streamed body: hands over what the requesting thread staged and defers
// when the stage is empty; the requester refills it and resumes the stream.
ssize_t ng_data_source_read_callback2(nghttp2_session *, int32_t, uint8_t *buf, size_t length, uint32_t *data_flags,
                                      nghttp2_data_source *source, void *) {
    auto *stream = static_cast<http2_stream_t *>(source->ptr);
    if (stream == nullptr || stream->stage == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (stream->stage_off < stream->stage_len) {
        size_t n = stream->stage_len - stream->stage_off;
        if (n > length) n = length;
        memcpy(buf, stream->stage + stream->stage_off, n);
        stream->stage_off += static_cast<uint32_t>(n);
        stream->sent_len += static_cast<uint32_t>(n);
        if (stream->sent_len >= stream->total_len) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            stream->body_done = 1;
        }
        return static_cast<ssize_t>(n);
    }
    if (stream->sent_len >= stream->total_len) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        stream->body_done = 1;
        return 0;
    }
    stream->deferred = 1;
    return NGHTTP2_ERR_DEFERRED;
}

// A request's writes are bounded by the stream time-out too, when shorter.
uint32_t _http2_request_send_limit(const http2_handle_t *handle) {
    return handle->stream_timeout_ms < handle->send_timeout_ms ? handle->stream_timeout_ms : handle->send_timeout_ms;
}

int32_t _http2_submit(http2_stream_t *stream, nv_list &nv, const nghttp2_data_provider *prd, bool is_open) {
    http2_handle_t *handle = stream->handle;
    core::mutex_guard dg(handle->sysdep, handle->data_mutex);
    if (handle->session == nullptr) return STATE_USER_INPUT_NULL;
    stream->headers_done = 0;
    stream->status = 0;
    stream->req_closed = 0;
    int32_t sid = nghttp2_submit_request(handle->session, nullptr, nv.nva, nv.n, prd, stream);
    if (sid < 0) return sid;
    stream->req_stream_id = sid;
    if (is_open) stream->stream_id = sid;
    if (prd != nullptr) vexa_printf("nghttp2_submit_request\r");
    return _http2_flush_locked_within(handle, _http2_request_send_limit(handle));
}

// Detaches the record from the request's stream, withdraws its body and
// resets the stream when it is still open.
void _http2_request_end(http2_stream_t *stream) {
    http2_handle_t *handle = stream->handle;
    core::mutex_guard dg(handle->sysdep, handle->data_mutex);
    int32_t sid = stream->req_stream_id;
    stream->req_stream_id = 0;
    stream->body = nullptr;
    stream->body_left = 0;
    if (sid <= 0 || handle->session == nullptr) return;
    if (nghttp2_session_find_stream(handle->session, sid) != nullptr) {
        nghttp2_session_set_stream_user_data(handle->session, sid, nullptr);
        if (!stream->req_closed) nghttp2_submit_rst_stream(handle->session, NGHTTP2_FLAG_NONE, sid, NGHTTP2_CANCEL);
        _http2_flush_locked_within(handle, _http2_request_send_limit(handle));
    }
}

// Pulls the next piece of a streamed body into the stage, outside the locks.
int32_t _http2_refill(http2_stream_t *stream, http2_read_fn_t read_fn, void *userdata) {
    uint32_t want = stream->total_len - stream->fetched;
    if (want > kStageSize) want = kStageSize;
    int32_t n = read_fn(stream->handle, stream->stage, want, userdata);
    if (n <= 0) return STATE_SYS_NETWORK_SEND_FAILED;
    if (static_cast<uint32_t>(n) > want) n = static_cast<int32_t>(want);
    http2_handle_t *handle = stream->handle;
    core::mutex_guard dg(handle->sysdep, handle->data_mutex);
    stream->stage_len = static_cast<uint32_t>(n);
    stream->stage_off = 0;
    stream->fetched += static_cast<uint32_t>(n);
    if (stream->deferred) {
        stream->deferred = 0;
        nghttp2_session_resume_data(handle->session, stream->req_stream_id);
    }
    return STATE_SUCCESS;
}

bool _http2_stage_empty(const http2_stream_t *stream) {
    return stream->stage != nullptr && stream->stage_off == stream->stage_len && stream->fetched < stream->total_len;
}

// Waits for the answer of the submitted request while driving its body.
int32_t _http2_wait_answer(http2_stream_t *stream, http2_read_fn_t read_fn, void *userdata) {
    http2_handle_t *handle = stream->handle;
    const vexa_sysdep_portfile_t *sysdep = handle->sysdep;
    // The stream time-out counts the time without progress (a DATA frame
    // sent renews last_time) in clock steps: a wall clock set back or ahead
    // moves no wait past its bound (see _http2_clock_step).
    uint64_t seen_progress, ref, idle = 0;
    {
        core::mutex_guard dg(sysdep, handle->data_mutex);
        stream->last_time = sysdep->core_sysdep_time();
        seen_progress = ref = stream->last_time;
    }
    uint64_t longest = 0;  // bound of the work since the last reading
    for (;;) {
        bool refill;
        uint32_t left;
        {
            core::mutex_guard dg(sysdep, handle->data_mutex);
            if (stream->headers_done || stream->req_closed) break;
            if (stream->last_time != seen_progress) {
                seen_progress = ref = stream->last_time;
                idle = 0;
            }
            idle += _http2_clock_step(&ref, sysdep->core_sysdep_time(), longest + H2_CLOCK_SLACK_MS);
            if (idle > handle->stream_timeout_ms) break;
            left = static_cast<uint32_t>(handle->stream_timeout_ms - idle) + 1;
            uint32_t send_limit = left < handle->send_timeout_ms ? left : handle->send_timeout_ms;
            int rv = _http2_flush_locked_within(handle, send_limit);
            if (rv < 0) return rv;
            if (stream->last_time != seen_progress) continue;  // data went out
            idle += _http2_clock_step(&ref, sysdep->core_sysdep_time(), 2ull * send_limit + H2_CLOCK_SLACK_MS);
            if (idle > handle->stream_timeout_ms) break;
            left = static_cast<uint32_t>(handle->stream_timeout_ms - idle) + 1;
            refill = read_fn != nullptr && _http2_stage_empty(stream);
        }
        if (refill) {
            int32_t res = _http2_refill(stream, read_fn, userdata);
            if (res < 0) return res;
            longest = left;  // the caller's reading is not ours to bound
            continue;
        }
        uint32_t recv_limit = left < handle->recv_timeout_ms ? left : handle->recv_timeout_ms;
        int32_t r = _http2_read_step(handle, stream, recv_limit);
        if (r < 0) return r;
        longest = recv_limit;
    }
    core::mutex_guard dg(sysdep, handle->data_mutex);
    if (!stream->headers_done) return STATE_HTTP2_RESPONSE_TIMEOUT;
    return stream->status == 200 ? STATE_SUCCESS : STATE_HTTP2_STATUS_NOT_200;
}

int32_t _http2_run(http2_stream_t *stream, nv_list &nv, const nghttp2_data_provider *prd, http2_read_fn_t read_fn,
                   void *userdata, bool is_open = false) {
    int32_t res = _http2_submit(stream, nv, prd, is_open);
    if (res >= 0) res = _http2_wait_answer(stream, read_fn, userdata);
    _http2_request_end(stream);
    return res;
}

} // namespace

extern "C" int32_t vexa_http2_open_stream(http2_stream_t *stream, http2_header_list_t *extra_headers) {
    if (stream == nullptr || stream->handle == nullptr || stream->path == nullptr) return STATE_USER_INPUT_NULL;
    http2_handle_t *handle = stream->handle;
    char sign[H2_SIGN_LEN + 1];
    int32_t res = _http2_generate_sign(handle->product_key, handle->device_name, handle->device_secret, sign);
    if (res < 0) return res;
    size_t pk = strlen(handle->product_key), dn = strlen(handle->device_name);
    if (pk + dn > 126) return STATE_HTTP2_PATH_TOO_LONG;
    char client_id[128];
    memcpy(client_id, handle->product_key, pk);
    client_id[pk] = '.';
    memcpy(client_id + pk + 1, handle->device_name, dn + 1);
    char path[H2_PATH_MAX + 1];
    if (!_http2_make_path(path, "open", stream->path)) return STATE_HTTP2_PATH_TOO_LONG;

    nv_list nv;
    _http2_add_post_headers(nv, path, handle);
    nv.add("x-auth-name", "devicename");
    nv.add("x-auth-param-client-id", client_id);
    nv.add("x-auth-param-signmethod", "hmacsha256");
    nv.add("x-auth-param-product-key", handle->product_key);
    nv.add("x-auth-param-device-name", handle->device_name);
    nv.add("x-auth-param-sign", sign);
    _http2_add_sdk_headers(nv);
    nv.add("content-length", "0");
    nv.add_extra(extra_headers, H2_OPEN_EXTRA_MAX);
    return _http2_run(stream, nv, nullptr, nullptr, nullptr, true);
}

extern "C" int32_t vexa_http2_send_data(http2_stream_t *stream, const uint8_t *data, uint32_t len,
                                        http2_header_list_t *extra_headers) {
    if (data == nullptr || stream == nullptr || stream->handle == nullptr) return STATE_USER_INPUT_NULL;
    if (len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    if (stream->data_stream_id == nullptr || stream->path == nullptr) return STATE_USER_INPUT_NULL;
    char path[H2_PATH_MAX + 1];
    if (!_http2_make_path(path, "send", stream->path)) return STATE_USER_INPUT_OUT_OF_RANGE;
    char length[11] = {0};
    core_uint2str(len, length, nullptr);

    nv_list nv;
    _http2_add_data_stream_headers(nv, path, stream);
    nv.add("content-length", length);
    nv.add_extra(extra_headers, H2_SEND_EXTRA_MAX);

    {
        core::mutex_guard dg(stream->handle->sysdep, stream->handle->data_mutex);
        stream->body = data;
        stream->body_left = len;
        stream->body_done = 0;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = stream;
    prd.read_callback = ng_data_source_read_callback;
    return _http2_run(stream, nv, &prd, nullptr, nullptr);
}

extern "C" int32_t vexa_http2_close_stream(http2_stream_t *stream, http2_header_list_t *extra_headers) {
    if (stream == nullptr || stream->handle == nullptr || stream->data_stream_id == nullptr || stream->path == nullptr)
        return STATE_USER_INPUT_NULL;
    char path[H2_PATH_MAX + 1];
    if (!_http2_make_path(path, "close", stream->path)) return STATE_USER_INPUT_OUT_OF_RANGE;
    nv_list nv;
    _http2_add_data_stream_headers(nv, path, stream);
    nv.add("content-length", "0");
    nv.add_extra(extra_headers, H2_SEND_EXTRA_MAX);
    return _http2_run(stream, nv, nullptr, nullptr, nullptr);
}

int32_t _http2_send_streamed(http2_stream_t *stream, http2_read_fn_t read_fn, void *userdata) {
    if (stream == nullptr || stream->handle == nullptr || read_fn == nullptr) return STATE_USER_INPUT_NULL;
    if (stream->total_len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    if (stream->data_stream_id == nullptr || stream->path == nullptr || stream->upload_id == nullptr)
        return STATE_USER_INPUT_NULL;
    char path[H2_PATH_MAX + 1];
    if (!_http2_make_path(path, "send", stream->path)) return STATE_USER_INPUT_OUT_OF_RANGE;
    char length[11] = {0};
    core_uint2str(stream->total_len, length, nullptr);

    nv_list nv;
    _http2_add_data_stream_headers(nv, path, stream);
    nv.add("x-file-upload-id", stream->upload_id);
    nv.add("content-length", length);

    const vexa_sysdep_portfile_t *sysdep = stream->handle->sysdep;
    auto stage = core::block<uint8_t>::alloc(sysdep, kStageSize, H2_MODULE_NAME);
    if (!stage) return STATE_SYS_NO_MEMORY;
    {
        core::mutex_guard dg(sysdep, stream->handle->data_mutex);
        stream->stage = stage.get();
        stream->stage_len = stream->stage_off = 0;
        stream->fetched = stream->sent_len = 0;
        stream->deferred = 0;
        stream->body_done = 0;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = stream;
    prd.read_callback = ng_data_source_read_callback2;
    int32_t res = _http2_run(stream, nv, &prd, read_fn, userdata);
    core::mutex_guard dg(sysdep, stream->handle->data_mutex);
    stream->stage = nullptr;
    stream->stage_len = stream->stage_off = 0;
    return res;
}
