/* Device SDK on its own: the thing model.
 *
 * On top of the MQTT connection (example_util.c) a data-model handle posts a
 * property and an event as thing-model messages, and answers the cloud's
 * synchronous service calls: any service is answered with code 200 and data
 * that echoes its parameters. Runs until SIGINT.
 *
 *   device_thing_model PK DN SECRET HOST PORT CA_FILE
 *
 * Call a service from the operator's side with
 *   devcloud/cloudctl invoke PK DN Echo '{"text":"hi"}'
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_util.h"
#include "vexa_dm_api.h"

/* Runs on the MQTT receive thread. Texts in `recv` point into the received
 * message and are not terminated: print them with their lengths. */
static void on_thing_message(void *dm, const vexa_dm_recv_t *recv, void *userdata)
{
    (void)userdata;
    if (recv->type == VEXA_DMRECV_GENERIC_REPLY) {
        const vexa_dm_recv_generic_reply_t *r = &recv->data.generic_reply;
        printf("reply to message %" PRIu32 ": code %" PRIu32 "\n", r->msg_id, r->code);
    } else if (recv->type == VEXA_DMRECV_PROPERTY_SET) {
        const vexa_dm_recv_property_set_t *r = &recv->data.property_set;
        printf("property set: %.*s\n", (int)r->params_len, r->params);
    } else if (recv->type == VEXA_DMRECV_SYNC_SERVICE_INVOKE) {
        const vexa_dm_recv_sync_service_invoke_t *call = &recv->data.sync_service_invoke;
        printf("service %s called (rrpc id %s): %.*s\n", call->service_id, call->rrpc_id, (int)call->params_len,
               call->params);
        /* The reply data is inserted verbatim, so it must be JSON. */
        char *data = malloc(call->params_len + 16);
        if (data == NULL) return;
        snprintf(data, call->params_len + 16, "{\"echo\":%.*s}", (int)call->params_len, call->params);
        vexa_dm_msg_t reply;
        memset(&reply, 0, sizeof reply);
        reply.type = VEXA_DMMSG_SYNC_SERVICE_REPLY;
        reply.data.sync_service_reply.msg_id = call->msg_id;
        reply.data.sync_service_reply.rrpc_id = call->rrpc_id;
        reply.data.sync_service_reply.service_id = call->service_id;
        reply.data.sync_service_reply.code = 200;
        reply.data.sync_service_reply.data = data;
        printf("replied %s: %" PRId32 "\n", data, vexa_dm_send(dm, &reply));
        free(data);
    }
    fflush(stdout);
}

int main(int argc, char **argv)
{
    example_device_t dev;
    if (example_device_args(argc, argv, 0, NULL, &dev) != 0) return 2;
    example_block_signals();
    void *mqtt = example_mqtt_start(&dev, NULL, NULL);
    if (mqtt == NULL) return 1;

    /* The data-model handle registers its topics on the MQTT handle; it does
     * not own it and must be released first. */
    void *dm = vexa_dm_init();
    if (dm == NULL) {
        example_mqtt_stop(&mqtt);
        return 1;
    }
    vexa_dm_setopt(dm, VEXA_DMOPT_MQTT_HANDLE, mqtt);
    vexa_dm_setopt(dm, VEXA_DMOPT_RECV_HANDLER, (void *)on_thing_message);

    /* Parameters are inserted verbatim and must already be JSON. */
    vexa_dm_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.type = VEXA_DMMSG_PROPERTY_POST;
    msg.data.property_post.params = "{\"LightSwitch\":1,\"Brightness\":80}";
    printf("property post: message id %" PRId32 "\n", vexa_dm_send(dm, &msg));

    memset(&msg, 0, sizeof msg);
    msg.type = VEXA_DMMSG_EVENT_POST;
    msg.data.event_post.event_id = "DoorOpened";
    msg.data.event_post.params = "{\"Door\":\"front\",\"ByFace\":1}";
    printf("event post: message id %" PRId32 "\n", vexa_dm_send(dm, &msg));
    fflush(stdout);

    example_wait_signal(0);
    vexa_dm_deinit(&dm);
    example_mqtt_stop(&mqtt);
    free(dev.ca_pem);
    printf("stopped\n");
    return 0;
}
