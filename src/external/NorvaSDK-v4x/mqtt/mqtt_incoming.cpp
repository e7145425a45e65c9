// Incoming PUBLISH: parse, acknowledge QoS 1, resolve MQTT 5 topic aliases
// and dispatch to the matching topic handlers or the default handler.
#include <string.h>

#include "core_log.h"
#include "mqtt_handle.h"
#include "mqtt_log.h"
#include "mqtt_topic_alias.h"
#include "vexa_state.h"

namespace {

// Snapshot of one subscribed handler and its userdata, taken under sub_mutex so the handler can
// later run with the lock released.
struct handler_copy_t {
    vexa_mqtt_recv_handler_t handler;
    void *userdata;
};

// The handle whose topic handlers this thread is running, if any.
thread_local const core_mqtt_handle_t *t_running_handlers_of = nullptr;

void send_puback(core_mqtt_handle_t *h, uint16_t packet_id) {
    uint8_t ack[4];
    core_mqtt_send_packet(h, ack, core_mqtt_encode_puback(ack, packet_id));
}

// Copies the matching handlers under sub_mutex so that they run unlocked.
handler_copy_t *collect_handlers(core_mqtt_handle_t *h, const char *topic, uint32_t len,
                                 uint32_t *count) {
    core_mqtt_lock lock(h, h->sub_mutex);
    // Two passes under the same lock: the first counts matching handlers to size the array, and
    // the second fills it, so the count cannot change in between. For example, two matching
    // filters with 1 and 2 handlers give n = 3.
    uint32_t n = 0;
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link);
        if (!core_mqtt_topic_match(node->topic, static_cast<uint32_t>(strlen(node->topic)), topic, len))
            continue;
        CORE_MQTT_LIST_FOR_EACH_SAFE(hp, hn, &node->handlers) n++;
    }
    *count = 0;
    if (n == 0) return nullptr;
    auto *copies = static_cast<handler_copy_t *>(core_mqtt_alloc(h, n * sizeof(handler_copy_t)));
    if (copies == nullptr) return nullptr;
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->sub_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_sub_node_t, link);
        if (!core_mqtt_topic_match(node->topic, static_cast<uint32_t>(strlen(node->topic)), topic, len))
            continue;
        CORE_MQTT_LIST_FOR_EACH_SAFE(hp, hn, &node->handlers) {
            auto *entry = CORE_MQTT_LIST_ENTRY(hp, core_mqtt_sub_handler_node_t, link);
            copies[(*count)++] = {entry->handler, entry->userdata};
        }
    }
    // Counted before sub_mutex is left: a remover that takes it next sees the run.
    if (*count > 0) h->topic_handlers_running++;
    return copies;
}

}  // namespace

// Hands topic_handlers_running and sub_mutex to the shared wait, which looks for the counter to
// reach zero.
int32_t _core_mqtt_wait_topic_handlers(core_mqtt_handle_t *h) {
    // A handler of h calling this on its own thread keeps the counter above zero until it returns.
    if (t_running_handlers_of == h) return STATE_SUCCESS;  // it would wait for itself
    return _core_mqtt_wait_zero(h, h->sub_mutex, &h->topic_handlers_running, 1);
}

int32_t _core_mqtt_pub_handler(core_mqtt_handle_t *h, uint8_t *body, uint32_t len, uint8_t qos) {
    bool v5 = core_mqtt_is_v5(h);
    core_mqtt_publish_t in;
    // Past this point props holds decoded data, so each return that follows releases it first.
    int32_t res = core_mqtt_decode_publish(h->sysdep, body, len, qos, v5, &in);
    if (res < 0) return res;
    core_mqtt_general_property_t &props = in.props;
    char *topic = in.topic;
    uint32_t topic_len = in.topic_len;
    uint16_t packet_id = in.packet_id;
    vexa_mqtt_pub_property_t pub_prop;
    memset(&pub_prop, 0, sizeof(pub_prop));
    char *alias_topic = nullptr;
    if (v5) {
        pub_prop.message_expiry_interval = props.message_expiry_interval;
        pub_prop.topic_alias = props.topic_alias;
        memcpy(pub_prop.user_property, props.user_property, sizeof(pub_prop.user_property));
        // A non-null alias_topic is a heap string resolved from the alias; it replaces the topic
        // and is freed at the end.
        res = _core_mqtt_process_topic_alias(h, topic, topic_len, props.topic_alias, &alias_topic);
        if (res < 0) {
            core_mqtt_general_property_release(h->sysdep, &props);
            return res;
        }
        if (alias_topic != nullptr) {
            topic = alias_topic;
            topic_len = static_cast<uint32_t>(strlen(alias_topic));
        }
    }

    vexa_mqtt_recv_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = VEXA_MQTTRECV_PUBLISH;
    packet.data.pub.qos = qos;
    packet.data.pub.topic = topic;
    packet.data.pub.topic_len = static_cast<uint16_t>(topic_len);
    packet.data.pub.payload = in.payload;
    packet.data.pub.payload_len = in.payload_len;
    // pub_prop lives on this stack frame, so handlers can use it only while they are being called.
    packet.data.pub.pub_prop = v5 ? &pub_prop : nullptr;

    // The QoS 1 acknowledgement goes out before any handler runs.
    if (qos == 1) send_puback(h, packet_id);
    core_mqtt_log_str(h->sysdep, STATE_MQTT_LOG_TOPIC, "pub: %.*s\r\n", topic, topic_len);
    core_log_hexdump(STATE_MQTT_LOG_HEXDUMP, '<', packet.data.pub.payload, packet.data.pub.payload_len);

    uint32_t count = 0;
    handler_copy_t *copies = collect_handlers(h, topic, topic_len, &count);
    if (count > 0) {
        // The previous value is restored afterwards, so a nested dispatch for another handle on
        // this thread still marks the outer handle on return.
        const core_mqtt_handle_t *outer = t_running_handlers_of;
        t_running_handlers_of = h;
        vexa_mqtt_recv_handler_t unused;
        void *handle_userdata;
        core_mqtt_recv_handler(h, &unused, &handle_userdata);
        for (uint32_t i = 0; i < count; i++) {
            // A handler registered without userdata receives the handle-wide userdata instead.
            void *userdata = copies[i].userdata != nullptr ? copies[i].userdata : handle_userdata;
            copies[i].handler(h, &packet, userdata);
        }
        t_running_handlers_of = outer;
        // The decrement is taken under sub_mutex, like the increment in collect_handlers, so a
        // waiter sees a consistent count.
        core_mqtt_lock lock(h, h->sub_mutex);
        h->topic_handlers_running--;
    }
    core_mqtt_free(h, copies);
    // The default path runs only when no topic handler was collected, which includes the case
    // where the copy allocation failed.
    if (count == 0) core_mqtt_deliver(h, &packet);

    core_mqtt_general_property_release(h->sysdep, &props);
    core_mqtt_free(h, alias_topic);
    return STATE_SUCCESS;
}
