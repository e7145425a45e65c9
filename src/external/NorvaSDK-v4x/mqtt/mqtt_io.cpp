// Moving whole byte runs through the network connection, the shared
// connection record, the send gate, and the client's status mapping.
#include "core_diag.h"
#include "mqtt_handle.h"
#include "vexa_state.h"

namespace {

bool is_port_status(int32_t res) { return res <= -0x0F01 && res >= -0x0FFF; }

// Drops one use of net under state_mutex; true when the caller must release it.
bool drop_use_locked(core_mqtt_net_t *net) {
    net->users--;
    return net->users == 0 && net->detached;
}

void release(core_mqtt_handle_t *h, core_mqtt_net_t *net) {
    if (net->handle != nullptr) h->sysdep->core_sysdep_network_deinit(&net->handle);
    core_mqtt_free(h, net);
}

// Detaches the installed net under state_mutex; returns it when nobody uses it.
core_mqtt_net_t *detach_locked(core_mqtt_handle_t *h) {
    core_mqtt_net_t *net = h->net;
    if (net == nullptr) return nullptr;
    h->net = nullptr;
    net->detached = 1;
    return net->users == 0 ? net : nullptr;
}

}  // namespace

int32_t core_mqtt_raw_send(core_mqtt_handle_t *h, void *nh, const uint8_t *buf, uint32_t len,
                           uint32_t timeout_ms, bool *broken) {
    *broken = false;
    int32_t res = h->sysdep->core_sysdep_network_send(nh, buf, len, timeout_ms, nullptr);
    if (res >= 0 && static_cast<uint32_t>(res) == len) return res;
    if (res == 0) return STATE_SYS_NETWORK_SEND_TIMEOUT;  // nothing went out: the stream is whole
    // The peer holds the head of a packet whose rest will never follow; any
    // later byte would be read as part of it.
    *broken = true;
    if (res > 0) return STATE_SYS_NETWORK_SEND_TIMEOUT;
    return is_port_status(res) ? res : STATE_SYS_NETWORK_SEND_FAILED;
}

int32_t core_mqtt_raw_recv(core_mqtt_handle_t *h, void *nh, uint8_t *buf, uint32_t len,
                           uint32_t timeout_ms) {
    int32_t res = h->sysdep->core_sysdep_network_recv(nh, buf, len, timeout_ms, nullptr);
    if (res >= 0) return static_cast<uint32_t>(res) == len ? res : STATE_SYS_NETWORK_RECV_TIMEOUT;
    return is_port_status(res) ? res : STATE_SYS_NETWORK_RECV_FAILED;
}

int32_t core_mqtt_raw_read_remainlen(core_mqtt_handle_t *h, void *nh, uint32_t timeout_ms,
                                     uint32_t *value) {
    uint8_t bytes[4];
    for (uint32_t n = 0; n < sizeof(bytes);) {
        int32_t res = core_mqtt_raw_recv(h, nh, &bytes[n], 1, timeout_ms);
        if (res < 0) return res;
        n++;
        uint32_t used = 0;
        res = core_mqtt_vbi_decode(bytes, n, value, &used);
        if (res != STATE_MQTT_PROPERTY_OVERRUN) return res;
    }
    return STATE_MQTT_REMAIN_LEN_INVALID;
}

core_mqtt_net_t *core_mqtt_net_get(core_mqtt_handle_t *h, core_mqtt_conn_t *c) {
    core_mqtt_lock lock(h, h->state_mutex);
    core_mqtt_net_t *net = h->net;
    if (net != nullptr) net->users++;
    if (c != nullptr) *c = h->conn;
    return net;
}

void core_mqtt_net_put(core_mqtt_handle_t *h, core_mqtt_net_t *net) {
    if (net == nullptr) return;
    bool last;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        last = drop_use_locked(net);
    }
    if (last) release(h, net);
}

void core_mqtt_net_close(core_mqtt_handle_t *h, core_mqtt_net_t *net) {
    core_mqtt_net_t *free_now;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        if (net != nullptr && net != h->net) return;  // closed already
        free_now = detach_locked(h);
    }
    if (free_now != nullptr) release(h, free_now);
}

