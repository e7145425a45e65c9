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

int32_t publist_append(core_mqtt_handle_t *h, uint16_t packet_id, const uint8_t *pkt, uint32_t len) {
    core_mqtt_lock lock(h, h->pub_mutex);
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list) {
        if (CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link)->packet_id == packet_id)
            return STATE_MQTT_PUB_PACKET_ID_IN_USE;
    }
    auto *node = static_cast<core_mqtt_pub_node_t *>(core_mqtt_alloc(h, sizeof(core_mqtt_pub_node_t)));
    if (node == nullptr) return STATE_SYS_NO_MEMORY;
    node->packet = static_cast<uint8_t *>(core_mqtt_alloc(h, len));
    if (node->packet == nullptr) {
        core_mqtt_free(h, node);
        return STATE_SYS_NO_MEMORY;
    }
    memcpy(node->packet, pkt, len);
    node->packet_id = packet_id;
    node->len = len;
    node->last_send_time = h->sysdep->core_sysdep_time();
    core_mqtt_list_append(&h->pub_list, &node->link);
    return STATE_SUCCESS;
}

int32_t publish(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len, uint8_t *payload,
                uint32_t payload_len, uint8_t qos, vexa_mqtt_pub_property_t *pub_property) {
    bool v5 = core_mqtt_is_v5(h);
    core_mqtt_general_property_t props;
    memset(&props, 0, sizeof(props));
    bool replace_topic = false;
    if (v5) {
        if (pub_property != nullptr) {
            props.response_topic = pub_property->response_topic;
            props.correlation_data = pub_property->correlation_data;
            props.subscription_identifier = pub_property->subscription_identifier;
            memcpy(props.user_property, pub_property->user_property, sizeof(props.user_property));
        }
        int32_t res = _core_mqtt_general_property_is_valid(&props);
        if (res < 0) return res;
        if (h->flow_control_enabled && qos == 1) {
            core_mqtt_lock lock(h, h->pub_mutex);
            if (h->flow_quota == 0) return STATE_MQTT_FLOW_QUOTA_EXHAUSTED;
        }
        core_mqtt_tx_topic_alias(h, topic, topic_len, &props.topic_alias, &replace_topic);
    }
    int32_t res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    core_mqtt_log_str(h->sysdep, STATE_MQTT_LOG_TOPIC, "pub: %.*s\r\n", topic, topic_len);
    core_log_hexdump(STATE_MQTT_LOG_HEXDUMP, '>', payload, payload_len);

    uint32_t name_len = replace_topic ? 0 : topic_len;
    uint32_t prop_len = v5 ? _core_get_general_property_len(&props) : 0;
    uint32_t remain = 2 + name_len + payload_len + (qos == 1 ? 2 : 0) +
                      (v5 ? prop_len + _core_mqtt_remain_len_size(prop_len) : 0);
    auto *pkt = static_cast<uint8_t *>(core_mqtt_alloc(h, remain + 5));
    if (pkt == nullptr) {
        _core_mqtt_exec_dec(h);
        return STATE_SYS_NO_MEMORY;
    }
    uint32_t off = 0;
    pkt[off++] = static_cast<uint8_t>(0x30 | (qos << 1));
    _core_mqtt_remain_len_encode(remain, pkt + off, &off);
    off += _core_mqtt_set_utf8_encoded_str(reinterpret_cast<const uint8_t *>(topic),
                                           static_cast<uint16_t>(name_len), pkt + off);
    uint16_t packet_id = 0;
    if (qos == 1) {
        packet_id = _core_mqtt_packet_id(h);
        core_mqtt_put16(pkt + off, packet_id);
        off += 2;
    }
    if (v5) off += core_mqtt_write_property_block(pkt + off, &props, prop_len);
    if (payload_len > 0) memcpy(pkt + off, payload, payload_len);
    off += payload_len;

    if (off >= h->tx_packet_max_size) res = STATE_MQTT_PACKET_TOO_LARGE;
    else if (qos == 1) res = publist_append(h, packet_id, pkt, off);
    if (res >= 0) res = core_mqtt_send_packet(h, pkt, off);
    core_mqtt_free(h, pkt);
    if (res >= 0) {
        if (qos == 1 && v5 && h->flow_control_enabled) {
            core_mqtt_lock lock(h, h->pub_mutex);
            if (h->flow_quota > 0) h->flow_quota--;
        }
        res = qos == 1 ? packet_id : STATE_SUCCESS;
    }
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

void _core_mqtt_flow_control_inc(core_mqtt_handle_t *h) {
    if (!core_mqtt_is_v5(h) || !h->flow_control_enabled) return;
    core_mqtt_lock lock(h, h->pub_mutex);
    if (h->flow_quota < CORE_MQTT_FLOW_QUOTA_MAX) h->flow_quota++;
}

void core_mqtt_publist_remove(core_mqtt_handle_t *h, uint16_t packet_id) {
    core_mqtt_lock lock(h, h->pub_mutex);
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link);
        if (node->packet_id == packet_id) {
            core_mqtt_list_remove(pos);
            core_mqtt_free(h, node->packet);
            core_mqtt_free(h, node);
            return;
        }
    }
}

void core_mqtt_publist_destroy(core_mqtt_handle_t *h) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link);
        core_mqtt_list_remove(pos);
        core_mqtt_free(h, node->packet);
        core_mqtt_free(h, node);
    }
}

int32_t core_mqtt_repub(core_mqtt_handle_t *h) {
    int32_t res = STATE_SUCCESS;
    {
        core_mqtt_lock lock(h, h->pub_mutex);
        CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->pub_list) {
            auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_pub_node_t, link);
            uint64_t now = h->sysdep->core_sysdep_time();
            if (now < node->last_send_time) node->last_send_time = now;
            if (now - node->last_send_time < h->repub_timeout_ms) continue;
            core_mqtt_lock send(h, h->send_mutex);
            res = _core_mqtt_write(h, node->packet, node->len, h->send_timeout_ms);
            if (res < 0) break;
        }
    }
    if (res < 0 && res != STATE_SYS_NETWORK_SEND_TIMEOUT) core_mqtt_close_network(h);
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
