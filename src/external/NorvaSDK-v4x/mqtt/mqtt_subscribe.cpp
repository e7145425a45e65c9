// Topic filters, the local subscription table, SUBSCRIBE / UNSUBSCRIBE and
// their acknowledgements.
#include <string.h>

#include "mqtt_handle.h"
#include "mqtt_log.h"
#include "vexa_state.h"

// A filter must be non-empty and start with '/'. Because the scan starts at index 1, topic[i - 1]
// is always readable. '+' must fill a whole level, and '#' must fill the last one. For example,
// "/a/+/b" and "/a/#" pass, while "/a+", "/a/+b" and "/a/#/b" give STATE_MQTT_TOPIC_INVALID.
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

// Walks filter f (n bytes) and topic t (m bytes) in step. A literal byte must equal the topic
// byte, '+' skips the topic up to the next '/', and '#' takes the rest. For example, f "/a/+" and
// t "/a/b" match with j == m at the end.
bool core_mqtt_topic_match(const char *f, uint32_t n, const char *t, uint32_t m) {
    uint32_t i = 0, j = 0;
    while (i < n) {
        // The topic is used up but filter bytes remain, so only a trailing '+', '#' or "/#" can
        // still match. For example, f "/a/#" and t "/a" stop at i = 2 with "/#" left, which gives
        // true.
        if (j >= m) {
            if (f[i] == '+') {  // an empty last level
                i++;
                continue;
            }
            // '#' also stands for the parent level: /a/# matches /a and /a/.
            return (n - i == 1 && f[i] == '#') || (n - i == 2 && f[i] == '/' && f[i + 1] == '#');
        }
        // Any topic bytes left are covered by '#', which validation has already placed last in the
        // filter.
        if (f[i] == '#') return true;
        if (f[i] == '+') {
            while (j < m && t[j] != '/') j++;
            // A last '+' that stopped at a '/' means the topic has another level. For example,
            // "/a/+" does not match "/a/b/c". Otherwise the filter's next '/' is compared with
            // t[j].
            if (j < m && i + 1 == n) return false;
            i++;
            continue;
        }
        if (f[i] != t[j]) return false;
        i++;
        j++;
    }
    // The filter is used up, so the topic must be too: "/a" does not match "/a/b".
    return j == m;
}

namespace {

// Finds the node whose stored filter equals the len bytes exactly. Comparing the lengths first
// keeps memcmp inside the stored string.
core_mqtt_sub_node_t *find_node(core_mqtt_handle_t *h, const char *topic, uint32_t len) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link);
        if (strlen(node->topic) == len && memcmp(node->topic, topic, len) == 0) return node;
    }
    return nullptr;
}

// Frees the node's handler entries, its topic copy and the node. It does not unlink the node from
// sub_list, so each caller removes it first.
void free_node(core_mqtt_handle_t *h, core_mqtt_sub_node_t *node) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &node->handlers) {
        core_mqtt_list_remove(pos);
        core_mqtt_free(h, CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_handler_node_t, link));
    }
    core_mqtt_free(h, node->topic);
    core_mqtt_free(h, node);
}

// Keeps one entry per handler function on a filter. Adding the same handler again only replaces
// its userdata, so a repeated subscribe does not make it run twice. New handlers are appended, so
// they keep the order they were added in.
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

// Only the length is checked here; the wildcard rules are applied later by
// _core_mqtt_topic_is_valid.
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
    uint32_t prop_len = 0;
    // Under MQTT 5, only the user properties are taken from the caller, and the other property
    // fields stay zero. Under MQTT 3.1.1 no properties are sent, p is null and prop_len stays 0.
    if (v5) {
        if (sub_property != nullptr)
            memcpy(props.user_property, sub_property->user_property, sizeof(props.user_property));
        int32_t res = _core_mqtt_general_property_is_valid(&props);
        if (res < 0) return res;
        prop_len = _core_get_general_property_len(&props);
    }
    uint16_t packet_id = _core_mqtt_packet_id(h);
    const core_mqtt_general_property_t *p = v5 ? &props : nullptr;
    // An UNSUBSCRIBE carries no QoS, so 0 is passed.
    uint8_t q = static_cast<uint8_t>(subscribe ? qos : 0);
    // The first call has a null buffer and gives the size to allocate. The second call, with
    // identical arguments, fills that buffer.
    uint32_t size = core_mqtt_encode_subunsub(nullptr, subscribe, packet_id, p, prop_len, topic, len, q);
    auto pkt = core::block<uint8_t>::alloc(h->sysdep, size, CORE_MQTT_MODULE_NAME);
    if (!pkt) return STATE_SYS_NO_MEMORY;
    core_mqtt_encode_subunsub(pkt.get(), subscribe, packet_id, p, prop_len, topic, len, q);
    int32_t res = core_mqtt_send_packet(h, pkt.get(), size);
    // On success the caller gets the packet identifier, a 16-bit value, so it is never negative.
    return res < 0 ? res : packet_id;
}

