/** @file
 * Device MQTT client: MQTT 3.1.1 (default) and MQTT 5 over the platform
 * port's TCP or TLS connection. The client starts no thread: the application
 * calls vexa_mqtt_recv in a loop on one thread and vexa_mqtt_process
 * periodically on another; publishing may happen from any thread.
 *
 * Every operation returns a signed 32-bit status: 0 (or a positive packet
 * identifier where stated) on success, a negative code from vexa_state.h on
 * failure.
 *
 * Bounds. Each call returns within its own bound below whatever other
 * threads do with the handle (a reconnect, a stalled peer, a blocked
 * receive): no call holds a lock of the handle across a network wait, and
 * handlers run with no lock held, so a handler may call any function of its
 * handle except vexa_mqtt_deinit. Bounds use the options SEND_TIMEOUT_MS,
 * RECV_TIMEOUT_MS, CONNECT_TIMEOUT_MS and DEINIT_TIMEOUT_MS, plus the time
 * the called handlers take. */
#ifndef VEXA_MQTT_API_H
#define VEXA_MQTT_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Option numbers of vexa_mqtt_setopt. `data` always points at the value:
 * a char* for string options (the string is copied), a pointer to an integer
 * of the stated width, or the pointer to the record. For RECV_HANDLER,
 * EVENT_HANDLER and USERDATA `data` is the function / user pointer itself. */
typedef enum {
    VEXA_MQTTOPT_HOST = 0,                 /**< char*, required */
    VEXA_MQTTOPT_PORT = 1,                 /**< uint16_t*, required */
    VEXA_MQTTOPT_PRODUCT_KEY = 2,          /**< char*, required */
    VEXA_MQTTOPT_DEVICE_NAME = 3,          /**< char*, required */
    VEXA_MQTTOPT_DEVICE_SECRET = 4,        /**< char*, required */
    VEXA_MQTTOPT_EXTEND_CLIENTID = 5,      /**< char*, default none */
    VEXA_MQTTOPT_SECURITY_MODE = 6,        /**< char*, default none */
    VEXA_MQTTOPT_USERNAME = 7,             /**< char*, default: made at connect from the device credentials */
    VEXA_MQTTOPT_PASSWORD = 8,             /**< char*, default: made at connect from the device credentials */
    VEXA_MQTTOPT_CLIENTID = 9,             /**< char*, default: made at connect from the device credentials */
    VEXA_MQTTOPT_KEEPALIVE_SEC = 10,       /**< uint16_t*, default 1200 */
    VEXA_MQTTOPT_CLEAN_SESSION = 11,       /**< uint8_t*, 0 or 1, default 1 */
    VEXA_MQTTOPT_NETWORK_CRED = 12,        /**< vexa_sysdep_network_cred_t* (copied), default none: plain TCP */
    VEXA_MQTTOPT_CONNECT_TIMEOUT_MS = 13,  /**< uint32_t*, default 10000 */
    VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS = 14, /**< uint32_t*, default 25000 */
    VEXA_MQTTOPT_HEARTBEAT_MAX_LOST = 15,  /**< uint8_t*, default 2 */
    VEXA_MQTTOPT_RECONNECT_ENABLED = 16,   /**< uint8_t*, 0 or 1, default 1 */
    VEXA_MQTTOPT_RECONNECT_INTERVAL_MS = 17, /**< uint32_t*, default 2000 */
    VEXA_MQTTOPT_SEND_TIMEOUT_MS = 18,     /**< uint32_t*, default 5000 */
    VEXA_MQTTOPT_RECV_TIMEOUT_MS = 19,     /**< uint32_t*, default 5000 */
    VEXA_MQTTOPT_REPUB_TIMEOUT_MS = 20,    /**< uint32_t*, default 3000 */
    VEXA_MQTTOPT_DEINIT_TIMEOUT_MS = 21,   /**< uint32_t*, default 2000 */
    VEXA_MQTTOPT_RECV_HANDLER = 22,        /**< vexa_mqtt_recv_handler_t, default none */
    VEXA_MQTTOPT_EVENT_HANDLER = 23,       /**< vexa_mqtt_event_handler_t, default none */
    VEXA_MQTTOPT_APPEND_TOPIC_MAP = 24,    /**< vexa_mqtt_topic_map_t* */
    VEXA_MQTTOPT_REMOVE_TOPIC_MAP = 25,    /**< vexa_mqtt_topic_map_t* */
    VEXA_MQTTOPT_APPEND_REQUESTID = 26,    /**< uint8_t*, default 0 */
    VEXA_MQTTOPT_USERDATA = 27,            /**< void*, default NULL */
    VEXA_MQTTOPT_VERSION = 28,             /**< uint8_t*: 0 MQTT 3.1.1, 1 MQTT 5, default 0 */
    VEXA_MQTTOPT_SHORT_CLIENTID = 29,      /**< uint8_t*, default 0 */
    VEXA_MQTTOPT_FLOW_CONTROL_ENABLED = 30, /**< uint8_t*, default 0 */
    VEXA_MQTTOPT_MAX
} vexa_mqtt_option_t;

