// Connection events: connect / reconnect / disconnect, each reported once
// per change to the application's event handler and the process handlers.
#include "mqtt_handle.h"

namespace {

// Copies the application's event handler and userdata under data_mutex and calls it after the lock
// is released, so the handler runs with no lock held and may call back into setopt. The process
// handlers then get the same event.
void deliver(core_mqtt_handle_t *h, vexa_mqtt_event_t *event) {
    vexa_mqtt_event_handler_t handler;
    void *userdata;
    {
        core_mqtt_lock lock(h, h->data_mutex);
        handler = h->event_handler;
        userdata = h->userdata;
    }
    if (handler != nullptr) handler(h, event, userdata);
    // The process handlers receive the event with no process data.
    _core_mqtt_process_data_process(h, event, nullptr);
}

}  // namespace

// The event type is chosen under state_mutex: the first accepted connection reports CONNECT, every
// later one reports RECONNECT. The reason field is only a filler for these two types.
void _core_mqtt_connect_event_notify(core_mqtt_handle_t *h) {
    vexa_mqtt_event_t event = {VEXA_MQTTEVT_CONNECT, VEXA_MQTT_DISCONNECT_NETWORK};
    {
        core_mqtt_lock lock(h, h->state_mutex);
        // Clearing this arms the next disconnect report for the new connection.
        h->disconnected = 0;
        if (h->has_connected) event.type = VEXA_MQTTEVT_RECONNECT;
        h->has_connected = 1;
    }
    deliver(h, &event);
}

void _core_mqtt_disconnect_event_notify(core_mqtt_handle_t *h,
                                        vexa_mqtt_disconnect_reason_t reason) {
    {
        core_mqtt_lock lock(h, h->state_mutex);
        // Reports at most one disconnect per connection. Nothing is reported before the first
        // connect, or again until a connect clears disconnected.
        if (h->has_connected == 0 || h->disconnected == 1) return;
        h->disconnected = 1;
    }
    vexa_mqtt_event_t event = {VEXA_MQTTEVT_DISCONNECT, reason};
    deliver(h, &event);
}
