// The MQTT handle record and the internal operations its files share.
//
// Locks. No lock is held across a network wait that another call would have
// to sit out, and no handler runs under one:
//   data_mutex     options and credentials (host, port, strings, cred, time-outs,
//                  handlers, userdata, pre_connect_property), exec_enabled,
//                  exec_count, deinit_running, packet_id. A connect reads the
//                  options and builds the CONNECT under it, then lets go
//                  before the name look-up, handshake and CONNACK.
//   recv_mutex     the reader's right to the byte stream: only
//                  vexa_mqtt_recv takes it, across its bounded read.
//   sub_mutex      sub_list and topic_handlers_running.
//   pub_mutex      pub_list, pub_count. Never held across a send: the
//                  resend pass copies a packet out, then sends the copy.
//   topic_alias_mutex  rx/tx alias lists, server_topic_alias_max,
//                  rx_topic_alias_max.
//   process_handler_mutex  process_data_list (internal handlers run under it).
//   state_mutex    leaf: net, send_busy (the send gate), conn, connecting,
//                  event flags, keep-alive counters, nwkstats.
// Order: recv_mutex, data_mutex, sub_mutex, pub_mutex, topic_alias_mutex,
// process_handler_mutex, state_mutex; a thread takes them only in this order
// and most paths hold one at a time. Only the reader holds recv_mutex while
// it takes another lock (data_mutex and state_mutex, to see whether it
// should stop waiting).
//
// The send gate (send_busy) stands for a send lock that a caller waits for
// at most its send time-out: whoever holds it writes one packet; the others
// poll it. The connection record (net) is reference counted: a sender or the
// reader uses it without a lock, and a close only detaches it; the last user
// releases it. A new connection is built aside and installed under
// topic_alias_mutex and state_mutex.
#pragma once

#include <stdint.h>

#include "core_guard.h"
#include "core_mqtt.h"
#include "mqtt_codec.h"
#include "mqtt_list.h"
#include "vexa_mqtt_api.h"
#include "vexa_sysdep.h"

#define CORE_MQTT_MODULE_NAME "MQTT"
#define CORE_MQTT_TOPIC_MAXLEN 128u          // topics must be shorter
#define CORE_MQTT_PAYLOAD_MAXLEN 0x100000u
#define CORE_MQTT_TX_PACKET_MAX 0x40000u
#define CORE_MQTT_FLOW_QUOTA_MAX 10u

struct core_mqtt_sub_handler_node_t {
    vexa_mqtt_recv_handler_t handler;
    void *userdata;
    core_mqtt_list_t link;
};

struct core_mqtt_sub_node_t {
    char *topic;
    core_mqtt_list_t link;
    core_mqtt_list_t handlers;
};

struct core_mqtt_pub_node_t {
    uint16_t packet_id;
    uint8_t *packet;  // full topic, no alias, DUP set: only resends use it
    uint32_t len;
    uint64_t last_send_time;
    uint32_t conn_gen;  // connection it last went out on whole; 0 none
    core_mqtt_list_t link;
};

// A network connection shared by its users; users and detached under
// state_mutex. Whoever drops the last use of a detached one releases it.
struct core_mqtt_net_t {
    void *handle;
    uint32_t users;
    uint8_t detached;
};

// The current connection as its CONNACK described it; state_mutex.
struct core_mqtt_conn_t {
    uint32_t gen;            // connections accepted so far
    uint32_t max_packet;     // server's Maximum Packet Size; 0 none
    uint32_t keep_alive_ms;  // Server Keep Alive; 0 none
    uint16_t receive_max;    // QoS 1 messages it takes unacknowledged
    uint16_t topic_alias_max;  // aliases the server takes from this client
    uint8_t max_qos;
};

// What a connection allows until its CONNACK says otherwise.
inline void core_mqtt_conn_defaults(core_mqtt_conn_t *c) {
    c->max_packet = c->keep_alive_ms = 0;
    c->topic_alias_max = 0;
    c->receive_max = 0xFFFF;
    c->max_qos = 1;
}

