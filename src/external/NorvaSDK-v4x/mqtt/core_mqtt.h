/* What other device SDK modules (the data-model module) use of an MQTT
 * handle: process handlers, which observe connection events, the periodic
 * process pass and the release of the handle, and a few getters. */
#ifndef CORE_MQTT_H
#define CORE_MQTT_H

#include <stdint.h>

#include "vexa_mqtt_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process data types: the only one is "the MQTT handle is being released". */
#define CORE_MQTTPROC_TYPE_HANDLE_RELEASED 0

typedef struct {
    uint32_t type;
} core_mqtt_process_data_t;

/* Called with (context, event, NULL) for connect, reconnect and disconnect
 * events, with (context, NULL, NULL) at the end of every vexa_mqtt_process
 * pass and with (context, NULL, type 0) when the handle is released. Runs
 * under the handle's process-handler lock: it must not add or remove
 * process handlers. */
typedef void (*core_mqtt_process_handler_fn_t)(void *context, vexa_mqtt_event_t *event,
                                               core_mqtt_process_data_t *data);

/* The {handler, context} pair given to core_mqtt_setopt. */
typedef struct {
    core_mqtt_process_handler_fn_t handler;
    void *context;
} core_mqtt_process_handler_t;

typedef enum {
    CORE_MQTTOPT_APPEND_PROCESS_HANDLER = 0,
    CORE_MQTTOPT_REMOVE_PROCESS_HANDLER = 1,
    CORE_MQTTOPT_MAX
} core_mqtt_option_t;

/* Network statistics, copied out by core_mqtt_get_nwkstats. */
typedef struct {
    uint8_t network_type;        /* credential option at the last connect */
    uint64_t connect_timestamp;  /* ms, start of the last establishment */
    uint32_t connect_time_used;  /* ms it took */
    uint64_t failed_timestamp;   /* ms of the last failed establishment */
    int32_t failed_error_code;   /* its status */
    uint64_t rtt;                /* smoothed PINGREQ round trip, ms */
} core_mqtt_nwkstats_t;

int32_t core_mqtt_setopt(void *handle, core_mqtt_option_t option, core_mqtt_process_handler_t *data);

/* Getters; each tolerates a NULL handle. */
char *core_mqtt_get_product_key(void *handle);
char *core_mqtt_get_device_name(void *handle);
uint16_t core_mqtt_get_port(void *handle);
int32_t core_mqtt_get_nwkstats(void *handle, core_mqtt_nwkstats_t *nwk_stats);

#ifdef __cplusplus
}
#endif

#endif /* CORE_MQTT_H */
