// The receive loop (reconnect, one packet per call, dispatch), the process
// pass (keep-alive, QoS 1 resend, process handlers) and PINGREQ.
#include <string.h>

#include "mqtt_handle.h"
#include "mqtt_log.h"
#include "vexa_state.h"

int32_t _core_mqtt_heartbeat(core_mqtt_handle_t *h) {
    core_mqtt_diag(h, 0x20, 0x00);
    uint8_t ping[2];
    core_mqtt_encode_pingreq(ping);
    int32_t res = core_mqtt_send_packet(h, ping, sizeof(ping));
    return res < 0 ? res : STATE_SUCCESS;
}

namespace {

// The longest a blocked read goes without looking whether its connection was
// closed or the handle is being released.
constexpr uint32_t kReadSliceMs = 50;

bool auto_reconnect_allowed(core_mqtt_handle_t *h) {
    uint8_t enabled;
    {
        core_mqtt_lock data(h, h->data_mutex);
        enabled = h->reconnect_enabled;
    }
    core_mqtt_lock lock(h, h->state_mutex);
    return enabled == 1 && h->disconnect_api_called == 0;
}

void reconnected(core_mqtt_handle_t *h) {
    core_mqtt_log(h->sysdep, STATE_MQTT_LOG_CONNECT, "MQTT network reconnect success\r\n");
    _core_mqtt_connect_event_notify(h);
}

int32_t reconnect(core_mqtt_handle_t *h) {
    int32_t res = _core_mqtt_connect(h, nullptr, false, true);
    {
        core_mqtt_lock lock(h, h->state_mutex);
        h->connecting--;
    }
    if (res == STATE_MQTT_CONNECT_ACCEPTED) {
        reconnected(h);
        return STATE_SUCCESS;
    }
    return res;
}

// Reconnect after a network loss, at most once per reconnect interval, and
// not while another connect is under way.
int32_t timed_reconnect(core_mqtt_handle_t *h) {
    uint32_t interval;
    {
        core_mqtt_lock data(h, h->data_mutex);
        interval = h->reconnect_interval_ms;
    }
    {
        core_mqtt_lock lock(h, h->state_mutex);
        uint64_t now = h->sysdep->core_sysdep_time();
        if (now < h->reconnect_last_retry_ms) h->reconnect_last_retry_ms = now;
        if (h->connecting != 0 || now - h->reconnect_last_retry_ms < interval)
            return STATE_SYS_NETWORK_NOT_CONNECTED;
        h->reconnect_last_retry_ms = now;
        h->connecting++;
    }
    core_mqtt_log(h->sysdep, STATE_MQTT_LOG_RECONNECTING, "MQTT network disconnect, try to reconnecting...\r\n");
    return reconnect(h);
}

// After unanswered keep-alives the connection is given up: reconnect at
// once, or with reconnect off leave it closed.
int32_t heartbeat_reconnect(core_mqtt_handle_t *h) {
    uint32_t lost;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        lost = h->heartbeat_lost_times;
        if (lost <= h->heartbeat_max_lost) return STATE_SUCCESS;
        h->heartbeat_lost_times = 0;
    }
    core_mqtt_net_close(h, nullptr);
    _core_mqtt_disconnect_event_notify(h, VEXA_MQTT_DISCONNECT_HEARTBEAT);
    if (!auto_reconnect_allowed(h)) return STATE_SUCCESS;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        if (h->connecting != 0) return STATE_SUCCESS;
        h->connecting++;
    }
    core_mqtt_log_u32(h->sysdep, STATE_MQTT_LOG_RECONNECTING,
                      "MQTT heartbeat lost %d times, try to reconnecting...\r\n", lost);
    return reconnect(h);
}

int32_t handle_puback(core_mqtt_handle_t *h, const uint8_t *body, uint32_t len) {
    uint16_t packet_id = 0;
    uint8_t reason = 0;
    int32_t res = core_mqtt_decode_puback(body, len, core_mqtt_is_v5(h), &packet_id, &reason);
    if (res < 0) return res;
    // The answer to a copy whose message was answered already tells nothing new.
    if (!core_mqtt_publist_remove(h, packet_id)) return STATE_SUCCESS;
    core_mqtt_puback_record(h, packet_id, reason, reason >= 0x80 ? STATE_MQTT_PUBACK_FAILURE : STATE_SUCCESS);
    return STATE_SUCCESS;
}

