// Moving whole byte runs through the network connection, with the client's
// status mapping, and releasing the connection.
#include "core_diag.h"
#include "mqtt_handle.h"
#include "vexa_state.h"

namespace {

bool is_port_status(int32_t res) { return res <= -0x0F01 && res >= -0x0FFF; }

}  // namespace

int32_t _core_mqtt_write(core_mqtt_handle_t *h, const uint8_t *buf, uint32_t len, bool recv_held) {
    if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
    int32_t res = h->sysdep->core_sysdep_network_send(h->network_handle, buf, len, h->send_timeout_ms, nullptr);
    if (res >= 0 && static_cast<uint32_t>(res) == len) return res;
    if (res == 0) return STATE_SYS_NETWORK_SEND_TIMEOUT;  // nothing went out: the stream is whole
    // The peer holds the head of a packet whose rest will never follow; any
    // later byte would be read as part of it.
    if (recv_held) {
        core_mqtt_close_network_locked(h);
    } else {
        core_mqtt_lock recv(h, h->recv_mutex);
        core_mqtt_close_network_locked(h);
    }
    if (res > 0) return STATE_SYS_NETWORK_SEND_TIMEOUT;
    return is_port_status(res) ? res : STATE_SYS_NETWORK_SEND_FAILED;
}

int32_t _core_mqtt_read(core_mqtt_handle_t *h, uint8_t *buf, uint32_t len, uint32_t timeout_ms) {
    if (h->network_handle == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
    int32_t res = h->sysdep->core_sysdep_network_recv(h->network_handle, buf, len, timeout_ms, nullptr);
    if (res >= 0) return static_cast<uint32_t>(res) == len ? res : STATE_SYS_NETWORK_RECV_TIMEOUT;
    return is_port_status(res) ? res : STATE_SYS_NETWORK_RECV_FAILED;
}

int32_t _core_mqtt_read_remainlen(core_mqtt_handle_t *h, uint32_t *value) {
    uint32_t v = 0, mult = 1;
    for (uint32_t i = 0;; i++) {
        uint8_t byte = 0;
        int32_t res = _core_mqtt_read(h, &byte, 1, h->recv_timeout_ms);
        if (res < 0) return res;
        if (i == 4) return STATE_MQTT_REMAIN_LEN_INVALID;
        v += (byte & 0x7Fu) * mult;
        mult *= 128;
        if ((byte & 0x80) == 0) break;
    }
    *value = v;
    return STATE_SUCCESS;
}

void core_mqtt_close_network_locked(core_mqtt_handle_t *h) {
    if (h->network_handle != nullptr) h->sysdep->core_sysdep_network_deinit(&h->network_handle);
}

void core_mqtt_close_network(core_mqtt_handle_t *h) {
    core_mqtt_lock send(h, h->send_mutex);
    core_mqtt_lock recv(h, h->recv_mutex);
    core_mqtt_close_network_locked(h);
}

bool core_mqtt_is_connected(core_mqtt_handle_t *h) {
    // Whoever releases the connection holds recv_mutex (after send_mutex).
    core_mqtt_lock recv(h, h->recv_mutex);
    return h->network_handle != nullptr;
}

int32_t core_mqtt_send_packet(core_mqtt_handle_t *h, const uint8_t *buf, uint32_t len) {
    core_mqtt_lock send(h, h->send_mutex);
    return _core_mqtt_write(h, buf, len, false);
}

void core_mqtt_diag(core_mqtt_handle_t *h, uint8_t tag_low, uint8_t value) {
    uint8_t record[4] = {0x00, tag_low, 0x01, value};
    core_diag(h->sysdep, STATE_MQTT_DIAG, record, sizeof(record));
}
