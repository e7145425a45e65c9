// Topic filters, the local subscription table, SUBSCRIBE / UNSUBSCRIBE and
// their acknowledgements.
#include <string.h>

#include "mqtt_handle.h"
#include "mqtt_log.h"
#include "vexa_state.h"

int32_t _core_mqtt_topic_is_valid(const char *topic, uint32_t len) {
    if (len == 0 || topic[0] != '/') return STATE_MQTT_TOPIC_INVALID;
    for (uint32_t i = 1; i < len; i++) {
        char c = topic[i];
        if (c == '+') {
            if (topic[i - 1] != '/') return STATE_MQTT_TOPIC_INVALID;
            if (i + 1 < len && topic[i + 1] != '/') return STATE_MQTT_TOPIC_INVALID;
        } else if (c == '#') {
            if (topic[i - 1] != '/' || i + 1 != len) return STATE_MQTT_TOPIC_INVALID;
        }
    }
    return STATE_SUCCESS;
}

bool core_mqtt_topic_match(const char *f, uint32_t n, const char *t, uint32_t m) {
    uint32_t i = 0, j = 0;
    while (i < n) {
        if (j >= m) {
            if (f[i] == '+') {  // an empty last level
                i++;
                continue;
            }
            // '#' also stands for the parent level: /a/# matches /a and /a/.
            return (n - i == 1 && f[i] == '#') || (n - i == 2 && f[i] == '/' && f[i + 1] == '#');
        }
        if (f[i] == '#') return true;
        if (f[i] == '+') {
            while (j < m && t[j] != '/') j++;
            if (j < m && i + 1 == n) return false;
            i++;
            continue;
        }
        if (f[i] != t[j]) return false;
        i++;
        j++;
    }
    return j == m;
}

namespace {

core_mqtt_sub_node_t *find_node(core_mqtt_handle_t *h, const char *topic, uint32_t len) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link);
        if (strlen(node->topic) == len && memcmp(node->topic, topic, len) == 0) return node;
    }
    return nullptr;
}

void free_node(core_mqtt_handle_t *h, core_mqtt_sub_node_t *node) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &node->handlers) {
        core_mqtt_list_remove(pos);
        core_mqtt_free(h, CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_handler_node_t, link));
    }
    core_mqtt_free(h, node->topic);
    core_mqtt_free(h, node);
}

int32_t _core_mqtt_handlerlist_insert(core_mqtt_handle_t *h, core_mqtt_sub_node_t *node,
                                      vexa_mqtt_recv_handler_t handler, void *userdata) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &node->handlers) {
        auto *entry = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_handler_node_t, link);
        if (entry->handler == handler) {
            entry->userdata = userdata;
            return STATE_SUCCESS;
        }
    }
    auto *entry = static_cast<core_mqtt_sub_handler_node_t *>(
        core_mqtt_alloc(h, sizeof(core_mqtt_sub_handler_node_t)));
    if (entry == nullptr) return STATE_SYS_NO_MEMORY;
    entry->handler = handler;
    entry->userdata = userdata;
    core_mqtt_list_append(&node->handlers, &entry->link);
    return STATE_SUCCESS;
}

int32_t check_filter(const char *topic, uint32_t *len) {
    size_t n = strlen(topic);
    if (n >= CORE_MQTT_TOPIC_MAXLEN) return STATE_MQTT_TOPIC_TOO_LONG;
    *len = static_cast<uint32_t>(n);
    return STATE_SUCCESS;
}

