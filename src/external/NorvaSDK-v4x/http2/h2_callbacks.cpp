// nghttp2 session callbacks: the network write, the frame trace printed to
// standard output, keep-alive accounting and the capture of the answers'
// headers into the stream record. They all run with data_mutex held.
#include <stdio.h>
#include <string.h>

#include "core_guard.h"
#include "core_string.h"
#include "h2_conn_internal.h"
#include "vexa_print.h"

namespace {

// The record of the request currently waiting on this HTTP/2 stream, if any.
http2_stream_t *_http2_current_stream(nghttp2_session *session, int32_t stream_id) {
    // nghttp2 keeps the user data of each stream. The req_stream_id check returns a record only
    // while it still belongs to this stream id; otherwise the result is null.
    auto *stream = static_cast<http2_stream_t *>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (stream == nullptr || stream->req_stream_id != stream_id) return nullptr;
    return stream;
}

// Statuses 100 to 199.
bool _http2_interim(int32_t status) { return status >= 100 && status < 200; }

// The request signature proves the device secret: the trace shows only its
// first characters.
int _http2_shown_len(const nghttp2_nv &nv) {
    // sizeof kSign - 1 is the name length without its NUL. A 64-character signature is traced as
    // its first 4 characters followed by "..."; a value of 4 characters or fewer is shown whole.
    static const char kSign[] = "x-auth-param-sign";
    bool secret = nv.namelen == sizeof kSign - 1 && memcmp(nv.name, kSign, nv.namelen) == 0;
    size_t shown = secret && nv.valuelen > 4 ? 4 : nv.valuelen;
    return static_cast<int>(shown);
}

// HEADERS frames that carry the answer: the first of a stream, or (after an
// interim answer) a later one; trailers after the final answer are ignored
// by the callers, which stop at headers_done.
bool _http2_answer_headers(const nghttp2_frame *frame) {
    return frame->hd.type == NGHTTP2_HEADERS &&
           (frame->headers.cat == NGHTTP2_HCAT_RESPONSE || frame->headers.cat == NGHTTP2_HCAT_HEADERS);
}

// Every frame sent moves last_send_time. Any traffic, not only a PING, therefore postpones the
// next keep-alive PING of _http2_send_ping. A DATA frame also marks its stream's last_time.
int ng_on_frame_send_callback(nghttp2_session *session, const nghttp2_frame *frame, void *user_data) {
    auto *handle = static_cast<http2_handle_t *>(user_data);
    uint64_t now = handle->sysdep->core_sysdep_time();
    handle->last_send_time = now;
    vexa_printf("ng_on_frame_send_callback, type = %d, stream_id [%d]\r\n", frame->hd.type, frame->hd.stream_id);
    switch (frame->hd.type) {
    case NGHTTP2_DATA: {
        http2_stream_t *stream = _http2_current_stream(session, frame->hd.stream_id);
        if (stream != nullptr) stream->last_time = now;
        vexa_printf("[INFO] C ---------> S (DATA) len = %d\r\n", static_cast<int>(frame->hd.length));
        break;
    }
    case NGHTTP2_HEADERS:
        vexa_printf("[INFO] C ---------> S (HEADERS) stream_id [%d]\r\n", frame->hd.stream_id);
        for (size_t i = 0; i < frame->headers.nvlen; i++) {
            const nghttp2_nv &nv = frame->headers.nva[i];
            // The name and the shown part of the value are printed with explicit lengths, because
            // header bytes are not NUL-terminated; "..." marks a shortened value.
            vexa_printf("> %.*s: %.*s%s\r\n", static_cast<int>(nv.namelen), reinterpret_cast<const char *>(nv.name),
                   _http2_shown_len(nv), reinterpret_cast<const char *>(nv.value), _http2_shown_len(nv) < static_cast<int>(nv.valuelen) ? "..." : "");
        }
        break;
    case NGHTTP2_RST_STREAM:
        vexa_printf("[INFO] C ---------> S (RST_STREAM)\r");
        break;
    case NGHTTP2_SETTINGS:
        vexa_printf("[INFO] C ---------> S (SETTINGS) \r");
        break;
    case NGHTTP2_PING:
        vexa_printf("[INFO] C ---------> S (PING)\r");
        break;
    case NGHTTP2_GOAWAY:
        vexa_printf("[INFO] C ---------> S (GOAWAY) code = %d\r\n", static_cast<int>(frame->goaway.error_code));
        break;
    case NGHTTP2_WINDOW_UPDATE:
        vexa_printf("[INFO] C ---------> S (WINDOW_UPDATE) window_size_inc = %d\r\n",
               frame->window_update.window_size_increment);
        break;
    default:
        break;
    }
    return 0;
}

// Stops at 0, so an answer that arrives when nothing is counted cannot wrap the counter.
void _http2_ping_answered(http2_handle_t *handle) {
    if (handle->ping_unanswered > 0) handle->ping_unanswered--;
}

// Received frames update the stream record and the keep-alive counter; everything else here is
// trace output.
int ng_on_frame_recv_callback(nghttp2_session *session, const nghttp2_frame *frame, void *user_data) {
    auto *handle = static_cast<http2_handle_t *>(user_data);
    vexa_printf("ng_on_frame_recv_callback, type = %d, stream_id [%d]\r\n", frame->hd.type, frame->hd.stream_id);
    switch (frame->hd.type) {
    case NGHTTP2_DATA:
        vexa_printf("[INFO] C <--------- S (DATA)\r");
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) vexa_printf("end stream flag\r");
        break;
    case NGHTTP2_HEADERS:
        // Setting headers_done on the final answer ends the requesting thread's wait in
        // _http2_read_step. Clearing an interim status lets the next :status be recorded and that
        // answer's fields be captured.
        if (_http2_answer_headers(frame)) {
            vexa_printf("[INFO] C <--------- S (HEADERS END)\r");
            http2_stream_t *stream = _http2_current_stream(session, frame->hd.stream_id);
            // An interim (1xx) answer announces the final one, which follows
            // in the next HEADERS frame of the stream.
            if (stream != nullptr && _http2_interim(stream->status)) {
                stream->status = 0;
            } else if (stream != nullptr) {
                stream->headers_done = 1;
            }
        }
        break;
    case NGHTTP2_RST_STREAM:
        vexa_printf("[INFO] C <--------- S (RST_STREAM)\r");
        break;
    case NGHTTP2_SETTINGS:
        vexa_printf("[INFO] C <--------- S (SETTINGS)\r");
        // Any SETTINGS frame, whether the server's own or an acknowledgement, also lowers the
        // unanswered PING count.
        _http2_ping_answered(handle);
        break;
    case NGHTTP2_PING:
        vexa_printf("[INFO] C <--------- S (PING)");
        // An acknowledged PING proves the peer alive as much as SETTINGS does.
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) _http2_ping_answered(handle);
        break;
    case NGHTTP2_GOAWAY:
        vexa_printf("[INFO] C <--------- S (GOAWAY) code = %d\r\n", static_cast<int>(frame->goaway.error_code));
        break;
    case NGHTTP2_WINDOW_UPDATE:
        vexa_printf("[INFO] C <--------- S (WINDOW_UPDATE) window_size_inc = %d\r\n",
               frame->window_update.window_size_increment);
        break;
    default:
        break;
    }
    return 0;
}