struct core_mqtt_topic_alias_node_t {
    char *topic;
    uint16_t topic_alias;
    core_mqtt_list_t link;
};

struct core_mqtt_process_node_t {
    core_mqtt_process_handler_t process;
    core_mqtt_list_t link;
};

struct core_mqtt_handle_t {
    const vexa_sysdep_portfile_t *sysdep;
    core_mqtt_net_t *net;  // the installed connection or null; state_mutex
    uint8_t send_busy;     // the send gate; state_mutex
    uint8_t connecting;    // a connect is under way; state_mutex
    uint8_t deinit_running;  // data_mutex
    char *host;
    uint16_t port;
    char *product_key;
    char *device_name;
    char *device_secret;
    char *username;
    char *password;
    char *clientid;
    char *extend_clientid;
    char *security_mode;
    uint16_t keep_alive_s;
    uint8_t clean_session;
    uint8_t append_requestid;
    uint32_t connect_timeout_ms;
    uint32_t heartbeat_interval_ms;
    uint8_t heartbeat_max_lost;
    uint32_t heartbeat_lost_times;
    uint64_t heartbeat_last_send_ms;
    uint8_t reconnect_enabled;
    uint32_t reconnect_interval_ms;
    uint64_t reconnect_last_retry_ms;
    uint32_t send_timeout_ms;
    uint32_t recv_timeout_ms;
    uint32_t repub_timeout_ms;
    vexa_sysdep_network_cred_t *cred;
    uint8_t has_connected;
    uint8_t disconnected;
    uint8_t disconnect_api_called;
    uint8_t exec_enabled;
    uint32_t exec_count;
    uint32_t deinit_timeout_ms;
    uint16_t packet_id;
    void *data_mutex;
    void *recv_mutex;
    void *sub_mutex;
    void *pub_mutex;
    void *process_handler_mutex;
    core_mqtt_list_t sub_list;
    uint32_t topic_handlers_running; /* dispatches running copied topic handlers; sub_mutex */
    core_mqtt_list_t pub_list;
    uint32_t pub_count;  // nodes of pub_list; pub_mutex
    core_mqtt_list_t process_data_list;
    vexa_mqtt_recv_handler_t recv_handler;
    vexa_mqtt_event_handler_t event_handler;
    core_mqtt_nwkstats_t nwkstats;
    void *userdata;
    uint8_t protocol_version;
    void *topic_alias_mutex;
    core_mqtt_list_t rx_topic_alias_list;
    core_mqtt_list_t tx_topic_alias_list;
    uint8_t *pre_connect_property;   // encoded block, length prefix included
    uint32_t pre_connect_property_len;
    uint8_t short_clientid;
    uint32_t tx_packet_max_size;
    uint32_t server_topic_alias_max;
    uint32_t tx_topic_alias;
    uint16_t rx_topic_alias_max;  // announced in CONNECT; topic_alias_mutex
    uint8_t flow_control_enabled;
    core_mqtt_conn_t conn;
    // Leaf lock (nothing is taken while it is held) over the state that the
    // receive, process and application threads share outside the other
    // locks: event flags, keep-alive counters and network statistics.
    void *state_mutex;
};

// Holds one of the handle's mutexes for a scope. Defined once, out of line:
// inlined at each of its many uses it costs more code than the call.
class core_mqtt_lock : public core::mutex_guard {
 public:
    core_mqtt_lock(const core_mqtt_handle_t *h, void *mutex);
    ~core_mqtt_lock();
};

inline bool core_mqtt_is_v5(const core_mqtt_handle_t *h) { return h->protocol_version == 1; }

inline void *core_mqtt_alloc(const core_mqtt_handle_t *h, uint32_t size) {
    return h->sysdep->core_sysdep_malloc(size, CORE_MQTT_MODULE_NAME);
}
void core_mqtt_free(const core_mqtt_handle_t *h, void *p);  // null is ignored