// Builds and sends one SUBSCRIBE (qos given) or UNSUBSCRIBE (qos < 0).
int32_t _core_mqtt_subunsub(core_mqtt_handle_t *h, const char *topic, uint32_t len, int qos,
                            vexa_mqtt_sub_property_t *sub_property) {
    bool v5 = core_mqtt_is_v5(h);
    bool subscribe = qos >= 0;
    core_mqtt_general_property_t props;
    memset(&props, 0, sizeof(props));
    uint32_t prop_len = 0, props_total = 0;
    if (v5) {
        if (sub_property != nullptr)
            memcpy(props.user_property, sub_property->user_property, sizeof(props.user_property));
        int32_t res = _core_mqtt_general_property_is_valid(&props);
        if (res < 0) return res;
        prop_len = _core_get_general_property_len(&props);
        props_total = prop_len + _core_mqtt_remain_len_size(prop_len);
    }
    uint32_t remain = props_total + len + (subscribe ? 5 : 4);
    auto *pkt = static_cast<uint8_t *>(core_mqtt_alloc(h, remain + 5));
    if (pkt == nullptr) return STATE_SYS_NO_MEMORY;
    uint32_t off = 0;
    // UNSUBSCRIBE carries the reserved flags 0010 under both versions: a
    // conforming broker drops a 3.1.1 client that sends 0xA0.
    pkt[off++] = subscribe ? 0x82 : 0xA2;
    _core_mqtt_remain_len_encode(remain, pkt + off, &off);
    uint16_t packet_id = _core_mqtt_packet_id(h);
    core_mqtt_put16(pkt + off, packet_id);
    off += 2;
    if (v5) off += core_mqtt_write_property_block(pkt + off, &props, prop_len);
    off += _core_mqtt_set_utf8_encoded_str(reinterpret_cast<const uint8_t *>(topic),
                                           static_cast<uint16_t>(len), pkt + off);
    if (subscribe) pkt[off++] = static_cast<uint8_t>(qos);
    int32_t res = core_mqtt_send_packet(h, pkt, off);
    core_mqtt_free(h, pkt);
    return res < 0 ? res : packet_id;
}

int32_t sub_with_prop(void *handle, char *topic, vexa_mqtt_recv_handler_t handler, uint8_t qos,
                      void *userdata, vexa_mqtt_sub_property_t *sub_property) {
    if (topic == nullptr) return STATE_USER_INPUT_NULL;
    uint32_t len = 0;
    int32_t res = check_filter(topic, &len);
    if (res < 0) return res;
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    if (qos > 1 || len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    res = _core_mqtt_topic_is_valid(topic, len);
    if (res < 0) return res;
    res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    core_mqtt_log_str(h->sysdep, STATE_MQTT_LOG_TOPIC, "sub: %.*s\r\n", topic, len);
    {
        core_mqtt_lock lock(h, h->sub_mutex);
        res = _core_mqtt_sublist_insert(h, topic, len, handler, userdata);
    }
    if (res >= 0) res = _core_mqtt_subunsub(h, topic, len, qos, sub_property);
    _core_mqtt_exec_dec(h);
    return res;
}

int32_t unsub_with_prop(void *handle, char *topic, vexa_mqtt_sub_property_t *sub_property) {
    if (topic == nullptr) return STATE_USER_INPUT_NULL;
    uint32_t len = 0;
    int32_t res = check_filter(topic, &len);
    if (res < 0) return res;
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    if (len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    res = _core_mqtt_topic_is_valid(topic, len);
    if (res < 0) return res;
    res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    core_mqtt_log_str(h->sysdep, STATE_MQTT_LOG_TOPIC, "unsub: %.*s\r\n", topic, len);
    {
        core_mqtt_lock lock(h, h->sub_mutex);
        CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
            auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link);
            if (strlen(node->topic) == len && memcmp(node->topic, topic, len) == 0) {
                core_mqtt_list_remove(pos);
                free_node(h, node);
            }
        }
    }
    res = _core_mqtt_subunsub(h, topic, len, -1, sub_property);
    _core_mqtt_exec_dec(h);
    return res;
}

void deliver_ack(core_mqtt_handle_t *h, vexa_mqtt_recv_t *packet) {
    if (h->recv_handler != nullptr) h->recv_handler(h, packet, h->userdata);
}

int32_t suback_result(uint8_t code, uint8_t *max_qos) {
    if (code <= 2) {
        *max_qos = code;
        return STATE_SUCCESS;
    }
    return code == 0x80 ? STATE_MQTT_SUBACK_FAILURE : STATE_MQTT_SUBACK_INVALID;
}

}  // namespace

int32_t _core_mqtt_sublist_insert(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                  vexa_mqtt_recv_handler_t handler, void *userdata) {
    core_mqtt_sub_node_t *node = find_node(h, topic, topic_len);
    bool created = false;
    if (node == nullptr) {
        node = static_cast<core_mqtt_sub_node_t *>(core_mqtt_alloc(h, sizeof(core_mqtt_sub_node_t)));
        if (node == nullptr) return STATE_SYS_NO_MEMORY;
        node->topic = static_cast<char *>(core_mqtt_alloc(h, topic_len + 1));
        if (node->topic == nullptr) {
            core_mqtt_free(h, node);
            return STATE_SYS_NO_MEMORY;
        }
        memcpy(node->topic, topic, topic_len);
        node->topic[topic_len] = '\0';
        core_mqtt_list_init(&node->handlers);
        core_mqtt_list_append(&h->sub_list, &node->link);
        created = true;
    }
    if (handler == nullptr) return STATE_SUCCESS;
    int32_t res = _core_mqtt_handlerlist_insert(h, node, handler, userdata);
    if (res < 0 && created) {
        core_mqtt_list_remove(&node->link);
        free_node(h, node);
    }
    return res;
}