/** Values of VEXA_MQTTOPT_VERSION. */
#define VEXA_MQTT_VERSION_3_1 0  /**< MQTT 3.1.1 (the default) */
#define VEXA_MQTT_VERSION_5_0 1  /**< MQTT 5 */

/** Number of user-property slots in every property record. */
#define VEXA_MQTT_USER_PROPERTY_MAX 20

/** Length-prefixed bytes (not NUL-terminated). */
typedef struct {
    uint16_t len;  /**< number of bytes */
    uint8_t *value;  /**< the bytes */
} vexa_mqtt_len_value_t;

/** An MQTT 5 user property. Outgoing keys and values are at most 128 bytes. */
typedef struct {
    vexa_mqtt_len_value_t key;  /**< property name */
    vexa_mqtt_len_value_t value;  /**< property value */
} vexa_mqtt_user_property_t;

/** MQTT 5 property sets handed in by the application. A NULL slot of a
 * user_property array is skipped; slots need not be contiguous. */
typedef struct {
    uint16_t topic_alias_max;  /**< topic aliases the client accepts from the server (0 = none) */
    vexa_mqtt_user_property_t *user_property[VEXA_MQTT_USER_PROPERTY_MAX];  /**< user properties of the CONNECT */
} vexa_mqtt_conn_property_t;

/** Publish properties; also handed out with received PUBLISH packets (then
 * only message_expiry_interval, topic_alias and user_property are filled).
 * When publishing only response_topic, correlation_data and user_property
 * are used (a client never sends a subscription identifier in a PUBLISH). */
typedef struct {
    uint32_t message_expiry_interval;  /**< seconds the message stays valid (received PUBLISH only) */
    uint16_t topic_alias;  /**< topic alias of a received PUBLISH */
    vexa_mqtt_len_value_t response_topic;  /**< topic for a response */
    vexa_mqtt_len_value_t correlation_data;  /**< bytes that tie a response to its request */
    uint32_t subscription_identifier;  /**< subscription identifier (0 = none) */
    vexa_mqtt_user_property_t *user_property[VEXA_MQTT_USER_PROPERTY_MAX];  /**< user properties */
} vexa_mqtt_pub_property_t;

/** Properties of an MQTT 5 SUBSCRIBE (also used for UNSUBSCRIBE). */
typedef struct {
    vexa_mqtt_user_property_t *user_property[VEXA_MQTT_USER_PROPERTY_MAX];  /**< user properties */
} vexa_mqtt_sub_property_t;

/** Properties of an MQTT 5 UNSUBSCRIBE. */
typedef vexa_mqtt_sub_property_t vexa_mqtt_unsub_property_t;

/** Properties of an MQTT 5 DISCONNECT sent by the client. */
typedef struct {
    vexa_mqtt_len_value_t *reason_string;  /**< human-readable reason, or null */
    vexa_mqtt_user_property_t *user_property[VEXA_MQTT_USER_PROPERTY_MAX];  /**< user properties */
} vexa_mqtt_disconnect_property_t;

/** Properties of an MQTT 5 CONNACK, valid only during the handler call. */
typedef struct {
    uint8_t max_qos;  /**< highest QoS the server accepts */
    uint16_t topic_alias_max;  /**< topic aliases the server accepts from the client */
    char *assigned_clientid;  /**< client identifier the server assigned, or null */
    uint32_t max_packet_size;  /**< largest packet the server accepts (0 = no limit given) */
    uint16_t receive_maximum;  /**< QoS 1 publishes the server takes in flight */
    uint8_t wildcard_subscription_available;  /**< 1 when wildcard subscriptions are supported */
    uint8_t subscription_identifier_available;  /**< 1 when subscription identifiers are supported */
    uint8_t shared_subscription_available;  /**< 1 when shared subscriptions are supported */
    vexa_mqtt_user_property_t *user_property[VEXA_MQTT_USER_PROPERTY_MAX];  /**< user properties */
} vexa_mqtt_connack_property_t;

