// Server bytes fed to a client session that has one request waiting: the
// frame callbacks and the capture of the answer's headers into the stream
// record must cope with anything a server sends.
#include <stdio.h>

#include "h2_conn_internal.h"
#include "posix_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
        return freopen("/dev/null", "w", stdout) != nullptr; // the frame trace
    }();
    (void)ready;
    http2_handle_t *h = vexa_http2_init();
    if (h == nullptr || _http2_session_new(h) != 0) {
        vexa_http2_deinit(&h);
        return 0;
    }
    http2_stream_t *stream = vexa_http2_fileupload_init(h);
    nghttp2_nv nva[] = {
        {(uint8_t *)":method", (uint8_t *)"POST", 7, 4, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t *)":scheme", (uint8_t *)"https", 7, 5, NGHTTP2_NV_FLAG_NONE},
        {(uint8_t *)":path", (uint8_t *)"/stream/open/x", 5, 14, NGHTTP2_NV_FLAG_NONE},
    };
    int32_t sid = nghttp2_submit_request(h->session, nullptr, nva, 3, nullptr, stream);
    if (sid > 0 && stream != nullptr) stream->req_stream_id = sid;
    const uint8_t *out = nullptr;
    while (nghttp2_session_mem_send(h->session, &out) > 0) {
    }
    static const uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    nghttp2_session_mem_recv(h->session, settings, sizeof(settings));
    nghttp2_session_mem_recv(h->session, data, size);
    while (nghttp2_session_mem_send(h->session, &out) > 0) {
    }
    vexa_http2_deinit(&h); // the session goes first: nothing reaches the record after
    vexa_http2_fileupload_deinit(&stream);
    return 0;
}
