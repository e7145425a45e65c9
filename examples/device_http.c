/* Device SDK on its own: the HTTP device client.
 *
 * Authenticates the device over HTTPS (the SDK signs its identity with the
 * device secret and keeps the token of the answer), then posts one payload
 * to a topic with that token and prints the cloud's answer: status, headers
 * and the JSON body.
 *
 *   device_http PK DN SECRET HOST PORT CA_FILE [PAYLOAD]
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_util.h"
#include "posix_port.h"
#include "vexa_http_api.h"

static void on_answer(void *handle, const vexa_http_recv_t *packet, void *userdata)
{
    (void)handle;
    (void)userdata;
    if (packet->type == VEXA_HTTPRECV_STATUS_CODE) {
        printf("status %" PRIu32 "\n", packet->data.status_code.code);
    } else if (packet->type == VEXA_HTTPRECV_HEADER) {
        printf("header %s: %s\n", packet->data.header.key, packet->data.header.value);
    } else {
        /* The whole body in one piece; it is not terminated. */
        printf("body %.*s\n", (int)packet->data.body.len, (const char *)packet->data.body.buffer);
    }
}

/* Raised when the cloud answers that the token expired: authenticate again. */
static void on_event(void *handle, const vexa_http_event_t *event, void *userdata)
{
    (void)handle;
    (void)userdata;
    if (event->type == VEXA_HTTPEVT_TOKEN_INVALID) printf("token no longer valid\n");
}

int main(int argc, char **argv)
{
    example_device_t dev;
    if (example_device_args(argc, argv, 0, "[PAYLOAD]", &dev) != 0) return 2;
    const char *payload = argc > 7 ? argv[7] : "{\"params\":{\"Temperature\":21.5}}";

    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    void *http = vexa_http_init();
    if (http == NULL) return 1;
    vexa_sysdep_network_cred_t cred = example_tls_cred(dev.ca_pem);
    uint16_t port = dev.port;
    vexa_http_setopt(http, VEXA_HTTPOPT_HOST, (void *)dev.host);
    vexa_http_setopt(http, VEXA_HTTPOPT_PORT, &port);
    vexa_http_setopt(http, VEXA_HTTPOPT_NETWORK_CRED, &cred);
    vexa_http_setopt(http, VEXA_HTTPOPT_PRODUCT_KEY, (void *)dev.product_key);
    vexa_http_setopt(http, VEXA_HTTPOPT_DEVICE_NAME, (void *)dev.device_name);
    vexa_http_setopt(http, VEXA_HTTPOPT_DEVICE_SECRET, (void *)dev.device_secret);
    vexa_http_setopt(http, VEXA_HTTPOPT_RECV_HANDLER, (void *)on_answer);
    vexa_http_setopt(http, VEXA_HTTPOPT_EVENT_HANDLER, (void *)on_event);

    int32_t res = vexa_http_auth(http);
    printf("auth: %s\n", res == 0 ? "ok, token received" : "failed");
    if (res == 0) {
        char topic[256];
        snprintf(topic, sizeof topic, "/sys/%s/%s/thing/event/property/post", dev.product_key, dev.device_name);
        res = vexa_http_send(http, topic, (const uint8_t *)payload, (uint32_t)strlen(payload));
        printf("post to %s: %s\n", topic, res == 0 ? "sent" : "failed");
        if (res == 0) res = vexa_http_recv(http);
    }
    if (res < 0) fprintf(stderr, "device_http: -0x%04X\n", (unsigned)-res);
    vexa_http_deinit(&http);
    free(dev.ca_pem);
    return res < 0 ? 1 : 0;
}