/** Types of received packets handed to a receive handler. */
typedef enum {
    VEXA_MQTTRECV_PUBLISH = 0,
    VEXA_MQTTRECV_PINGRESP = 1,
    VEXA_MQTTRECV_SUBACK = 2,
    VEXA_MQTTRECV_UNSUBACK = 3,
    VEXA_MQTTRECV_PUBACK = 4,
    VEXA_MQTTRECV_CONNACK = 5,
    VEXA_MQTTRECV_DISCONNECT = 6
} vexa_mqtt_recv_type_t;

/** A received packet. Every pointer in it is valid only during the handler
 * call; topic and payload are not NUL-terminated. */
typedef struct {
    vexa_mqtt_recv_type_t type;  /**< which member of data is filled */
    union {
        struct {
            uint8_t qos;
            char *topic;
            uint16_t topic_len;
            uint8_t *payload;
            uint32_t payload_len;
            vexa_mqtt_pub_property_t *pub_prop; /**< MQTT 5 only, else NULL */
        } pub;
        struct {
            int32_t res;      /**< 0, STATE_MQTT_SUBACK_FAILURE or STATE_MQTT_SUBACK_INVALID */
            uint8_t max_qos;  /**< granted QoS */
            uint16_t packet_id;
        } sub_ack;
        struct {
            uint16_t packet_id;
        } unsub_ack;
        /* The outcome of a QoS 1 publish, once per packet identifier: res 0
         * when the server took it; STATE_MQTT_PUBACK_FAILURE when its PUBACK
         * carries a reason code of 0x80 or above (MQTT 5); or, for a message
         * still queued when a new connection's limits rule it out,
         * STATE_MQTT_PACKET_TOO_LARGE (reason_code 0x95) or
         * STATE_MQTT_QOS_UNSUPPORTED (0x9B), and the message is dropped. */
        struct {
            uint16_t packet_id;
            uint8_t reason_code;
            int32_t res;
        } pub_ack;
        struct {
            uint8_t reason_code;
            vexa_mqtt_connack_property_t property;
        } connack;
        struct {
            uint8_t reason_code;
        } server_disconnect;
    } data;  /**< the packet, by type */
} vexa_mqtt_recv_t;

/** Receives packets of a subscription or topic mapping, and (as the handle\'s receive handler) CONNACK, acknowledgements and server DISCONNECT. Runs outside the handle\'s locks. */
typedef void (*vexa_mqtt_recv_handler_t)(void *handle, const vexa_mqtt_recv_t *packet,
                                         void *userdata);

/** Kinds of connection events. */
typedef enum {
    VEXA_MQTTEVT_CONNECT = 0,    /**< first successful connect of the handle */
    VEXA_MQTTEVT_RECONNECT = 1,  /**< any later successful connect */
    VEXA_MQTTEVT_DISCONNECT = 2  /**< connection lost (reported once per loss) */
} vexa_mqtt_event_type_t;

/** Why the connection was lost. */
typedef enum {
    VEXA_MQTT_DISCONNECT_NETWORK = 0,  /**< the network failed or the server closed the connection */
    VEXA_MQTT_DISCONNECT_HEARTBEAT = 1  /**< heartbeats went unanswered */
} vexa_mqtt_disconnect_reason_t;

/** A connection event. */
typedef struct {
    vexa_mqtt_event_type_t type;  /**< what happened */
    vexa_mqtt_disconnect_reason_t reason; /**< disconnect only, 0 otherwise */
} vexa_mqtt_event_t;

/** Receives connection events (option EVENT_HANDLER); runs outside the handle's locks. */
typedef void (*vexa_mqtt_event_handler_t)(void *handle, const vexa_mqtt_event_t *event,
                                          void *userdata);

/** Local topic -> handler mapping (options 24 and 25); no packet is sent.
 * Handlers run on the thread of vexa_mqtt_recv, outside the handle's locks.
 * Removing a mapping (25) returns once no other thread runs a topic handler
 * of this handle, so the caller may then free the handler's userdata; it
 * gives -0x0312 if one is still running after the release time-out (option
 * DEINIT_TIMEOUT_MS). From inside a handler it returns at once. */
