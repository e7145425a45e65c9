// File upload over the generic stream requests: the record, its options and
// the open / send / close calls with their file headers.
#include <string.h>

#include "core_guard.h"
#include "core_string.h"
#include "h2_conn_internal.h"
#include "vexa_state.h"

namespace {

// Path suffix for every upload record. The generic requests put "/stream/open/", "/stream/send/"
// or "/stream/close/" in front of it.
const char kUploadPath[] = "c/iot/sys/thing/file/upload";

} // namespace

// Returns a record bound to handle and the upload path, or null on a null handle or a failed
// allocation. release() takes the record out of the guard so it survives, and the caller later
// frees it with vexa_http2_fileupload_deinit.
extern "C" http2_stream_t *vexa_http2_fileupload_init(http2_handle_t *handle) {
    if (handle == nullptr) return nullptr;
    auto stream = core::block<http2_stream_t>::alloc(handle->sysdep, 1, H2_MODULE_NAME);
    if (!stream) return nullptr;
    stream->handle = handle;
    stream->path = kUploadPath;
    return stream.release();
}

extern "C" int32_t vexa_http2_fileupload_setopt(http2_stream_t *stream, vexa_http2_upload_option_t option,
                                                void *value) {
    // The string options are copied with core_strdup. The numeric options read value as uint8_t or
    // uint32_t, so value must point to exactly that type. Any other option returns
    // STATE_USER_INPUT_OUT_OF_RANGE.
    if (stream == nullptr || stream->handle == nullptr || value == nullptr) return STATE_USER_INPUT_NULL;
    const vexa_sysdep_portfile_t *sysdep = stream->handle->sysdep;
    switch (option) {
    case VEXA_H2_UPLOAD_OPT_FILE_NAME:
        return core_strdup(sysdep, &stream->file_name, static_cast<const char *>(value), H2_MODULE_NAME);
    case VEXA_H2_UPLOAD_OPT_UPLOAD_ID:
        return core_strdup(sysdep, &stream->upload_id, static_cast<const char *>(value), H2_MODULE_NAME);
    case VEXA_H2_UPLOAD_OPT_OVERWRITE:
        // Only the value 1 selects overwriting when the stream is opened.
        stream->overwrite = *static_cast<uint8_t *>(value);
        return STATE_SUCCESS;
    case VEXA_H2_UPLOAD_OPT_FILE_SIZE:
        // The streamed send announces this count as content-length and ends the body once that
        // many bytes have gone out. A zero count makes vexa_http2_fileupload_send_data2 fail.
        stream->total_len = *static_cast<uint32_t *>(value);
        return STATE_SUCCESS;
    default:
        return STATE_USER_INPUT_OUT_OF_RANGE;
    }
}

extern "C" int32_t vexa_http2_fileupload_open_stream(http2_stream_t *stream) {
    if (stream == nullptr) return STATE_USER_INPUT_NULL;
    // Without a file name, no request is submitted.
    if (stream->file_name == nullptr) return STATE_HTTP2_UPLOAD_ID_MISSING;
    http2_header_t headers[2];
    headers[0] = {"x-file-name", stream->file_name};
    // The second header is chosen in this order: overwrite equal to 1 wins even when an upload id
    // is set, an upload id comes next, and otherwise the request asks not to overwrite.
    if (stream->overwrite == 1)
        headers[1] = {"x-file-overwrite", "1"};
    else if (stream->upload_id != nullptr)
        headers[1] = {"x-file-upload-id", stream->upload_id}; // resume that upload
    else
        headers[1] = {"x-file-overwrite", "0"};
    // Both slots are always filled, so the count is fixed at 2.
    http2_header_list_t list = {headers, 2};
    return vexa_http2_open_stream(stream, &list);
}

extern "C" int32_t vexa_http2_fileupload_send_data(http2_stream_t *stream, const uint8_t *data, uint32_t len) {
    if (data == nullptr || stream == nullptr) return STATE_USER_INPUT_NULL;
    if (len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    // The upload id has to be set beforehand through the options, and it is the only extra header
    // this request sends.
    if (stream->upload_id == nullptr) return STATE_HTTP2_UPLOAD_ID_MISSING;
    http2_header_t header = {"x-file-upload-id", stream->upload_id};
    http2_header_list_t list = {&header, 1};
    return vexa_http2_send_data(stream, data, len, &list);
}

extern "C" int32_t vexa_http2_fileupload_send_data2(http2_stream_t *stream, http2_read_fn_t read_fn,
                                                    void *userdata) {
    if (stream == nullptr) return STATE_USER_INPUT_NULL;
    // The body is pulled through read_fn until total_len bytes have been sent.
    if (stream->upload_id == nullptr) return STATE_HTTP2_UPLOAD_ID_MISSING;
    return _http2_send_streamed(stream, read_fn, userdata);
}

extern "C" int32_t vexa_http2_fileupload_close_stream(http2_stream_t *stream) {
    if (stream == nullptr) return STATE_USER_INPUT_NULL;
    if (stream->upload_id == nullptr) return STATE_HTTP2_UPLOAD_ID_MISSING;
    http2_header_t header = {"x-file-upload-id", stream->upload_id};
    http2_header_list_t list = {&header, 1};
    return vexa_http2_close_stream(stream, &list);
}

extern "C" int32_t vexa_http2_fileupload_deinit(http2_stream_t **stream) {
    // The caller's pointer is cleared before anything is freed, so the caller cannot use the freed
    // record.
    if (stream == nullptr || *stream == nullptr) return STATE_USER_INPUT_NULL;
    http2_stream_t *s = *stream;
    *stream = nullptr;
    // The connection may already be gone; the record does not need it.
    const vexa_sysdep_portfile_t *sysdep = _http2_sysdep();
    // Each owned string that is set is freed, and then the record itself. Both use the shared
    // port, not the connection's.
    char **strings[] = {&s->data_stream_id, &s->file_name, &s->upload_id, &s->store_id, &s->crc64};
    for (char **p : strings)
        if (*p != nullptr) sysdep->core_sysdep_free(*p);
    sysdep->core_sysdep_free(s);
    return STATE_SUCCESS;
}
