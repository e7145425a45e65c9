// Outgoing PUBLISH, the QoS 1 pending list with its resend, and flow control.
#include <string.h>

#include "core_log.h"
#include "core_string.h"
#include "mqtt_handle.h"
#include "mqtt_log.h"
#include "mqtt_topic_alias.h"
#include "vexa_state.h"

namespace {

// "<topic>?_rid=<timestamp ms><random u32>" in a new heap string.
int32_t append_request_id(core_mqtt_handle_t *h, const char *topic, uint32_t len, char **out) {
    char *t = static_cast<char *>(core_mqtt_alloc(h, len + 38));
    if (t == nullptr) return STATE_PORT_NO_MEMORY;
    memset(t, 0, len + 38);
    memcpy(t, topic, len);
    memcpy(t + len, "?_rid=", 6);
    char *p = t + len + 6;
    core_uint642str(core_log_get_timestamp(h->sysdep), p, nullptr);
    p += strlen(p);
    uint8_t rnd[4] = {0};
    h->sysdep->core_sysdep_rand(rnd, sizeof(rnd));
    core_uint2str(core_mqtt_be32(rnd), p, nullptr);
    *out = t;
    return STATE_SUCCESS;
}

// A PUBLISH on its way out; props is NULL under MQTT 3.1.1.
struct pub_msg_t {
    const char *topic;
    uint32_t topic_len;
    uint32_t payload_len;
    uint8_t qos;
    uint16_t packet_id;
    core_mqtt_general_property_t *props;
    bool alias_known;  // the topic name went as an alias announced before
};

// Writes the head of m (fixed header to properties) so that it ends at
// buf + room, where the payload lies; returns where it starts.
uint32_t put_head(uint8_t *buf, uint32_t room, const pub_msg_t &m) {
    core_mqtt_publish_head_t head;
    head.topic = m.topic;
    head.name_len = m.alias_known ? 0 : m.topic_len;
    head.qos = m.qos;
    head.packet_id = m.packet_id;
    head.props = m.props;
    head.prop_len = m.props != nullptr ? _core_get_general_property_len(m.props) : 0;
    head.payload_len = m.payload_len;
    uint32_t start = room - core_mqtt_encode_publish_head(nullptr, &head);
    core_mqtt_encode_publish_head(buf + start, &head);
    return start;
}

bool fits(const core_mqtt_handle_t *h, const core_mqtt_conn_t &c, uint32_t len) {
    return len < h->tx_packet_max_size && (c.max_packet == 0 || len <= c.max_packet);
}

// QoS 1 messages that may await PUBACK: the server's Receive Maximum, at
// most 10 with flow control; no limit under MQTT 3.1.1.
uint32_t inflight_limit(const core_mqtt_handle_t *h, const core_mqtt_conn_t &c) {
    if (!core_mqtt_is_v5(h)) return UINT32_MAX;
    if (h->flow_control_enabled && c.receive_max > CORE_MQTT_FLOW_QUOTA_MAX) return CORE_MQTT_FLOW_QUOTA_MAX;
    return c.receive_max;
}

core_mqtt_pub_node_t *find_pending(core_mqtt_handle_t *h, uint16_t packet_id) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link);
        if (node->packet_id == packet_id) return node;
    }
    return nullptr;
}

void free_pending(core_mqtt_handle_t *h, core_mqtt_pub_node_t *node) {
    core_mqtt_list_remove(&node->link);
    core_mqtt_free(h, node->packet);
    core_mqtt_free(h, node);
}

// Queues the resend copy of a QoS 1 packet, unless the server said it will
// not take it; *gen receives the connection its first send is meant for.
int32_t publist_append(core_mqtt_handle_t *h, uint16_t packet_id, const uint8_t *pkt, uint32_t len,
                       uint32_t *gen) {
    core_mqtt_lock lock(h, h->pub_mutex);
    core_mqtt_conn_t c;
    {
        core_mqtt_lock state(h, h->state_mutex);
        c = h->conn;
    }
    if (!fits(h, c, len)) return STATE_MQTT_PACKET_TOO_LARGE;
    if (c.max_qos == 0) return STATE_MQTT_QOS_UNSUPPORTED;
    if (h->pub_count >= inflight_limit(h, c)) return STATE_MQTT_FLOW_QUOTA_EXHAUSTED;
    if (find_pending(h, packet_id) != nullptr) return STATE_MQTT_PUB_PACKET_ID_IN_USE;
    auto *node = static_cast<core_mqtt_pub_node_t *>(core_mqtt_alloc(h, sizeof(core_mqtt_pub_node_t)));
    if (node == nullptr) return STATE_SYS_NO_MEMORY;
    node->packet = static_cast<uint8_t *>(core_mqtt_alloc(h, len));
    if (node->packet == nullptr) {
        core_mqtt_free(h, node);
        return STATE_SYS_NO_MEMORY;
    }
    memcpy(node->packet, pkt, len);
    node->packet[0] |= 0x08;  // DUP
    node->packet_id = packet_id;
    node->len = len;
    node->last_send_time = h->sysdep->core_sysdep_time();
    node->conn_gen = *gen = c.gen;
    core_mqtt_list_append(&h->pub_list, &node->link);
    h->pub_count++;
    return STATE_SUCCESS;
}