typedef struct {
    char *topic;  /**< topic filter */
    vexa_mqtt_recv_handler_t handler;  /**< handler of messages on it */
    void *userdata;  /**< handed back to the handler */
} vexa_mqtt_topic_map_t;

/* Lifecycle. vexa_mqtt_init returns NULL when no platform port is installed
 * or memory is short. vexa_mqtt_deinit takes the address of the handle
 * variable, waits up to the release time-out for running calls to leave and
 * clears the variable. */
/** A new handle with the defaults, or NULL (also when a mutex cannot be made).
 * @return the handle, or NULL
 */
void *vexa_mqtt_init(void);
/** Sets one option (vexa_mqtt_option_t; the type of data is given there). Returns 0 or a negative status.
 * Returns at once; removing a topic map (25) may wait up to DEINIT_TIMEOUT_MS for a running handler.
 * @param handle the handle from vexa_mqtt_init
 * @param option which option
 * @param data the value, as the option says
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_setopt(void *handle, vexa_mqtt_option_t option, void *data);
/** Releases the handle and clears the caller's variable. Returns 0 or a negative status (STATE_MQTT_DEINIT_TIMEOUT when calls did not leave in time).
 * Within DEINIT_TIMEOUT_MS: a receive blocked in its wait is woken. After a
 * time-out the handle refuses calls (STATE_HANDLE_RELEASING) and a later
 * vexa_mqtt_deinit tries again.
 * @param handle address of the caller's handle variable, cleared on success
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_deinit(void **handle);

/* Connection. */
/** Connects (TCP or TLS, then CONNECT / CONNACK) with the options set. Returns 0 or a negative status.
 * Within CONNECT_TIMEOUT_MS (look-up and handshake) + SEND_TIMEOUT_MS (CONNECT)
 * + 6 x RECV_TIMEOUT_MS (CONNACK, if it trickles in). The connection is built aside: other calls
 * meanwhile see the handle not connected.
 * @param handle the handle from vexa_mqtt_init
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_connect(void *handle);
/** As vexa_mqtt_connect, with MQTT 5 CONNECT properties (may be null).
 * @param handle the handle from vexa_mqtt_init
 * @param conn_property CONNECT properties, or null
 * @return 0 or a negative status; STATE_MQTT_NOT_VERSION_5 on an MQTT 3.1.1 handle
 */
int32_t vexa_mqtt_connect_with_prop(void *handle, vexa_mqtt_conn_property_t *conn_property);
/** Sends DISCONNECT and closes the connection. Returns 0 or a negative status.
 * Within SEND_TIMEOUT_MS; a receive blocked on the connection lets go of it
 * within 50 ms.
 * @param handle the handle from vexa_mqtt_init
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_disconnect(void *handle);
/** As vexa_mqtt_disconnect, with an MQTT 5 reason code and properties (may be null).
 * @param handle the handle from vexa_mqtt_init
 * @param reason_code the DISCONNECT reason code
 * @param disconnect_property DISCONNECT properties, or null
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_disconnect_with_prop(void *handle, uint8_t reason_code,
                                       vexa_mqtt_disconnect_property_t *disconnect_property);

/** Publishes payload on topic with QoS 0 or 1. Returns 0 for QoS 0, the packet identifier for QoS 1 (whose
 * outcome follows as a VEXA_MQTTRECV_PUBACK record). Refused before anything
 * is queued: STATE_MQTT_PACKET_TOO_LARGE beyond the client's limit or the
 * server's Maximum Packet Size, STATE_MQTT_QOS_UNSUPPORTED for QoS 1 when the
 * server's Maximum QoS is 0, and under MQTT 5 STATE_MQTT_FLOW_QUOTA_EXHAUSTED
 * while the QoS 1 messages awaiting PUBACK reach the server's Receive Maximum
 * (or 10 with FLOW_CONTROL_ENABLED). STATE_SYS_NETWORK_SEND_TIMEOUT or a
 * network status when the send did not complete; a packet that went out in
 * part also releases the connection. A publish that returns a failure is
 * never sent later. A queued QoS 1 message is resent, with DUP set, after a
 * reconnect and, under MQTT 3.1.1, once every REPUB_TIMEOUT_MS while its
 * PUBACK is missing. Within SEND_TIMEOUT_MS in all, waiting for other
 * senders included.
 * @param handle the handle from vexa_mqtt_init
 * @param topic the topic name
 * @param payload the message bytes
 * @param payload_len their count
 * @param qos 0 or 1
 * @return 0 (QoS 0), the packet id (QoS 1) or a negative status
 */