bool core_mqtt_net_install(core_mqtt_handle_t *h, void *nh, core_mqtt_conn_t *c, bool automatic) {
    auto *net = static_cast<core_mqtt_net_t *>(core_mqtt_alloc(h, sizeof(core_mqtt_net_t)));
    if (net == nullptr) {
        h->sysdep->core_sysdep_network_deinit(&nh);
        return false;
    }
    net->handle = nh;
    net->users = 0;
    net->detached = 0;
    core_mqtt_net_t *old = net;
    bool installed = false;
    {
        // The aliases of the connection before mean nothing to this one; a
        // sender checks the generation under the same lock before it adds one.
        core_mqtt_lock alias(h, h->topic_alias_mutex);
        core_mqtt_lock lock(h, h->state_mutex);
        // Unless the application disconnected while this reconnect was under way.
        if (!automatic || !h->disconnect_api_called) {
            core_mqtt_topic_alias_clear_locked(h);
            h->server_topic_alias_max = c->topic_alias_max;
            old = detach_locked(h);
            c->gen = h->conn.gen + 1;
            h->conn = *c;
            h->net = net;
            h->heartbeat_lost_times = 0;
            installed = true;
        }
    }
    if (old != nullptr) release(h, old);
    return installed;
}

bool core_mqtt_is_connected(core_mqtt_handle_t *h) {
    core_mqtt_lock lock(h, h->state_mutex);
    return h->net != nullptr;
}

int32_t core_mqtt_send_begin(core_mqtt_handle_t *h, core_mqtt_sender_t *s) {
    const vexa_sysdep_portfile_t *sysdep = h->sysdep;
    s->net = nullptr;
    for (;;) {
        {
            core_mqtt_lock lock(h, h->state_mutex);
            if (h->net == nullptr) return STATE_SYS_NETWORK_NOT_CONNECTED;
            if (h->send_busy == 0) {
                h->send_busy = 1;
                s->net = h->net;
                s->net->users++;
                s->conn = h->conn;
                return STATE_SUCCESS;
            }
        }
        // The clock is read only when there is a wait: the common case is free.
        uint64_t now = sysdep->core_sysdep_time();
        if (!s->waited) {
            s->waited = true;
            s->start = now;
        }
        if (now < s->start) s->start = now;  // the clock stepped back
        if (now - s->start >= s->timeout_ms) return STATE_SYS_NETWORK_SEND_TIMEOUT;
        sysdep->core_sysdep_sleep(1);
    }
}

int32_t core_mqtt_send_write(core_mqtt_handle_t *h, core_mqtt_sender_t *s, const uint8_t *buf,
                             uint32_t len) {
    uint32_t left = s->timeout_ms;
    if (s->waited) {
        uint64_t now = h->sysdep->core_sysdep_time();
        uint64_t used = now >= s->start ? now - s->start : 0;
        // The gate came late: the write still gets a moment, as a send with a
        // time-out of 0 would block on some ports.
        left = used < s->timeout_ms ? static_cast<uint32_t>(s->timeout_ms - used) : 1;
    }
    bool broken = false;
    int32_t res = core_mqtt_raw_send(h, s->net->handle, buf, len, left, &broken);
    if (broken) core_mqtt_net_close(h, s->net);
    return res;
}

void core_mqtt_send_end(core_mqtt_handle_t *h, core_mqtt_sender_t *s) {
    if (s->net == nullptr) return;
    bool last;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        h->send_busy = 0;
        last = drop_use_locked(s->net);
    }
    if (last) release(h, s->net);
    s->net = nullptr;
}

int32_t core_mqtt_send_packet(core_mqtt_handle_t *h, const uint8_t *buf, uint32_t len) {
    core_mqtt_sender_t s;
    {
        core_mqtt_lock lock(h, h->data_mutex);
        s.timeout_ms = h->send_timeout_ms;
    }
    int32_t res = core_mqtt_send_begin(h, &s);
    if (res < 0) return res;
    res = core_mqtt_send_write(h, &s, buf, len);
    core_mqtt_send_end(h, &s);
    return res;
}

void core_mqtt_diag(core_mqtt_handle_t *h, uint8_t tag_low, uint8_t value) {
    uint8_t record[4] = {0x00, tag_low, 0x01, value};
    core_diag(h->sysdep, STATE_MQTT_DIAG, record, sizeof(record));
}