int32_t handle_pingresp(core_mqtt_handle_t *h, uint32_t remain) {
    if (remain != 0) return STATE_MQTT_PINGRESP_INVALID;
    uint64_t now = h->sysdep->core_sysdep_time();
    {
        core_mqtt_lock lock(h, h->state_mutex);
        uint64_t rtt = now - h->heartbeat_last_send_ms;
        if (now >= h->heartbeat_last_send_ms && rtt <= 9999) h->nwkstats.rtt = (h->nwkstats.rtt + rtt) / 2;
    }
    vexa_mqtt_recv_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = VEXA_MQTTRECV_PINGRESP;
    core_mqtt_deliver(h, &packet);
    core_mqtt_diag(h, 0x20, 0x01);
    return STATE_SUCCESS;
}

int32_t handle_server_disconnect(core_mqtt_handle_t *h, const uint8_t *body, uint32_t len) {
    if (len == 0) return STATE_SUCCESS;
    if (len == 1 && core_mqtt_is_v5(h)) return STATE_SUCCESS;
    vexa_mqtt_recv_t packet;
    memset(&packet, 0, sizeof(packet));
    packet.type = VEXA_MQTTRECV_DISCONNECT;
    packet.data.server_disconnect.reason_code = body[0];
    core_mqtt_deliver(h, &packet);
    core_mqtt_net_close(h, nullptr);
    _core_mqtt_disconnect_event_notify(h, VEXA_MQTT_DISCONNECT_NETWORK);
    core_mqtt_log(h->sysdep, STATE_MQTT_LOG_DISCONNECT, "MQTT receives server disconnect, disconnect\r\n");
    return STATE_SUCCESS;
}

int32_t dispatch(core_mqtt_handle_t *h, uint8_t first, uint8_t *body, uint32_t remain) {
    switch (first & 0xF0) {
        case 0x30: return _core_mqtt_pub_handler(h, body, remain, static_cast<uint8_t>((first >> 1) & 0x03));
        case 0x40: return handle_puback(h, body, remain);
        case 0x50:
        case 0x60:
        case 0x70: return STATE_SUCCESS;
        case 0x90:
        case 0xB0: _core_mqtt_subunsuback_handler(h, body, remain, first & 0xF0); return STATE_SUCCESS;
        case 0xD0: return handle_pingresp(h, remain);
        case 0xE0: return handle_server_disconnect(h, body, remain);
        default: return STATE_MQTT_PACKET_TYPE_UNEXPECTED;
    }
}

// Whether a reader of net should give up waiting: the connection was closed
// or the handle is being released.
bool reader_stopped(core_mqtt_handle_t *h, core_mqtt_net_t *net) {
    {
        core_mqtt_lock data(h, h->data_mutex);
        if (h->exec_enabled == 0) return true;
    }
    core_mqtt_lock lock(h, h->state_mutex);
    return net->detached != 0;
}

// Waits up to timeout_ms for the first byte of a packet, a slice at a time.
// A receive that times out has waited its slice, so the slices add up to the
// time waited without a clock (which may step).
int32_t read_first(core_mqtt_handle_t *h, core_mqtt_net_t *net, uint32_t timeout_ms, uint8_t *first) {
    for (uint32_t waited = 0;;) {
        uint32_t left = timeout_ms - waited;
        uint32_t slice = left < kReadSliceMs ? left : kReadSliceMs;
        int32_t res = core_mqtt_raw_recv(h, net->handle, first, 1, slice);
        waited += slice;
        if (res != STATE_SYS_NETWORK_RECV_TIMEOUT || waited >= timeout_ms || reader_stopped(h, net)) return res;
    }
}