// Every input check comes before _core_mqtt_exec_inc, so an early return needs no
// _core_mqtt_exec_dec. The local table is updated before the SUBSCRIBE goes out.
int32_t sub_with_prop(void *handle, char *topic, vexa_mqtt_recv_handler_t handler, uint8_t qos,
                      void *userdata, vexa_mqtt_sub_property_t *sub_property) {
    if (topic == nullptr) return STATE_USER_INPUT_NULL;
    uint32_t len = 0;
    int32_t res = check_filter(topic, &len);
    if (res < 0) return res;
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    // Because qos is unsigned, only 0 and 1 pass.
    if (qos > 1 || len == 0) return STATE_USER_INPUT_OUT_OF_RANGE;
    res = _core_mqtt_topic_is_valid(topic, len);
    if (res < 0) return res;
    res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    core_mqtt_log_str(h->sysdep, STATE_MQTT_LOG_TOPIC, "sub: %.*s\r\n", topic, len);
    {
        core_mqtt_lock lock(h, h->sub_mutex);
        // A null handler records the filter without any handler (see _core_mqtt_sublist_insert).
        res = _core_mqtt_sublist_insert(h, topic, len, handler, userdata);
    }
    if (res >= 0) res = _core_mqtt_subunsub(h, topic, len, qos, sub_property);
    _core_mqtt_exec_dec(h);
    return res;
}

// Removes every local node with exactly this filter, and their handlers, under sub_mutex. The
// UNSUBSCRIBE is sent afterwards, even when no node matched.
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
    // A qos of -1 makes _core_mqtt_subunsub build an UNSUBSCRIBE.
    res = _core_mqtt_subunsub(h, topic, len, -1, sub_property);
    // The caller may free the handlers' userdata next; the receive thread may
    // still be running one of them from its copy.
    int32_t waited = _core_mqtt_wait_topic_handlers(h);
    // A send failure takes precedence; a wait failure is reported only when the send succeeded.
    if (res >= 0 && waited < 0) res = waited;
    _core_mqtt_exec_dec(h);
    return res;
}


// Codes 0 to 2 are the granted QoS, 0x80 is a refusal, and anything else is invalid. For example,
// 0x01 gives max_qos 1 and res 0, while 0x03 gives STATE_MQTT_SUBACK_INVALID with max_qos left at
// the caller's zero.
int32_t suback_result(uint8_t code, uint8_t *max_qos) {
    if (code <= 2) {
        *max_qos = code;
        return STATE_SUCCESS;
    }
    return code == 0x80 ? STATE_MQTT_SUBACK_FAILURE : STATE_MQTT_SUBACK_INVALID;
}

}  // namespace

// Finds or creates the node for the filter, storing a NUL-terminated copy of the topic, then adds
// the handler. sub_with_prop calls this under sub_mutex.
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
    // With a null handler the call succeeds, whether or not the node already existed.
    if (handler == nullptr) return STATE_SUCCESS;
    int32_t res = _core_mqtt_handlerlist_insert(h, node, handler, userdata);
    // Only a node created by this call is undone, so a failed add never drops a subscription that
    // was already there.
    if (res < 0 && created) {
        core_mqtt_list_remove(&node->link);
        free_node(h, node);
    }
    return res;
}

// Removes the handler from the node with this exact filter only. The node stays in sub_list even
// when it is left with no handlers.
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

// Unlinks and frees every node together with its handlers, leaving sub_list empty.
void core_mqtt_sublist_destroy(core_mqtt_handle_t *h) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        core_mqtt_list_remove(pos);
        free_node(h, CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link));
    }
}

void _core_mqtt_subunsuback_handler(core_mqtt_handle_t *h, uint8_t *body, uint32_t len,
                                    uint8_t packet_type) {
    // dispatch passes first & 0xF0, so 0x90 means SUBACK and 0xB0 means UNSUBACK.
    bool suback = packet_type == 0x90;
    bool v5 = core_mqtt_is_v5(h);
    uint32_t offset = 0;
    core_mqtt_ack_t ack;
    // A body too short for its records is dropped rather than read past.
    while (core_mqtt_decode_ack(body, len, v5, suback, &offset, &ack) > 0) {
        vexa_mqtt_recv_t packet;
        memset(&packet, 0, sizeof(packet));
        if (suback) {
            packet.type = VEXA_MQTTRECV_SUBACK;
            packet.data.sub_ack.packet_id = ack.packet_id;
            packet.data.sub_ack.res = suback_result(ack.code, &packet.data.sub_ack.max_qos);
        } else {
            packet.type = VEXA_MQTTRECV_UNSUBACK;
            packet.data.unsub_ack.packet_id = ack.packet_id;
        }
        core_mqtt_deliver(h, &packet);
    }
}

// This path works on both MQTT 3.1.1 and MQTT 5 handles.
extern "C" int32_t vexa_mqtt_sub(void *handle, char *topic, vexa_mqtt_recv_handler_t handler,
                                 uint8_t qos, void *userdata) {
    return sub_with_prop(handle, topic, handler, qos, userdata, nullptr);
}

// The null handle is checked here because core_mqtt_is_v5 reads the handle.
extern "C" int32_t vexa_mqtt_sub_with_prop(void *handle, char *topic, vexa_mqtt_recv_handler_t handler,
                                           uint8_t qos, void *userdata,
                                           vexa_mqtt_sub_property_t *sub_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    if (!core_mqtt_is_v5(static_cast<core_mqtt_handle_t *>(handle))) return STATE_MQTT_NOT_VERSION_5;
    return sub_with_prop(handle, topic, handler, qos, userdata, sub_property);
}

// This path works on both MQTT 3.1.1 and MQTT 5 handles.
extern "C" int32_t vexa_mqtt_unsub(void *handle, char *topic) {
    return unsub_with_prop(handle, topic, nullptr);
}

// The null handle is checked here because core_mqtt_is_v5 reads the handle.
extern "C" int32_t vexa_mqtt_unsub_with_prop(void *handle, char *topic,
                                             vexa_mqtt_unsub_property_t *unsub_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    if (!core_mqtt_is_v5(static_cast<core_mqtt_handle_t *>(handle))) return STATE_MQTT_NOT_VERSION_5;
    return unsub_with_prop(handle, topic, unsub_property);
}