// A QoS 1 message whose publish call failed: the caller got no packet
// identifier for it, so it is never sent later.
void publist_drop(core_mqtt_handle_t *h, uint16_t packet_id) {
    core_mqtt_lock lock(h, h->pub_mutex);
    core_mqtt_pub_node_t *node = find_pending(h, packet_id);
    if (node == nullptr) return;
    free_pending(h, node);
    h->pub_count--;
}

// Sends m, whose head without an alias starts at buf + start, holding the
// send gate (waited for at most the rest of the send time-out). Under MQTT 5
// the topic goes as the alias this connection knows for it, or with a new
// alias, which counts as announced only once that packet went out whole. A
// QoS 1 message met the limits of connection gen when it was queued; they
// change only with a new connection.
int32_t send_publish(core_mqtt_handle_t *h, core_mqtt_sender_t *s, uint8_t *buf, uint32_t room, uint32_t start,
                     pub_msg_t &m, uint32_t gen) {
    int32_t res = core_mqtt_send_begin(h, s);
    if (res < 0) return res;
    const core_mqtt_conn_t &c = s->conn;
    // Reconnected since it was queued: the resend pass sends it there.
    if (m.qos == 1 && c.gen != gen) {
        core_mqtt_send_end(h, s);
        return STATE_SUCCESS;
    }
    uint16_t alias = m.props != nullptr ? core_mqtt_tx_topic_alias(h, m.topic, m.topic_len, &m.alias_known) : 0;
    if (alias != 0) {
        m.props->topic_alias = alias;
        uint32_t with_alias = put_head(buf, room, m);
        if (m.alias_known || fits(h, c, room - with_alias + m.payload_len)) {
            start = with_alias;
        } else {  // no room for the alias property
            alias = m.props->topic_alias = 0;
            start = put_head(buf, room, m);
        }
    }
    uint32_t len = room - start + m.payload_len;
    if (!fits(h, c, len)) {
        core_mqtt_send_end(h, s);
        return STATE_MQTT_PACKET_TOO_LARGE;
    }
    res = core_mqtt_send_write(h, s, buf + start, len);
    core_mqtt_send_end(h, s);
    if (res >= 0 && alias != 0 && !m.alias_known) core_mqtt_tx_topic_alias_add(h, m.topic, m.topic_len, alias, c.gen);
    return res;
}

