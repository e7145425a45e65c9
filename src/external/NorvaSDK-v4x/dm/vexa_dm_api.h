/** @file
 * Thing data model over MQTT: property posts, events, service replies and
 * raw data go out as publishes on the platform's topic scheme; incoming
 * thing-model messages reach one application handler as typed records.
 *
 * The module sits on an MQTT handle it does not own: attaching registers ten
 * receive topics on that handle's topic table (no SUBSCRIBE is sent) and a
 * release notification. Every operation returns 0 (or a message id where
 * stated) on success, a negative code from vexa_state.h on failure. */
#ifndef VEXA_DM_API_H
#define VEXA_DM_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Options of vexa_dm_setopt. */
typedef enum {
    VEXA_DMOPT_MQTT_HANDLE = 0,  /**< data: the MQTT handle itself */
    VEXA_DMOPT_RECV_HANDLER = 1, /**< data: the vexa_dm_recv_handler_t itself */
    VEXA_DMOPT_USERDATA = 2,     /**< data: any pointer, handed back to the handler */
    VEXA_DMOPT_POST_REPLY = 3,   /**< data: uint8_t*; 1 (default) ask for replies to requests, 0 not */
    VEXA_DMOPT_MAX
} vexa_dm_option_t;

/** Message types of vexa_dm_send. */
typedef enum {
    VEXA_DMMSG_PROPERTY_POST = 0,
    VEXA_DMMSG_EVENT_POST = 1,
    VEXA_DMMSG_PROPERTY_SET_REPLY = 2,
    VEXA_DMMSG_ASYNC_SERVICE_REPLY = 3,
    VEXA_DMMSG_SYNC_SERVICE_REPLY = 4,
    VEXA_DMMSG_RAW_DATA = 5,
    VEXA_DMMSG_RAW_SERVICE_REPLY = 6,
    VEXA_DMMSG_GET_DESIRED = 7,
    VEXA_DMMSG_DELETE_DESIRED = 8,
    VEXA_DMMSG_PROPERTY_BATCH_POST = 9,
    VEXA_DMMSG_MAX
} vexa_dm_msg_type_t;

/** Parameters and data are inserted verbatim and must already be JSON. */
typedef struct {
    char *params;  /**< JSON object of property values */
} vexa_dm_msg_property_post_t;

/** Event post: the event identifier and its JSON parameters. */
typedef struct {
    char *event_id;  /**< identifier of the event in the thing model */
    char *params;  /**< JSON object of the event's output values */
} vexa_dm_msg_event_post_t;

/** Reply to a property set from the cloud. */
typedef struct {
    uint64_t msg_id;  /**< id of the request being answered */
    uint32_t code;  /**< result code (200 = success) */
    char *data;  /**< JSON data of the reply */
} vexa_dm_msg_property_set_reply_t;

/** Reply to an asynchronous service call. */
typedef struct {
    uint64_t msg_id;  /**< id of the call being answered */
    char *service_id;  /**< identifier of the service */
    uint32_t code;  /**< result code (200 = success) */
    char *data;  /**< JSON output of the service */
} vexa_dm_msg_async_service_reply_t;

/** Reply to a synchronous service call (sent on its RRPC topic). */
typedef struct {
    uint64_t msg_id;  /**< id of the call being answered */
    char *rrpc_id;  /**< RRPC id of the call */
    char *service_id;  /**< identifier of the service */
    uint32_t code;  /**< result code (200 = success) */
    char *data;  /**< JSON output of the service */
} vexa_dm_msg_sync_service_reply_t;

/** Raw bytes for the device's up-raw topic. */
typedef struct {
    uint8_t *data;  /**< the bytes */
    uint32_t data_len;  /**< their count */
} vexa_dm_msg_raw_data_t;

/** Raw reply to a raw synchronous service call. */
typedef struct {
    char *rrpc_id;  /**< RRPC id of the call */
    uint8_t *data;  /**< the bytes */
    uint32_t data_len;  /**< their count */
} vexa_dm_msg_raw_service_reply_t;

/** Request for desired property values. */
typedef struct {
    char *params;  /**< JSON array of property names */
} vexa_dm_msg_get_desired_t;

/** Request to delete desired property values. */
typedef struct {
    char *params;  /**< JSON object of the properties (with versions) to delete */
} vexa_dm_msg_delete_desired_t;

/** Batch property post. */
typedef struct {
    char *params;  /**< JSON of the batch */
} vexa_dm_msg_property_batch_post_t;

/** A message to send. A null product key or device name stands for the one
 * of the MQTT handle. */
typedef struct {
    char *product_key;  /**< product key, or null for the MQTT handle's */
    char *device_name;  /**< device name, or null for the MQTT handle's */
    vexa_dm_msg_type_t type;  /**< which member of data is filled */
    union {
        vexa_dm_msg_property_post_t property_post;
        vexa_dm_msg_event_post_t event_post;
        vexa_dm_msg_property_set_reply_t property_set_reply;
        vexa_dm_msg_async_service_reply_t async_service_reply;
        vexa_dm_msg_sync_service_reply_t sync_service_reply;
        vexa_dm_msg_raw_data_t raw_data;
        vexa_dm_msg_raw_service_reply_t raw_service_reply;
        vexa_dm_msg_get_desired_t get_desired;
        vexa_dm_msg_delete_desired_t delete_desired;
        vexa_dm_msg_property_batch_post_t property_batch_post;
    } data;  /**< the message, by type */
} vexa_dm_msg_t;

