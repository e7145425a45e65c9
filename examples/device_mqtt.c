/* Device SDK on its own: MQTT.
 *
 * Signs in as the device over TLS (example_util.c: options, connect and the
 * two threads that drive the connection), subscribes to one of its own
 * topics, publishes there once a second alternating QoS 0 and QoS 1, and
 * prints what comes back, the PUBACKs and every connection event, so a lost
 * broker shows as "disconnected" and then "reconnected". Runs until SIGINT.
 *
 *   device_mqtt PK DN SECRET HOST PORT CA_FILE
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_util.h"
#include "vexa_mqtt_api.h"

static char g_topic[256];

static void on_message(void *handle, const vexa_mqtt_recv_t *packet, void *userdata);

static void on_event(void *handle, const vexa_mqtt_event_t *event, void *userdata)
{
    (void)userdata;
    switch (event->type) {
        case VEXA_MQTTEVT_CONNECT: printf("connected\n"); break;
        case VEXA_MQTTEVT_RECONNECT:
            /* A new session starts without subscriptions: subscribe again. */
            printf("reconnected, subscribe again: %d\n", (int)vexa_mqtt_sub(handle, g_topic, on_message, 1, NULL));
            break;
        case VEXA_MQTTEVT_DISCONNECT:
            printf("disconnected (%s)\n", event->reason == VEXA_MQTT_DISCONNECT_HEARTBEAT ? "heartbeat" : "network");
            break;
    }
    fflush(stdout);
}

/* Packets that no topic handler took: acknowledgements, and messages the
 * cloud sends to the device without a subscription. */
static void on_packet(void *handle, const vexa_mqtt_recv_t *packet, void *userdata)
{
    (void)handle;
    (void)userdata;
    if (packet->type == VEXA_MQTTRECV_PUBACK) {
        printf("puback packet id %u\n", (unsigned)packet->data.pub_ack.packet_id);
    } else if (packet->type == VEXA_MQTTRECV_SUBACK) {
        printf("suback packet id %u, granted qos %u\n", (unsigned)packet->data.sub_ack.packet_id,
               (unsigned)packet->data.sub_ack.max_qos);
    } else if (packet->type == VEXA_MQTTRECV_PUBLISH) {
        printf("received on %.*s: %.*s\n", (int)packet->data.pub.topic_len, packet->data.pub.topic,
               (int)packet->data.pub.payload_len, (const char *)packet->data.pub.payload);
    }
    fflush(stdout);
}

/* The handler of the subscribed topic; topic and payload are not terminated. */
static void on_message(void *handle, const vexa_mqtt_recv_t *packet, void *userdata)
{
    (void)handle;
    (void)userdata;
    printf("received qos %u on %.*s: %.*s\n", (unsigned)packet->data.pub.qos, (int)packet->data.pub.topic_len,
           packet->data.pub.topic, (int)packet->data.pub.payload_len, (const char *)packet->data.pub.payload);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    example_device_t dev;
    if (example_device_args(argc, argv, 0, NULL, &dev) != 0) return 2;
    example_block_signals();
    void *mqtt = example_mqtt_start(&dev, on_event, on_packet);
    if (mqtt == NULL) return 1;

    /* Devices may use the topics under "/<pk>/<dn>/user/". */
    char *topic = g_topic;
    snprintf(g_topic, sizeof g_topic, "/%s/%s/user/update", dev.product_key, dev.device_name);
    int32_t res = vexa_mqtt_sub(mqtt, topic, on_message, 1, NULL);
    printf("subscribe %s: %" PRId32 "\n", topic, res);

    for (unsigned n = 1; example_wait_signal(1) == 0; n++) {
        char payload[64];
        uint8_t qos = (uint8_t)(n % 2 == 0);
        int len = snprintf(payload, sizeof payload, "{\"n\":%u}", n);
        /* QoS 0 returns 0; QoS 1 returns the packet id (the PUBACK follows). */
        res = vexa_mqtt_pub(mqtt, topic, (uint8_t *)payload, (uint32_t)len, qos);
        if (res >= 0)
            printf("publish qos %u %s: %" PRId32 "\n", (unsigned)qos, payload, res);
        else
            printf("publish qos %u %s failed: -0x%04X\n", (unsigned)qos, payload, (unsigned)-res);
        fflush(stdout);
    }
    example_mqtt_stop(&mqtt);
    free(dev.ca_pem);
    printf("stopped\n");
    return 0;
}