int ng_on_begin_headers_callback(nghttp2_session *, const nghttp2_frame *frame, void *) {
    // Trace only: marks where the first header block of an answer starts.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE)
        vexa_printf("[INFO] C <--------- S (HEADERS BEGIN) stream_id [%d]\n", frame->hd.stream_id);
    return 0;
}

// Body bytes are only traced here, not stored.
int ng_on_data_chunk_recv_callback(nghttp2_session *session, uint8_t, int32_t stream_id, const uint8_t *data,
                                   size_t len, void *user_data) {
    vexa_printf("[INFO] C <--------- S (DATA chunk) stream_id [%d] : %d bytes : %.*s\n", stream_id, static_cast<int>(len),
           static_cast<int>(len), reinterpret_cast<const char *>(data));
    if (user_data != nullptr) {
        // Marks the bytes consumed and gives the same amount back to both the connection window
        // (stream 0) and the stream window, so the server can keep sending. The increment is
        // capped at 0x7fffffff, the largest window increment HTTP/2 allows.
        nghttp2_session_consume(session, stream_id, len);
        int32_t inc = len > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(len);
        nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, inc);
        nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, stream_id, inc);
        // Sent by the reader right after this batch of frames.
    }
    return 0;
}

int ng_on_stream_close_callback(nghttp2_session *session, int32_t stream_id, uint32_t, void *) {
    // Ends the wait of a request whose stream was reset instead of answered.
    http2_stream_t *stream = _http2_current_stream(session, stream_id);
    // req_closed is the flag that _http2_read_step checks, besides headers_done, to stop reading
    // for this waiter.
    if (stream != nullptr) stream->req_closed = 1;
    return 0;
}

