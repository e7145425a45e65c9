// The upload worker and the blocking upload calls of the face SDK.
//
// The configuration record lives with the face SDK core; mirova_utils does not
// see that folder, so it is reached by its path here (the public header then
// skips its own bare include).
#include "kivu_mv_types.h"

#include "norvasdk_http2.h"

#include <pthread.h>
#include <memory>
#include <stdlib.h>
#include <string.h>

#include "ca_cert.h"
#include "core_log.h"
#include "file_utils.h"
#include "mirova_log.h"
#include "posix_port.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

// Longest endpoint host name accepted; host buffers hold one more byte for the terminator, so a
// name of exactly 99 characters still fits.
constexpr size_t kHostMax = 99;
constexpr uint16_t kDefaultPort = 443;

// Installed as the SDK's state-log callback when none is set, so SDK state messages reach this
// logger through norvasdk_state_logcb.
int32_t _upload_logcb(int32_t code, const char *message) {
    return norvasdk_state_logcb(code, const_cast<char *>(message));
}

struct HandleCloser {
    // Lets the unique_ptr release the connection on every early return of norvasdk_http2_upload;
    // any result of vexa_http2_deinit is dropped here.
    void operator()(http2_handle_t *h) const { vexa_http2_deinit(&h); }
};

// Keeps %s from receiving NULL when the close answer lacks a store id or CRC.
const char *or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// Host name of the endpoint into out; false when it does not fit.
bool _upload_host(const kivu_mv_config_t *config, char (&out)[kHostMax + 1]) {
    // An explicit http2_host wins over the composed name. The length test leaves no room for
    // cutting: a longer name fails instead.
    if (config->http2_host != nullptr) {
        if (strlen(config->http2_host) > kHostMax) return false;
        strcpy(out, config->http2_host);
        return true;
    }
    // Composes "<product_key>.<http2_url>"; product_key is non-null because the caller checked it.
    // Example: "pk" (2) plus "example.com" (11) needs 2 + 1 + 11 = 14 ≤ 99 characters; the url
    // copy takes url + 1 bytes to include its terminator.
    if (config->http2_url == nullptr) return false;
    size_t pk = strlen(config->product_key), url = strlen(config->http2_url);
    if (pk + 1 + url > kHostMax) return false;
    memcpy(out, config->product_key, pk);
    out[pk] = '.';
    memcpy(out + pk + 1, config->http2_url, url + 1);
    return true;
}

} // namespace

extern "C" void http2_event_handler(http2_handle_t *, const vexa_http2_event_t *event, void *) {
    // Only the disconnect event is logged; every other event type is ignored.
    if (event != nullptr && event->type == VEXA_HTTP2EVT_DISCONNECTED) MV_LOGI("https disconnected\r\n");
}

extern "C" void *http2_fileupload_thread(void *arg) {
    auto *req = static_cast<http2_upload_req_t *>(arg);
    // Runs on its own thread while norvasdk_http2_upload pumps vexa_http2_recv on the calling
    // thread.
    http2_stream_t *stream = vexa_http2_fileupload_init(req->handle);
    if (stream != nullptr) {
        // The setopt calls take pointers, so size and the overwrite flag live in locals for the
        // call.
        uint32_t size = req->size;
        uint8_t overwrite = 1;
        vexa_http2_fileupload_setopt(stream, VEXA_H2_UPLOAD_OPT_FILE_SIZE, &size);
        vexa_http2_fileupload_setopt(stream, VEXA_H2_UPLOAD_OPT_FILE_NAME, const_cast<char *>(req->file_name));
        vexa_http2_fileupload_setopt(stream, VEXA_H2_UPLOAD_OPT_OVERWRITE, &overwrite);
        int32_t res = vexa_http2_fileupload_open_stream(stream);
        // Open, send and close run in order, each only after the previous step returned a
        // non-negative result; failures are logged as the negated code in hex.
        if (res < 0) {
            MV_LOGE("vexa_http2_fileupload_open_stream failed, res = -0x%04x\r\n", static_cast<unsigned>(-res));
        } else if ((res = vexa_http2_fileupload_send_data(stream, req->data, req->size)) < 0) {
            MV_LOGE("vexa_http2_fileupload_send_data failed, res = -0x%04x\r\n", static_cast<unsigned>(-res));
        } else if ((res = vexa_http2_fileupload_close_stream(stream)) < 0) {
            // Without a good close answer the store id cannot be trusted.
            MV_LOGE("vexa_http2_fileupload_close_stream failed, res = -0x%04x\r\n", static_cast<unsigned>(-res));
        } else {
            MV_LOGI("file upload succeed, store_id: %s, crc64: %s\r\n", or_null(stream->store_id),
                    or_null(stream->crc64));
            if (stream->store_id != nullptr) {
                // The copy outlives the stream, which is deinitialised below; the caller frees it.
                // A failed strdup leaves req->store_id NULL, which reads as no upload.
                req->store_id = strdup(stream->store_id);
                if (req->store_id != nullptr)
                    MV_LOGI("file upload succeed, strdup store_id: %s\r\n", req->store_id);
            }
        }
    }
    // Always disconnect: the pump of the calling thread ends on it.
    vexa_http2_disconnect(req->handle);
    // Reached on every path, including when vexa_http2_fileupload_init returned NULL.
    vexa_http2_fileupload_deinit(&stream);
    return nullptr;
}

