/* Device SDK on its own: a file upload over HTTP/2.
 *
 * Connects to the cloud's HTTP/2 file endpoint (TLS, signed with the device
 * secret), pumps the connection on a second thread, and streams a file from
 * disk through one upload: open, send (the body is pulled from the file in
 * pieces), close. Prints the store id the cloud keeps the file under and
 * the CRC-64 it computed.
 *
 *   device_upload PK DN SECRET HOST PORT CA_FILE FILE
 *
 * Read the file back with  devcloud/cloudctl fetch STORE_ID
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "example_util.h"
#include "posix_port.h"
#include "vexa_http2_api.h"

/* Answers and flow-control windows arrive through this loop; it ends when
 * the connection is closed. */
static void *pump(void *handle)
{
    while (vexa_http2_recv(handle) >= 0) {
    }
    return NULL;
}

/* Supplies the next piece of the body; called on the uploading thread. */
static int32_t read_piece(http2_handle_t *handle, uint8_t *buf, uint32_t len, void *file)
{
    (void)handle;
    return (int32_t)fread(buf, 1, len, file);
}

static int32_t upload(http2_handle_t *h, const char *path, FILE *file, uint32_t size)
{
    http2_stream_t *stream = vexa_http2_fileupload_init(h);
    if (stream == NULL) return -1;
    const char *name = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    uint8_t overwrite = 1;
    vexa_http2_fileupload_setopt(stream, VEXA_H2_UPLOAD_OPT_FILE_NAME, (void *)name);
    vexa_http2_fileupload_setopt(stream, VEXA_H2_UPLOAD_OPT_OVERWRITE, &overwrite);
    vexa_http2_fileupload_setopt(stream, VEXA_H2_UPLOAD_OPT_FILE_SIZE, &size);
    int32_t res = vexa_http2_fileupload_open_stream(stream);
    if (res >= 0) res = vexa_http2_fileupload_send_data2(stream, read_piece, file);
    if (res >= 0) res = vexa_http2_fileupload_close_stream(stream);
    if (res >= 0 && stream->store_id != NULL) {
        printf("uploaded %s (%u bytes)\nstore id: %s\ncrc64: %s\n", name, (unsigned)size, stream->store_id,
               stream->crc64 ? stream->crc64 : "?");
    } else {
        fprintf(stderr, "upload failed: -0x%04X (HTTP status %d)\n", (unsigned)-res, (int)stream->status);
        res = res < 0 ? res : -1;
    }
    vexa_http2_fileupload_deinit(&stream);
    return res;
}

int main(int argc, char **argv)
{
    example_device_t dev;
    if (example_device_args(argc, argv, 1, "FILE", &dev) != 0) return 2;
    const char *path = argv[7];
    struct stat st;
    FILE *file = fopen(path, "rb");
    if (file == NULL || fstat(fileno(file), &st) != 0 || st.st_size > 0x7fffffff) {
        fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }

    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    http2_handle_t *h = vexa_http2_init();
    if (h == NULL) return 1;
    vexa_sysdep_network_cred_t cred = example_tls_cred(dev.ca_pem);
    uint16_t port = dev.port;
    vexa_http2_setopt(h, VEXA_H2_OPT_HOST, (void *)dev.host);
    vexa_http2_setopt(h, VEXA_H2_OPT_PORT, &port);
    vexa_http2_setopt(h, VEXA_H2_OPT_PRODUCT_KEY, (void *)dev.product_key);
    vexa_http2_setopt(h, VEXA_H2_OPT_DEVICE_NAME, (void *)dev.device_name);
    vexa_http2_setopt(h, VEXA_H2_OPT_DEVICE_SECRET, (void *)dev.device_secret);
    vexa_http2_setopt(h, VEXA_H2_OPT_CRED, &cred);

    int32_t res = vexa_http2_connect(h);
    if (res < 0) {
        fprintf(stderr, "vexa_http2_connect failed: -0x%04X\n", (unsigned)-res);
    } else {
        pthread_t pump_thread;
        if (pthread_create(&pump_thread, NULL, pump, h) == 0) {
            res = upload(h, path, file, (uint32_t)st.st_size);
            vexa_http2_disconnect(h); /* ends the pump */
            pthread_join(pump_thread, NULL);
        } else {
            res = -1;
        }
    }
    vexa_http2_deinit(&h);
    fclose(file);
    free(dev.ca_pem);
    return res < 0 ? 1 : 0;
}