int32_t vexa_mqtt_pub(void *handle, char *topic, uint8_t *payload, uint32_t payload_len,
                      uint8_t qos);
/** As vexa_mqtt_pub, with MQTT 5 publish properties (may be null).
 * @param handle the handle from vexa_mqtt_init
 * @param topic the topic name
 * @param payload the message bytes
 * @param payload_len their count
 * @param qos 0 or 1
 * @param pub_property PUBLISH properties, or null
 * @return as vexa_mqtt_pub
 */
int32_t vexa_mqtt_pub_with_prop(void *handle, char *topic, uint8_t *payload,
                                uint32_t payload_len, uint8_t qos,
                                vexa_mqtt_pub_property_t *pub_property);

/* Subscribe / unsubscribe: return the packet identifier. */
/** Subscribes to a topic filter; handler (with userdata) receives its messages. Returns the packet id or a negative status.
 * Within SEND_TIMEOUT_MS.
 * @param handle the handle from vexa_mqtt_init
 * @param topic the topic filter
 * @param handler receives the messages on it
 * @param qos the maximum QoS asked for (0 or 1)
 * @param userdata handed back to the handler
 * @return the packet id or a negative status
 */
int32_t vexa_mqtt_sub(void *handle, char *topic, vexa_mqtt_recv_handler_t handler, uint8_t qos,
                      void *userdata);
/** As vexa_mqtt_sub, with MQTT 5 subscribe properties (may be null).
 * @param handle the handle from vexa_mqtt_init
 * @param topic the topic filter
 * @param handler receives the messages on it
 * @param qos the maximum QoS asked for (0 or 1)
 * @param userdata handed back to the handler
 * @param sub_property SUBSCRIBE properties, or null
 * @return the packet id or a negative status
 */
int32_t vexa_mqtt_sub_with_prop(void *handle, char *topic, vexa_mqtt_recv_handler_t handler,
                                uint8_t qos, void *userdata,
                                vexa_mqtt_sub_property_t *sub_property);
/** Unsubscribes from a topic filter and drops its handlers. Returns the packet id or a negative status.
 * Within SEND_TIMEOUT_MS + DEINIT_TIMEOUT_MS: it returns once no other thread
 * runs a topic handler of the handle, so the caller may free their userdata
 * (from inside a handler it does not wait).
 * @param handle the handle from vexa_mqtt_init
 * @param topic the topic filter
 * @return the packet id or a negative status
 */
int32_t vexa_mqtt_unsub(void *handle, char *topic);
/** As vexa_mqtt_unsub, with MQTT 5 properties (may be null).
 * @param handle the handle from vexa_mqtt_init
 * @param topic the topic filter
 * @param unsub_property UNSUBSCRIBE properties, or null
 * @return the packet id or a negative status
 */
int32_t vexa_mqtt_unsub_with_prop(void *handle, char *topic,
                                  vexa_mqtt_unsub_property_t *unsub_property);

/* Driving the connection. */
/** Reads and dispatches incoming packets for up to the receive time-out; reconnects after a lost connection. Returns bytes handled (>= 0) or a negative status.
 * Call it from one thread. Within RECV_TIMEOUT_MS when nothing arrives and
 * 6 x RECV_TIMEOUT_MS for a packet that trickles in, plus the handlers, plus
 * a connect's bound when it reconnects (at most once per RECONNECT_INTERVAL_MS).
 * @param handle the handle from vexa_mqtt_init
 * @return bytes handled (>= 0) or a negative status
 */
int32_t vexa_mqtt_recv(void *handle);
/** Periodic work: heartbeats and QoS 1 resends. Call it regularly (e.g. every 200 ms) from one thread. Returns 0 or a negative status.
 * Within SEND_TIMEOUT_MS per packet it sends. After more than
 * HEARTBEAT_MAX_LOST unanswered pings the next vexa_mqtt_recv closes the
 * connection and, with reconnect on, connects again.
 * @param handle the handle from vexa_mqtt_init
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_process(void *handle);
/** Sends one PINGREQ now. Returns 0 or a negative status. Within SEND_TIMEOUT_MS.
 * @param handle the handle from vexa_mqtt_init
 * @return 0 or a negative status (vexa_state.h)
 */
int32_t vexa_mqtt_heartbeat(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_MQTT_API_H */