extern "C" int norvasdk_http2_upload(const kivu_mv_config_t *config, http2_upload_req_t *req) {
    if (config == nullptr || req == nullptr || config->product_key == nullptr || config->device_name == nullptr ||
        config->device_secret == nullptr) {
        MV_LOGE("norvasdk_http2_upload: configuration or request missing\r\n");
        return -1;
    }
    // A port and log callback the integrator installed stay in place.
    if (vexa_sysdep_get_portfile() == nullptr) vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    if (vexa_state_get_logcb() == nullptr) vexa_state_set_logcb(_upload_logcb);

    const char *ca = config->ca_cert != nullptr ? config->ca_cert : corvid_mv_ca_cert;
    vexa_sysdep_network_cred_t cred;
    memset(&cred, 0, sizeof(cred));
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    // 16384 bytes is the largest TLS record fragment.
    cred.max_tls_fragment = 16384;
    cred.flags = 1;
    cred.x509_server_cert = ca;
    // Length excludes the terminator: the PEM text is passed by length.
    cred.x509_server_cert_len = static_cast<uint32_t>(strlen(ca));

    char host[kHostMax + 1];
    if (!_upload_host(config, host)) {
        MV_LOGE("norvasdk_http2_upload: endpoint host name missing or longer than %d\r\n", static_cast<int>(kHostMax));
        return -1;
    }

    // From here every early return deinitialises the handle through HandleCloser.
    std::unique_ptr<http2_handle_t, HandleCloser> handle(vexa_http2_init());
    if (!handle) {
        MV_LOGE("vexa_http2_init failed\n");
        return -1;
    }
    uint16_t port = config->http2_port != 0 ? config->http2_port : kDefaultPort;
    // 0 turns off keep-alive PINGs.
    uint8_t ping = 0;
    http2_handle_t *h = handle.get();
    vexa_http2_setopt(h, VEXA_H2_OPT_HOST, host);
    vexa_http2_setopt(h, VEXA_H2_OPT_PORT, &port);
    vexa_http2_setopt(h, VEXA_H2_OPT_PRODUCT_KEY, const_cast<char *>(config->product_key));
    vexa_http2_setopt(h, VEXA_H2_OPT_DEVICE_NAME, const_cast<char *>(config->device_name));
    vexa_http2_setopt(h, VEXA_H2_OPT_DEVICE_SECRET, const_cast<char *>(config->device_secret));
    vexa_http2_setopt(h, VEXA_H2_OPT_CRED, &cred);
    vexa_http2_setopt(h, VEXA_H2_OPT_EVENT_HANDLER, reinterpret_cast<void *>(http2_event_handler));
    vexa_http2_setopt(h, VEXA_H2_OPT_PING_ENABLE, &ping);

    int32_t res = vexa_http2_connect(h);
    if (res < 0) {
        // Closes the connection before logging, just as leaving scope would.
        handle.reset();
        MV_LOGE("vexa_http2_connect failed: -0x%04X\r\n", static_cast<unsigned>(-res));
        return -1;
    }

    // The worker reaches the connection only through req->handle.
    req->handle = h;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, http2_fileupload_thread, req) != 0) {
        // Clears the handle the worker would have used; the unique_ptr still frees the connection
        // on return.
        req->handle = nullptr;
        MV_LOGE("norvasdk_http2_upload: cannot start the upload worker\r\n");
        return -1;
    }
    // Pumps the connection until vexa_http2_recv goes negative, which the worker's disconnect
    // brings about; each round is logged.
    do {
        res = vexa_http2_recv(h);
        MV_LOGI("vexa_http2_recv res = -0x%04x \r\n", static_cast<unsigned>(-res));
    } while (res >= 0);
    // After the join the worker no longer touches req, so the handle can be cleared and the
    // connection freed.
    pthread_join(worker, nullptr);
    req->handle = nullptr;

    // Released from the unique_ptr so the deinit result can be checked; HandleCloser would drop
    // it.
    http2_handle_t *raw = handle.release();
    res = vexa_http2_deinit(&raw);
    if (res < 0) {
        MV_LOGE("vexa_http2_deinit failed: -0x%04X\r\n", static_cast<unsigned>(-res));
        return -1;
    }
    return 0;
}

extern "C" int norvasdk_http2_upload_by_path(const kivu_mv_config_t *config, const char *path, char *store_id_out) {
    // The base name becomes the file's name in the cloud.
    const char *file_name = get_file_name_by_path(path);
    if (file_name == nullptr) {
        MV_LOGE("file_name is null return -1\r\n");
        return -1;
    }
    uint32_t size = 0;
    char *content = read_file_content(path, &size, "r");
    if (content == nullptr) {
        MV_LOGE("file_content is null return -1\r\n");
        return -1;
    }
    http2_upload_req_t req;
    // Zeroing leaves handle and store_id NULL, as norvasdk_http2_upload expects.
    memset(&req, 0, sizeof(req));
    req.data = reinterpret_cast<const uint8_t *>(content);
    req.file_name = file_name;
    req.size = size;
    int res = norvasdk_http2_upload(config, &req);
    if (req.store_id != nullptr) {
        size_t n = strlen(req.store_id);
        // Example: a 127-character id needs 128 bytes and is copied; a 128-character one is
        // refused and store_id_out keeps its contents.
        if (n >= NORVASDK_HTTP2_STORE_ID_MAX) {
            // A cut id would name another file or none: report no id at all.
            MV_LOGE("store id of %d characters does not fit, not kept\r\n", static_cast<int>(n));
        } else if (store_id_out != nullptr) {
            memcpy(store_id_out, req.store_id, n + 1);
        }
        // The heap copy is freed here in every case, including when it was not kept.
        free(req.store_id);
    }
    // Freed only after the upload returned, by which time the worker was joined or never started.
    free(content);
    return res;
}