// Reads one packet under recv_mutex. Returns 1 with *first / *body / *remain
// set, 0 when nothing arrived, or a negative status (connection released).
int32_t read_packet(core_mqtt_handle_t *h, uint32_t timeout_ms, uint8_t *first, uint8_t **body,
                    uint32_t *remain) {
    core_mqtt_lock recv(h, h->recv_mutex);
    core_mqtt_net_t *net = core_mqtt_net_get(h, nullptr);
    if (net == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
    int32_t res = read_first(h, net, timeout_ms, first);
    if (res == STATE_SYS_NETWORK_RECV_TIMEOUT) {
        core_mqtt_net_put(h, net);
        return 0;
    }
    if (res >= 0) res = core_mqtt_raw_read_remainlen(h, net->handle, timeout_ms, remain);
    if (res >= 0 && *remain != 0) {
        *body = static_cast<uint8_t *>(core_mqtt_alloc(h, *remain));
        if (*body == nullptr) {
            res = STATE_SYS_NO_MEMORY;
        } else {
            res = core_mqtt_raw_recv(h, net->handle, *body, *remain, timeout_ms);
            if (res < 0) {
                core_mqtt_free(h, *body);
                *body = nullptr;
                if (res == STATE_SYS_NETWORK_RECV_TIMEOUT) res = STATE_MQTT_PACKET_BODY_TIMEOUT;
            }
        }
    }
    if (res < 0) core_mqtt_net_close(h, net);
    core_mqtt_net_put(h, net);
    return res < 0 ? res : 1;
}

}  // namespace

extern "C" int32_t vexa_mqtt_recv(void *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    uint32_t timeout_ms = 0;
    int32_t res = _core_mqtt_exec_inc(h, nullptr, &timeout_ms);
    if (res < 0) return res;

    if (!core_mqtt_is_connected(h)) {
        _core_mqtt_disconnect_event_notify(h, VEXA_MQTT_DISCONNECT_NETWORK);
        if (auto_reconnect_allowed(h)) {
            res = timed_reconnect(h);
            if (res < 0) {
                _core_mqtt_exec_dec(h);
                return res;
            }
        }
    }
    res = heartbeat_reconnect(h);
    if (res < 0) {
        _core_mqtt_exec_dec(h);
        return res;
    }

    uint8_t first = 0;
    uint8_t *body = nullptr;
    uint32_t remain = 0;
    res = read_packet(h, timeout_ms, &first, &body, &remain);
    if (res <= 0) {
        _core_mqtt_exec_dec(h);
        return res;
    }
    {
        core_mqtt_lock lock(h, h->state_mutex);
        h->heartbeat_lost_times = 0;
    }
    res = dispatch(h, first, body, remain);
    core_mqtt_free(h, body);
    if (res < 0) core_mqtt_net_close(h, nullptr);
    _core_mqtt_exec_dec(h);
    return res;
}

extern "C" int32_t vexa_mqtt_process(void *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    int32_t res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;

    uint32_t interval;
    {
        core_mqtt_lock data(h, h->data_mutex);
        interval = h->heartbeat_interval_ms;
    }
    uint64_t now = h->sysdep->core_sysdep_time();
    bool due;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        // A clock that reads earlier than the last ping restarts the wait.
        if (now < h->heartbeat_last_send_ms) h->heartbeat_last_send_ms = now;
        // The server's keep-alive, when shorter, is the one that counts.
        if (h->conn.keep_alive_ms != 0 && h->conn.keep_alive_ms < interval) interval = h->conn.keep_alive_ms;
        due = now - h->heartbeat_last_send_ms >= interval;
    }
    int32_t ping = STATE_SUCCESS;
    if (due) {
        ping = _core_mqtt_heartbeat(h);
        if (ping >= 0) {
            core_mqtt_lock lock(h, h->state_mutex);
            h->heartbeat_last_send_ms = now;
            h->heartbeat_lost_times++;
        }
    }
    core_mqtt_repub(h);
    _core_mqtt_process_data_process(h, nullptr, nullptr);
    _core_mqtt_exec_dec(h);
    return ping;
}

extern "C" int32_t vexa_mqtt_heartbeat(void *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    int32_t res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    res = _core_mqtt_heartbeat(h);
    _core_mqtt_exec_dec(h);
    return res;
}