int32_t publish(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len, uint8_t *payload,
                uint32_t payload_len, uint8_t qos, vexa_mqtt_pub_property_t *pub_property) {
    core_mqtt_sender_t sender;
    bool v5 = core_mqtt_is_v5(h);
    core_mqtt_general_property_t props;
    memset(&props, 0, sizeof(props));
    if (v5 && pub_property != nullptr) {
        props.response_topic = pub_property->response_topic;
        props.correlation_data = pub_property->correlation_data;
        memcpy(props.user_property, pub_property->user_property, sizeof(props.user_property));
    }
    int32_t res = v5 ? _core_mqtt_general_property_is_valid(&props) : STATE_SUCCESS;
    if (res < 0) return res;
    res = _core_mqtt_exec_inc(h, &sender.timeout_ms);
    if (res < 0) return res;
    const uint32_t max_size = h->tx_packet_max_size;  // fixed at init
    core_mqtt_log_str(h->sysdep, STATE_MQTT_LOG_TOPIC, "pub: %.*s\r\n", topic, topic_len);
    core_log_hexdump(STATE_MQTT_LOG_HEXDUMP, '>', payload, payload_len);

    pub_msg_t m = {topic, topic_len, payload_len, qos, 0, v5 ? &props : nullptr, false};
    // Room for the longest head: 4 bytes of remaining length, an alias property.
    uint32_t room = 1 + 4 + 2 + topic_len + 2 + (v5 ? 4 + _core_get_general_property_len(&props) + 3 : 0);
    core::block<uint8_t> buf(h->sysdep, static_cast<uint8_t *>(core_mqtt_alloc(h, room + payload_len)));
    if (!buf) {
        _core_mqtt_exec_dec(h);
        return STATE_SYS_NO_MEMORY;
    }
    if (payload_len > 0) memcpy(buf.get() + room, payload, payload_len);
    if (qos == 1) m.packet_id = _core_mqtt_packet_id(h);
    uint32_t start = put_head(buf.get(), room, m);
    uint32_t len = room - start + payload_len;
    uint32_t gen = 0;
    bool queued = false;
    if (len >= max_size) {
        res = STATE_MQTT_PACKET_TOO_LARGE;
    } else if (qos == 1) {
        res = publist_append(h, m.packet_id, buf.get() + start, len, &gen);
        queued = res >= 0;
    }
    if (res >= 0) res = send_publish(h, &sender, buf.get(), room, start, m, gen);
    if (res < 0 && queued) publist_drop(h, m.packet_id);
    buf.reset();
    if (m.alias_known) core_mqtt_log(h->sysdep, STATE_MQTT_LOG_CONNECT, "tx use topic alias\n");
    if (res >= 0) res = qos == 1 ? m.packet_id : STATE_SUCCESS;
    _core_mqtt_exec_dec(h);
    return res;
}

int32_t _mqtt_pub_with_prop(void *handle, char *topic, uint8_t *payload, uint32_t payload_len,
                            uint8_t qos, vexa_mqtt_pub_property_t *pub_property) {
    if (handle == nullptr || topic == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    size_t len = strlen(topic);
    if (len >= CORE_MQTT_TOPIC_MAXLEN) return STATE_MQTT_TOPIC_TOO_LONG;
    if (payload_len > CORE_MQTT_PAYLOAD_MAXLEN) return STATE_MQTT_PAYLOAD_TOO_LONG;
    char *rid_topic = nullptr;
    if (h->append_requestid) {
        int32_t res = append_request_id(h, topic, static_cast<uint32_t>(len), &rid_topic);
        if (res < 0) return res;
        topic = rid_topic;
        len = strlen(topic);
    }
    int32_t res;
    if (payload == nullptr) res = STATE_USER_INPUT_NULL;
    else if (len == 0 || qos > 1) res = STATE_USER_INPUT_OUT_OF_RANGE;
    else res = publish(h, topic, static_cast<uint32_t>(len), payload, payload_len, qos, pub_property);
    core_mqtt_free(h, rid_topic);
    return res;
}

}  // namespace

bool core_mqtt_publist_remove(core_mqtt_handle_t *h, uint16_t packet_id) {
    core_mqtt_lock lock(h, h->pub_mutex);
    core_mqtt_pub_node_t *node = find_pending(h, packet_id);
    if (node == nullptr) return false;
    free_pending(h, node);
    h->pub_count--;
    return true;
}

void core_mqtt_publist_destroy(core_mqtt_handle_t *h) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list)
        free_pending(h, CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link));
    h->pub_count = 0;
}

void core_mqtt_puback_record(core_mqtt_handle_t *h, uint16_t packet_id, uint8_t reason, int32_t res) {
    vexa_mqtt_recv_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = VEXA_MQTTRECV_PUBACK;
    packet.data.pub_ack.packet_id = packet_id;
    packet.data.pub_ack.reason_code = reason;
    packet.data.pub_ack.res = res;
    core_mqtt_deliver(h, &packet);
}