// Execution counting: checks exec_enabled and counts the call atomically;
// the time-outs asked for are read under the same lock.
int32_t _core_mqtt_exec_inc(core_mqtt_handle_t *h, uint32_t *send_timeout_ms = nullptr,
                            uint32_t *recv_timeout_ms = nullptr);
// Waits until *count, read under mutex, is 0, looking every poll_ms: 0, or
// STATE_MQTT_DEINIT_TIMEOUT after deinit_timeout_ms.
int32_t _core_mqtt_wait_zero(core_mqtt_handle_t *h, void *mutex, const uint32_t *count, uint32_t poll_ms);
void _core_mqtt_exec_dec(core_mqtt_handle_t *h);

// Next packet identifier: 1..65535, never 0.
uint16_t _core_mqtt_packet_id(core_mqtt_handle_t *h);

// Network (mqtt_io.cpp).
// Moves bytes over a port handle. Send: len; STATE_SYS_NETWORK_SEND_TIMEOUT
// with *broken false when nothing went out in time; otherwise a negative
// status with *broken true (part of a packet went out, or the send failed:
// the byte stream is no longer usable).
int32_t core_mqtt_raw_send(core_mqtt_handle_t *h, void *nh, const uint8_t *buf, uint32_t len,
                           uint32_t timeout_ms, bool *broken);
// Receive of exactly len bytes: len, STATE_SYS_NETWORK_RECV_TIMEOUT, or a
// negative status.
int32_t core_mqtt_raw_recv(core_mqtt_handle_t *h, void *nh, uint8_t *buf, uint32_t len,
                           uint32_t timeout_ms);
// Reads a remaining length byte by byte through the codec's decoder.
int32_t core_mqtt_raw_read_remainlen(core_mqtt_handle_t *h, void *nh, uint32_t timeout_ms,
                                     uint32_t *value);

// The installed connection with one more use (null when none); *c, when
// given, receives the limits it was accepted with.
core_mqtt_net_t *core_mqtt_net_get(core_mqtt_handle_t *h, core_mqtt_conn_t *c);
void core_mqtt_net_put(core_mqtt_handle_t *h, core_mqtt_net_t *net);
// Detaches net (null: whichever is installed) if it is still installed. It
// is released at once, or by its last user.
void core_mqtt_net_close(core_mqtt_handle_t *h, core_mqtt_net_t *net);
// Installs a connected port handle accepted with limits c (its gen is set
// here); the connection before it is closed. An automatic reconnect is
// dropped (false) when the application disconnected meanwhile.
bool core_mqtt_net_install(core_mqtt_handle_t *h, void *nh, core_mqtt_conn_t *c, bool automatic);
bool core_mqtt_is_connected(core_mqtt_handle_t *h);

// A holder of the send gate and a use of the installed connection.
struct core_mqtt_sender_t {
    core_mqtt_net_t *net = nullptr;
    core_mqtt_conn_t conn{};
    uint32_t timeout_ms = 0;  // the caller's send time-out
    bool waited = false;      // the gate was busy: start is set
    uint64_t start = 0;       // when the wait for the gate began
};
// Takes the gate, waiting at most the send time-out: 0,
// STATE_SYS_NETWORK_SEND_TIMEOUT, or STATE_SYS_NETWORK_NOT_CONNECTED. The
// write that follows gets what is left of the same time-out.
int32_t core_mqtt_send_begin(core_mqtt_handle_t *h, core_mqtt_sender_t *s);
// Writes one whole packet in the time left: as core_mqtt_raw_send; a broken
// stream closes the connection.
int32_t core_mqtt_send_write(core_mqtt_handle_t *h, core_mqtt_sender_t *s, const uint8_t *buf,
                             uint32_t len);