void core_mqtt_sublist_remove_handler(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                      vexa_mqtt_recv_handler_t handler) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link);
        if (strlen(node->topic) != topic_len || memcmp(node->topic, topic, topic_len) != 0) continue;
        CORE_MQTT_LIST_FOR_EACH_SAFE(hp, hn, &node->handlers) {
            auto *entry = CORE_MQTT_LIST_ENTRY(hp, core_mqtt_sub_handler_node_t, link);
            if (entry->handler == handler) {
                core_mqtt_list_remove(hp);
                core_mqtt_free(h, entry);
            }
        }
    }
}

void core_mqtt_sublist_destroy(core_mqtt_handle_t *h) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        core_mqtt_list_remove(pos);
        free_node(h, CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link));
    }
}

void _core_mqtt_subunsuback_handler(core_mqtt_handle_t *h, uint8_t *body, uint32_t len,
                                    uint8_t packet_type) {
    bool suback = packet_type == 0x90;
    vexa_mqtt_recv_t packet;
    if (!core_mqtt_is_v5(h)) {
        uint32_t entry = suback ? 3 : 2;
        if (len % entry != 0) return;
        for (uint32_t off = 0; off < len; off += entry) {
            memset(&packet, 0, sizeof(packet));
            if (suback) {
                packet.type = VEXA_MQTTRECV_SUBACK;
                packet.data.sub_ack.packet_id = core_mqtt_be16(body + off);
                packet.data.sub_ack.res = suback_result(body[off + 2], &packet.data.sub_ack.max_qos);
            } else {
                packet.type = VEXA_MQTTRECV_UNSUBACK;
                packet.data.unsub_ack.packet_id = core_mqtt_be16(body + off);
            }
            deliver_ack(h, &packet);
        }
        return;
    }
    // MQTT 5: identifier, property block, reason codes. A body too short for
    // any of them is dropped rather than read past.
    if (len < 2) return;
    memset(&packet, 0, sizeof(packet));
    uint16_t packet_id = core_mqtt_be16(body);
    uint32_t prop_len = 0, prefix = 0;
    uint32_t rest = len - 2;
    if (rest > 0) {
        if (_read_variable_byte_interger(body + 2, rest, &prop_len, &prefix) < 0) return;
        if (prop_len > rest - prefix) return;
    }
    if (suback) {
        uint32_t codes = 2 + prefix + prop_len;
        if (codes >= len) return;
        packet.type = VEXA_MQTTRECV_SUBACK;
        packet.data.sub_ack.packet_id = packet_id;
        packet.data.sub_ack.res = suback_result(body[codes], &packet.data.sub_ack.max_qos);
    } else {
        packet.type = VEXA_MQTTRECV_UNSUBACK;
        packet.data.unsub_ack.packet_id = packet_id;
    }
    deliver_ack(h, &packet);
}

extern "C" int32_t vexa_mqtt_sub(void *handle, char *topic, vexa_mqtt_recv_handler_t handler,
                                 uint8_t qos, void *userdata) {
    return sub_with_prop(handle, topic, handler, qos, userdata, nullptr);
}

extern "C" int32_t vexa_mqtt_sub_with_prop(void *handle, char *topic, vexa_mqtt_recv_handler_t handler,
                                           uint8_t qos, void *userdata,
                                           vexa_mqtt_sub_property_t *sub_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    if (!core_mqtt_is_v5(static_cast<core_mqtt_handle_t *>(handle))) return STATE_MQTT_NOT_VERSION_5;
    return sub_with_prop(handle, topic, handler, qos, userdata, sub_property);
}

extern "C" int32_t vexa_mqtt_unsub(void *handle, char *topic) {
    return unsub_with_prop(handle, topic, nullptr);
}

extern "C" int32_t vexa_mqtt_unsub_with_prop(void *handle, char *topic,
                                             vexa_mqtt_unsub_property_t *unsub_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    if (!core_mqtt_is_v5(static_cast<core_mqtt_handle_t *>(handle))) return STATE_MQTT_NOT_VERSION_5;
    return unsub_with_prop(handle, topic, unsub_property);
}