/** Types of received records. */
typedef enum {
    VEXA_DMRECV_GENERIC_REPLY = 0,
    VEXA_DMRECV_PROPERTY_SET = 1,
    VEXA_DMRECV_ASYNC_SERVICE_INVOKE = 2,
    VEXA_DMRECV_SYNC_SERVICE_INVOKE = 3,
    VEXA_DMRECV_RAW_DATA_REPLY = 4,
    VEXA_DMRECV_RAW_DATA = 5,
    VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE = 6,
    VEXA_DMRECV_MAX
} vexa_dm_recv_type_t;

/** Texts (data, params, message) point into the received payload and are not
 * NUL-terminated: use their lengths. Strings (service_id, rrpc_id) are
 * NUL-terminated copies. */
typedef struct {
    uint32_t msg_id;  /**< id of the request answered */
    uint32_t code;  /**< result code of the reply */
    char *data;  /**< data of the reply */
    uint32_t data_len;  /**< its length */
    char *message;        /**< null when the reply has none */
    uint32_t message_len;  /**< its length */
} vexa_dm_recv_generic_reply_t;

/** Property set from the cloud. */
typedef struct {
    uint64_t msg_id;  /**< id to answer with */
    char *params;  /**< JSON of the values */
    uint32_t params_len;  /**< its length */
} vexa_dm_recv_property_set_t;

/** Asynchronous service call from the cloud. */
typedef struct {
    uint64_t msg_id;  /**< id to answer with */
    char *service_id;  /**< identifier of the service */
    char *params;  /**< JSON input of the service */
    uint32_t params_len;  /**< its length */
} vexa_dm_recv_async_service_invoke_t;

/** Synchronous service call from the cloud; answer with VEXA_DMMSG_SYNC_SERVICE_REPLY and the same rrpc_id. */
typedef struct {
    uint64_t msg_id;  /**< id to answer with */
    char *rrpc_id;  /**< RRPC id to answer with */
    char *service_id;  /**< identifier of the service */
    char *params;  /**< JSON input of the service */
    uint32_t params_len;  /**< its length */
} vexa_dm_recv_sync_service_invoke_t;

/** Raw bytes from the cloud. */
typedef struct {
    uint8_t *data;  /**< the bytes */
    uint32_t data_len;  /**< their count */
} vexa_dm_recv_raw_data_t;

/** Raw synchronous service call from the cloud. */
typedef struct {
    char *rrpc_id;  /**< RRPC id to answer with */
    uint8_t *data;  /**< the bytes */
    uint32_t data_len;  /**< their count */
} vexa_dm_recv_raw_service_invoke_t;

/** A received message; everything in it is valid only during the handler call. */
typedef struct {
    char *product_key;  /**< product key the message was addressed to */
    char *device_name;  /**< device name the message was addressed to */
    vexa_dm_recv_type_t type;  /**< which member of data is filled */
    union {
        vexa_dm_recv_generic_reply_t generic_reply;
        vexa_dm_recv_property_set_t property_set;
        vexa_dm_recv_async_service_invoke_t async_service_invoke;
        vexa_dm_recv_sync_service_invoke_t sync_service_invoke;
        vexa_dm_recv_raw_data_t raw_data;          /**< RAW_DATA and RAW_DATA_REPLY */
        vexa_dm_recv_raw_service_invoke_t raw_service_invoke;
    } data;  /**< the message, by type */
} vexa_dm_recv_t;

/** Runs on the thread that drives vexa_mqtt_recv. */
typedef void (*vexa_dm_recv_handler_t)(void *dm_handle, const vexa_dm_recv_t *recv, void *userdata);

/** NULL when no platform port is installed or memory is short.
 * @return the handle, or NULL
 */
void *vexa_dm_init(void);
/**
 * @param dm_handle the handle from vexa_dm_init
 * @param option which option
 * @param data the value, as the option says
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_dm_setopt(void *dm_handle, vexa_dm_option_t option, void *data);  /**< Sets one option (vexa_dm_option_t; the type of data is given there). Returns 0 or a negative status. */
/** Requests (property post, event post, desired get/delete, batch post)
 * return their message id (>= 0); replies and raw data return 0.
 * @param dm_handle the handle from vexa_dm_init
 * @param msg the message
 * @return the message id, 0, or a negative status
 */
int32_t vexa_dm_send(void *dm_handle, const vexa_dm_msg_t *msg);
/** Removes the module's topics and notification from the MQTT handle (if it
 * still exists), releases the handle and clears the caller's variable.
 * @param dm_handle address of the caller's handle variable
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_dm_deinit(void **dm_handle);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_DM_API_H */