void core_mqtt_send_end(core_mqtt_handle_t *h, core_mqtt_sender_t *s);
// The three above for one packet, with the handle's send time-out from now.
int32_t core_mqtt_send_packet(core_mqtt_handle_t *h, const uint8_t *buf, uint32_t len);

// Connect (mqtt_connect.cpp); called with no lock held. Builds the connection
// aside and installs it once accepted; the CONNACK record goes to the
// receive handler after that, outside every lock.
int32_t _core_mqtt_connect(core_mqtt_handle_t *h, vexa_mqtt_conn_property_t *conn_property,
                           bool fresh_properties, bool automatic);
void _core_mqtt_sign_clean(core_mqtt_handle_t *h);
// The receive handler and userdata, read under data_mutex.
void core_mqtt_recv_handler(core_mqtt_handle_t *h, vexa_mqtt_recv_handler_t *handler, void **userdata);
void core_mqtt_deliver(core_mqtt_handle_t *h, const vexa_mqtt_recv_t *packet);

// Events (mqtt_events.cpp); called with no lock held.
void _core_mqtt_connect_event_notify(core_mqtt_handle_t *h);
void _core_mqtt_disconnect_event_notify(core_mqtt_handle_t *h, vexa_mqtt_disconnect_reason_t reason);
void _core_mqtt_process_data_process(core_mqtt_handle_t *h, vexa_mqtt_event_t *event,
                                     core_mqtt_process_data_t *data);

// Topic aliases (mqtt_topic_alias.cpp).
void _core_mqtt_topic_alias_list_remove_all(core_mqtt_handle_t *h);
void core_mqtt_topic_alias_clear_locked(core_mqtt_handle_t *h);  // topic_alias_mutex held

// Subscriptions (mqtt_subscribe.cpp).
int32_t _core_mqtt_topic_is_valid(const char *topic, uint32_t len);
bool core_mqtt_topic_match(const char *filter, uint32_t filter_len, const char *topic,
                           uint32_t topic_len);
int32_t _core_mqtt_sublist_insert(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                  vexa_mqtt_recv_handler_t handler, void *userdata);
void core_mqtt_sublist_remove_handler(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                      vexa_mqtt_recv_handler_t handler);
void core_mqtt_sublist_destroy(core_mqtt_handle_t *h);
void _core_mqtt_subunsuback_handler(core_mqtt_handle_t *h, uint8_t *body, uint32_t len,
                                    uint8_t packet_type);

// Publishing (mqtt_publish.cpp).
// Removes the pending QoS 1 node; false when there was none.
bool core_mqtt_publist_remove(core_mqtt_handle_t *h, uint16_t packet_id);
// Hands the outcome of a QoS 1 publish to the receive handler.
void core_mqtt_puback_record(core_mqtt_handle_t *h, uint16_t packet_id, uint8_t reason, int32_t res);
void core_mqtt_publist_destroy(core_mqtt_handle_t *h);
int32_t core_mqtt_repub(core_mqtt_handle_t *h);

// Incoming PUBLISH (mqtt_incoming.cpp).
int32_t _core_mqtt_pub_handler(core_mqtt_handle_t *h, uint8_t *body, uint32_t len, uint8_t qos);
// Topic handlers run from copies, outside sub_mutex, so removing a topic map
// does not stop a call already under way. Waits until no other thread runs a
// topic handler of h (at once when called from inside one); 0, or
// STATE_MQTT_DEINIT_TIMEOUT after deinit_timeout_ms.
int32_t _core_mqtt_wait_topic_handlers(core_mqtt_handle_t *h);

// Keep-alive (mqtt_recv.cpp).
int32_t _core_mqtt_heartbeat(core_mqtt_handle_t *h);

// Diagnostic record of the connection: tag 0x0010 or 0x0020 with one byte.
void core_mqtt_diag(core_mqtt_handle_t *h, uint8_t tag_low, uint8_t value);