// Replaces *dest with a copy of the value (bytes and length as received).
void _http2_capture(const vexa_sysdep_portfile_t *sysdep, char **dest, const uint8_t *value, size_t valuelen) {
    // Values longer than 65535 bytes and failed allocations leave *dest as it was. The old value
    // is freed only after the new copy exists.
    if (valuelen > 0xffff) return;
    auto *copy = static_cast<char *>(sysdep->core_sysdep_malloc(static_cast<uint32_t>(valuelen) + 1, H2_MODULE_NAME));
    if (copy == nullptr) return;
    memcpy(copy, value, valuelen);
    copy[valuelen] = '\0';
    if (*dest != nullptr) sysdep->core_sysdep_free(*dest);
    *dest = copy;
}

// Accepts 1 to 10 ASCII digits. Ten digits stay below 2^64, so the sum cannot overflow before the
// UINT32_MAX check. "4294967295" is taken; "4294967296" is refused, as are signs, spaces and the
// empty value. *out is untouched on refusal.
bool _http2_decimal(const uint8_t *value, size_t valuelen, uint32_t *out) {
    if (valuelen == 0 || valuelen > 10) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < valuelen; i++) {
        if (value[i] < '0' || value[i] > '9') return false;
        v = v * 10 + (value[i] - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool _http2_name_is(const uint8_t *name, size_t namelen, const char *want) {
    // Exact, case-sensitive byte match of the whole name.
    size_t n = strlen(want);
    return namelen == n && memcmp(name, want, n) == 0;
}

int ng_on_header_callback(nghttp2_session *session, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                          const uint8_t *value, size_t valuelen, uint8_t, void *user_data) {
    const vexa_sysdep_portfile_t *sysdep = static_cast<http2_handle_t *>(user_data)->sysdep;
    // Only header blocks of answers are read, and for a known stream only until headers_done, so
    // trailers after the final answer are skipped.
    if (!_http2_answer_headers(frame)) return 0;
    http2_stream_t *stream = _http2_current_stream(session, frame->hd.stream_id);
    if (stream == nullptr || stream->headers_done) return 0;
    vexa_printf("< %.*s: %.*s\n", static_cast<int>(namelen), reinterpret_cast<const char *>(name),
           static_cast<int>(valuelen), reinterpret_cast<const char *>(value));
    uint32_t number = 0;
    // HTTP/2 places :status before the other fields of a block, so the status is known when they
    // arrive. An unparsable status leaves the stored one in place.
    if (_http2_name_is(name, namelen, ":status")) {
        if (_http2_decimal(value, valuelen, &number)) stream->status = static_cast<int32_t>(number);
    } else if (_http2_interim(stream->status)) {
        // Fields of an interim answer are not the answer's.
    } else if (_http2_name_is(name, namelen, "x-data-stream-id")) {
        // Each capture replaces what an earlier field of the same name stored.
        _http2_capture(sysdep, &stream->data_stream_id, value, valuelen);
    } else if (_http2_name_is(name, namelen, "x-file-upload-id")) {
        _http2_capture(sysdep, &stream->upload_id, value, valuelen);
    } else if (_http2_name_is(name, namelen, "x-file-store-id")) {
        _http2_capture(sysdep, &stream->store_id, value, valuelen);
    } else if (_http2_name_is(name, namelen, "x-file-crc64ecma")) {
        _http2_capture(sysdep, &stream->crc64, value, valuelen);
    } else if (_http2_name_is(name, namelen, "x-next-append-position")) {
        // A value that is not a plain decimal fitting in 32 bits is ignored.
        if (_http2_decimal(value, valuelen, &number)) stream->next_append_position = number;
    }
    return 0;
}

} // namespace

// The session copies the callbacks, so the caller deletes this object right after creating the
// session. Returns null when nghttp2 cannot allocate it.
nghttp2_session_callbacks *_http2_make_callbacks(void) {
    nghttp2_session_callbacks *cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, ng_on_frame_send_callback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, ng_on_frame_recv_callback);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, ng_on_stream_close_callback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, ng_on_data_chunk_recv_callback);
    nghttp2_session_callbacks_set_on_header_callback(cb, ng_on_header_callback);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, ng_on_begin_headers_callback);
    return cb;
}