namespace {

// Under pub_mutex: the next message of this pass to send on connection c,
// copied into *copy and marked as sent now, or none. A message the
// connection cannot take moves to `refused`. Sends what this connection has
// not had yet (within the in-flight limit) and, under MQTT 3.1.1, what
// waited repub_timeout_ms for its PUBACK since it last went out.
bool next_resend(core_mqtt_handle_t *h, const core_mqtt_conn_t &c, uint32_t repub_ms, uint64_t now,
                 core_mqtt_list_t *refused, core::block<uint8_t> *copy, uint32_t *len, uint16_t *packet_id,
                 bool *fresh_out) {
    bool v5 = core_mqtt_is_v5(h);
    uint32_t inflight = 0, limit = inflight_limit(h, c);
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list)
        if (CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link)->conn_gen == c.gen) inflight++;
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link);
        if (now < node->last_send_time) node->last_send_time = now;  // the clock stepped back
        bool fresh = node->conn_gen != c.gen;
        // A node picked earlier in this pass has last_send_time == now.
        if (!fresh && (v5 || now - node->last_send_time < (repub_ms == 0 ? 1 : repub_ms))) continue;
        if (!fits(h, c, node->len) || c.max_qos == 0) {
            core_mqtt_list_remove(pos);
            core_mqtt_list_append(refused, pos);
            h->pub_count--;
            continue;
        }
        if (fresh && inflight >= limit) continue;
        *copy = core::block<uint8_t>::alloc(h->sysdep, node->len, CORE_MQTT_MODULE_NAME);
        if (!*copy) return false;
        memcpy(copy->get(), node->packet, node->len);
        *len = node->len;
        *packet_id = node->packet_id;
        *fresh_out = fresh;
        // Once per resend interval, whatever the pass period.
        node->last_send_time = now;
        node->conn_gen = c.gen;
        return true;
    }
    return false;
}

// A fresh send that did not go out: the next pass tries it again.
void resend_undo(core_mqtt_handle_t *h, uint16_t packet_id, uint32_t gen) {
    core_mqtt_lock lock(h, h->pub_mutex);
    core_mqtt_pub_node_t *node = find_pending(h, packet_id);
    if (node != nullptr && node->conn_gen == gen) node->conn_gen = 0;
}

}  // namespace

int32_t core_mqtt_repub(core_mqtt_handle_t *h) {
    core_mqtt_list_t refused;
    core_mqtt_list_init(&refused);
    {
        core_mqtt_lock pub(h, h->pub_mutex);
        if (core_mqtt_list_empty(&h->pub_list)) return STATE_SUCCESS;
    }
    uint32_t repub_ms;
    core_mqtt_sender_t sender;
    {
        core_mqtt_lock data(h, h->data_mutex);
        repub_ms = h->repub_timeout_ms;
        sender.timeout_ms = h->send_timeout_ms;
    }
    core_mqtt_conn_t c{};
    core_mqtt_net_t *net = core_mqtt_net_get(h, &c);
    int32_t res = STATE_SUCCESS;
    if (net != nullptr) {
        uint64_t now = h->sysdep->core_sysdep_time();
        // One message at a time: pub_mutex is held only to pick and copy it.
        for (;;) {
            core::block<uint8_t> copy;
            uint32_t len = 0;
            uint16_t packet_id = 0;
            bool fresh = false, found;
            {
                core_mqtt_lock pub(h, h->pub_mutex);
                found = next_resend(h, c, repub_ms, now, &refused, &copy, &len, &packet_id, &fresh);
            }
            if (!found) break;
            sender.waited = false;
            res = core_mqtt_send_begin(h, &sender);
            if (res >= 0) {
                // Sent on the connection it was picked for, or not at all.
                if (sender.net == net) res = core_mqtt_send_write(h, &sender, copy.get(), len);
                else res = STATE_SYS_NETWORK_NOT_CONNECTED;
                core_mqtt_send_end(h, &sender);
            }
            if (res < 0) {
                if (fresh) resend_undo(h, packet_id, c.gen);
                break;
            }
        }
        core_mqtt_net_put(h, net);
    }
    // Their outcome, outside the locks.
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &refused) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link);
        if (fits(h, c, node->len))
            core_mqtt_puback_record(h, node->packet_id, 0x9B, STATE_MQTT_QOS_UNSUPPORTED);
        else
            core_mqtt_puback_record(h, node->packet_id, 0x95, STATE_MQTT_PACKET_TOO_LARGE);
        free_pending(h, node);
    }
    return res;
}

extern "C" int32_t vexa_mqtt_pub(void *handle, char *topic, uint8_t *payload, uint32_t payload_len,
                                 uint8_t qos) {
    return _mqtt_pub_with_prop(handle, topic, payload, payload_len, qos, nullptr);
}

extern "C" int32_t vexa_mqtt_pub_with_prop(void *handle, char *topic, uint8_t *payload,
                                           uint32_t payload_len, uint8_t qos,
                                           vexa_mqtt_pub_property_t *pub_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    if (!core_mqtt_is_v5(static_cast<core_mqtt_handle_t *>(handle))) return STATE_MQTT_NOT_VERSION_5;
    return _mqtt_pub_with_prop(handle, topic, payload, payload_len, qos, pub_property);
}
