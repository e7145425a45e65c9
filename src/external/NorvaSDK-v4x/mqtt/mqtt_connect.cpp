// Connect (CONNECT / CONNACK for both protocol versions) and disconnect.
#include <string.h>

#include "core_auth.h"
#include "core_global.h"
#include "core_log.h"
#include "mqtt_handle.h"
#include "mqtt_log.h"
#include "vexa_state.h"

// Masks the secret for logging: at most its first 4 characters followed by "...", so "abcdefgh"
// logs as "abcd..." and a NULL secret logs as "...". 4 + 3 = 7 bytes leaves the zero-filled last
// byte of masked as the terminator.
void core_mqtt_log_secret(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *secret) {
    // Keep the line (its code tells the sign-in happened) but not the secret.
    char masked[8] = {0};
    size_t n = secret == nullptr ? 0 : strnlen(secret, 4);
    memcpy(masked, secret, n);
    memcpy(masked + n, "...", 3);
    core_log1(sysdep, code, "%s\r\n", masked);
}

namespace {

// Statuses from -0x0F01 down to -0x0FFF pass through port_or unchanged; any other negative status
// is replaced by the caller's fallback.
bool is_port_status(int32_t res) { return res <= -0x0F01 && res >= -0x0FFF; }

int32_t port_or(int32_t res, int32_t fallback) { return is_port_status(res) ? res : fallback; }

// Regenerates username, password and client id together from the product key, device name and
// secret. It stops at the first failure and wipes all three again, so a half-built set never
// survives. On success it logs the username in full and the password masked.
int32_t generate_credentials(core_mqtt_handle_t *h, const char *secure_mode) {
    if (h->product_key == nullptr) return STATE_USER_INPUT_PRODUCT_KEY_MISSING;
    if (h->device_name == nullptr) return STATE_USER_INPUT_DEVICE_NAME_MISSING;
    if (h->device_secret == nullptr) return STATE_USER_INPUT_DEVICE_SECRET_MISSING;
    _core_mqtt_sign_clean(h);
    int32_t res = core_auth_mqtt_username(h->sysdep, &h->username, h->product_key, h->device_name,
                                          CORE_MQTT_MODULE_NAME);
    if (res >= 0)
        res = core_auth_mqtt_password(h->sysdep, &h->password, h->product_key, h->device_name,
                                      h->device_secret, h->short_clientid, CORE_MQTT_MODULE_NAME);
    if (res >= 0)
        res = core_auth_mqtt_clientid(h->sysdep, &h->clientid, h->product_key, h->device_name,
                                      secure_mode, h->extend_clientid, h->short_clientid,
                                      CORE_MQTT_MODULE_NAME);
    if (res < 0) {
        _core_mqtt_sign_clean(h);
        return res;
    }
    core_log1(h->sysdep, STATE_MQTT_LOG_USERNAME, "%s\r\n", h->username);
    core_mqtt_log_secret(h->sysdep, STATE_MQTT_LOG_PASSWORD, h->password);
    return STATE_SUCCESS;
}

// Applies the options one by one and stops at the first failing setopt. The credential option is
// set only when the handle has one, and a failing port status is kept over the generic setopt
// failure.
int32_t configure_network(core_mqtt_handle_t *h, void *nh, char *backup_ip) {
    const vexa_sysdep_portfile_t *s = h->sysdep;
    core_sysdep_socket_type_t type = CORE_SYSDEP_SOCKET_TCP_CLIENT;
    int32_t res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_SOCKET_TYPE, &type);
    if (res >= 0) res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_HOST, h->host);
    if (res >= 0) res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_BACKUP_IP, backup_ip);
    if (res >= 0) res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_PORT, &h->port);
    if (res >= 0)
        res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_CONNECT_TIMEOUT_MS, &h->connect_timeout_ms);
    if (res >= 0 && h->cred != nullptr) res = s->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_CRED, h->cred);
    return res < 0 ? port_or(res, STATE_SYS_NETWORK_SETOPT_FAILED) : STATE_SUCCESS;
}

// key is 65 zero-filled bytes that core_auth_tls_psk fills. The identity it returns is freed here
// once setopt has been called, whatever setopt returned.
int32_t configure_psk(core_mqtt_handle_t *h, void *nh) {
    char *identity = nullptr;
    char key[65] = {0};
    int32_t res = core_auth_tls_psk(h->sysdep, &identity, key, h->product_key, h->device_name,
                                    h->device_secret, CORE_MQTT_MODULE_NAME);
    if (res < 0) return res;
    core_log1(h->sysdep, STATE_MQTT_LOG_PSK, "%s\r\n", identity);
    core_mqtt_log_secret(h->sysdep, STATE_MQTT_LOG_PSK, key);
    core_sysdep_psk_t psk = {identity, key};
    res = h->sysdep->core_sysdep_network_setopt(nh, CORE_SYSDEP_NETWORK_PSK, &psk);
    h->sysdep->core_sysdep_free(identity);
    return res < 0 ? port_or(res, STATE_SYS_NETWORK_SETOPT_FAILED) : STATE_SUCCESS;
}

// Opens the TCP/TLS connection while recording timing in nwkstats. state_mutex is held only while
// the stats are written, not during the blocking establish call, so other threads can read the
// stats meanwhile.
int32_t establish(core_mqtt_handle_t *h, void *nh) {
    const vexa_sysdep_portfile_t *s = h->sysdep;
    uint64_t start = s->core_sysdep_time();
    {
        core_mqtt_lock lock(h, h->state_mutex);
        h->nwkstats.connect_timestamp = start;
    }
    int32_t res = s->core_sysdep_network_establish(nh);
    core_mqtt_lock lock(h, h->state_mutex);
    if (res < 0) {
        h->nwkstats.failed_timestamp = start;
        h->nwkstats.failed_error_code = res;
        return port_or(res, STATE_SYS_NETWORK_ESTABLISH_FAILED);
    }
    h->nwkstats.connect_time_used = static_cast<uint32_t>(s->core_sysdep_time() - start);
    return STATE_SUCCESS;
}

// The MQTT 5 property block of CONNECT: the one kept from an earlier connect,
// or a fresh encoding of conn_property that is kept for reconnects.
int32_t connect_properties(core_mqtt_handle_t *h, vexa_mqtt_conn_property_t *conn_property) {
    // Under MQTT 5 the block from an earlier connect is reused as it is; prepare frees it first
    // when fresh properties are asked for.
    if (h->pre_connect_property != nullptr) return STATE_SUCCESS;
    core_mqtt_general_property_t props;
    memset(&props, 0, sizeof(props));
    if (conn_property != nullptr) {
        props.topic_alias_max = conn_property->topic_alias_max;
        memcpy(props.user_property, conn_property->user_property, sizeof(props.user_property));
    }
    int32_t res = _core_mqtt_general_property_is_valid(&props);
    if (res < 0) return res;
    uint32_t len = _core_get_general_property_len(&props);
    // The block is the encoded property length followed by the properties, e.g. 3 bytes of
    // properties take 1 length byte, giving a 4-byte block.
    uint32_t block_len = len + _core_mqtt_remain_len_size(len);
    auto *block = static_cast<uint8_t *>(core_mqtt_alloc(h, block_len));
    if (block == nullptr) return STATE_SYS_NO_MEMORY;
    core_mqtt_write_property_block(block, &props, len);
    // The handle now owns the block, and later reconnects reuse it until a connect with fresh
    // properties replaces it.
    h->pre_connect_property = block;
    h->pre_connect_property_len = block_len;
    core_mqtt_lock lock(h, h->topic_alias_mutex);
    // The advertised topic alias maximum is published under topic_alias_mutex, and only when a new
    // block is built.
    h->rx_topic_alias_max = props.topic_alias_max;
    return STATE_SUCCESS;
}

// What one connect attempt needs, taken from the options under data_mutex.
struct connect_plan_t {
    // Created and configured by prepare; _core_mqtt_connect either installs it or deinits it, and
    // it stays NULL when prepare fails before network init.
    void *nh;                    // configured, not yet connected
    core::block<uint8_t> packet;  // the CONNECT
    uint32_t packet_len;
    uint32_t send_timeout_ms;
    uint32_t recv_timeout_ms;
    uint8_t clean_session;
    bool v5;
};

// Encodes in two passes, first sizing with a NULL buffer, then writing into a block of that size.
// Each string travels with a two-byte length, hence the 0xFFFF cap. prepare has already made sure
// that clientid, username and password are set.
int32_t build_connect(core_mqtt_handle_t *h, connect_plan_t *plan) {
    size_t cid = strlen(h->clientid), user = strlen(h->username), pass = strlen(h->password);
    if (cid > 0xFFFF || user > 0xFFFF || pass > 0xFFFF) return STATE_USER_INPUT_OUT_OF_RANGE;
    core_mqtt_connect_fields_t f;
    f.v5 = plan->v5;
    f.clean_session = h->clean_session;
    f.keep_alive_s = h->keep_alive_s;
    f.props = plan->v5 ? h->pre_connect_property : nullptr;
    f.props_len = plan->v5 ? h->pre_connect_property_len : 0;
    f.clientid = h->clientid;
    f.username = h->username;
    f.password = h->password;
    f.clientid_len = static_cast<uint32_t>(cid);
    f.username_len = static_cast<uint32_t>(user);
    f.password_len = static_cast<uint32_t>(pass);
    uint32_t size = core_mqtt_encode_connect(nullptr, &f);
    plan->packet = core::block<uint8_t>::alloc(h->sysdep, size, CORE_MQTT_MODULE_NAME);
    if (!plan->packet) return STATE_SYS_NO_MEMORY;
    plan->packet_len = core_mqtt_encode_connect(plan->packet.get(), &f);
    return STATE_SUCCESS;
}

// Under data_mutex: credentials, a configured network handle and the CONNECT.
int32_t prepare(core_mqtt_handle_t *h, vexa_mqtt_conn_property_t *conn_property, bool fresh_properties,
                connect_plan_t *plan) {
    const vexa_sysdep_portfile_t *s = h->sysdep;
    // Runs under data_mutex. It copies the options the attempt needs into plan so that the
    // handshake can run without the lock.
    if (h->host == nullptr) return STATE_USER_INPUT_HOST_MISSING;
    plan->v5 = core_mqtt_is_v5(h);
    plan->send_timeout_ms = h->send_timeout_ms;
    plan->recv_timeout_ms = h->recv_timeout_ms;
    plan->clean_session = h->clean_session;
    const char *secure_mode = h->security_mode;
    // With no explicit mode, "2" is used when a credential other than
    // VEXA_SYSDEP_NETWORK_CRED_NONE is set, otherwise "3".
    if (secure_mode == nullptr)
        secure_mode = (h->cred != nullptr && h->cred->option != VEXA_SYSDEP_NETWORK_CRED_NONE) ? "2" : "3";
    // Credentials are generated only when one of the three is missing, so values already on the
    // handle are kept.
    if (h->username == nullptr || h->password == nullptr || h->clientid == nullptr) {
        int32_t res = generate_credentials(h, secure_mode);
        if (res < 0) return res;
    }
    if (plan->v5) {
        if (fresh_properties && h->pre_connect_property != nullptr) {
            core_mqtt_free(h, h->pre_connect_property);
            h->pre_connect_property = nullptr;
            h->pre_connect_property_len = 0;
        }
        int32_t res = connect_properties(h, conn_property);
        if (res < 0) return res;
    }
    // The CONNECT is built before the network handle exists, so an early failure leaves plan->nh
    // NULL and nothing to deinit.
    int32_t res = build_connect(h, plan);
    if (res < 0) return res;
    core_mqtt_diag(h, 0x10, 0x00);
    plan->nh = s->core_sysdep_network_init();
    if (plan->nh == nullptr) return STATE_SYS_NO_MEMORY;
    char backup_ip[CORE_GLOBAL_BACKUP_IP_LEN] = {0};
    core_global_get_mqtt_backup_ip(s, backup_ip);
    if (backup_ip[0] != '\0') core_log1(s, STATE_MQTT_LOG_BACKUP_IP, "%s\r\n", backup_ip);
    res = configure_network(h, plan->nh, backup_ip);
    if (res < 0) return res;
    if (h->cred != nullptr) {
        // PSK is configured only for the PSK credential type. The type itself is recorded in
        // nwkstats for every credential type.
        if (h->cred->option == VEXA_SYSDEP_NETWORK_CRED_PSK) {
            res = configure_psk(h, plan->nh);
            if (res < 0) return res;
        }
        core_mqtt_lock lock(h, h->state_mutex);
        h->nwkstats.network_type = static_cast<uint8_t>(h->cred->option);
    }
    return STATE_SUCCESS;
}

// Logs a reason for the four refusals that have a message and returns the status unchanged.
int32_t refusal(core_mqtt_handle_t *h, int32_t status) {
    const char *msg = nullptr;
    switch (status) {
        case STATE_MQTT_CONNACK_PROTOCOL_VERSION: msg = "MQTT invalid protocol version, disconeect\r\n"; break;
        case STATE_MQTT_CONNACK_SERVER_UNAVAILABLE: msg = "MQTT server unavailable, disconnect\r\n"; break;
        case STATE_MQTT_CONNACK_BAD_USERNAME_OR_PASSWORD: msg = "MQTT bad username or password, disconnect\r\n"; break;
        case STATE_MQTT_CONNACK_NOT_AUTHORIZED: msg = "MQTT authorize fail, disconnect\r\n"; break;
        default: break;
    }
    if (msg != nullptr) core_mqtt_log(h->sysdep, STATE_MQTT_LOG_DISCONNECT, msg);
    return status;
}

// Return codes not listed, e.g. 2, become the generic STATE_MQTT_CONNACK_REFUSED.
int32_t map_v3_return_code(core_mqtt_handle_t *h, uint8_t code) {
    switch (code) {
        case 0: return STATE_SUCCESS;
        case 1: return refusal(h, STATE_MQTT_CONNACK_PROTOCOL_VERSION);
        case 3: return refusal(h, STATE_MQTT_CONNACK_SERVER_UNAVAILABLE);
        case 4: return refusal(h, STATE_MQTT_CONNACK_BAD_USERNAME_OR_PASSWORD);
        case 5: return refusal(h, STATE_MQTT_CONNACK_NOT_AUTHORIZED);
        default: return STATE_MQTT_CONNACK_REFUSED;
    }
}

// Reason codes not listed, e.g. 0x85, become the generic STATE_MQTT_CONNACK_REFUSED.
int32_t map_v5_reason_code(core_mqtt_handle_t *h, uint8_t code) {
    switch (code) {
        case 0x00: return STATE_SUCCESS;
        case 0x84: return refusal(h, STATE_MQTT_CONNACK_PROTOCOL_VERSION);
        case 0x88: return refusal(h, STATE_MQTT_CONNACK_SERVER_UNAVAILABLE);
        case 0x86: return refusal(h, STATE_MQTT_CONNACK_BAD_USERNAME_OR_PASSWORD);
        case 0x87: return refusal(h, STATE_MQTT_CONNACK_NOT_AUTHORIZED);
        default: return STATE_MQTT_CONNACK_REFUSED;
    }
}

// What the server's CONNACK properties ask of this connection.
void apply_server_limits(const core_mqtt_connack_t &ack, core_mqtt_conn_t *c) {
    // The topic alias maximum, the maximum packet size and the keep-alive are taken as they are,
    // so a property the server left out gives 0. A server keep-alive of 60 becomes 60000 ms.
    c->topic_alias_max = ack.props.topic_alias_max;
    c->max_packet = ack.props.max_packet_size;
    c->keep_alive_ms = ack.props.server_keep_alive * 1000u;
    // A receive maximum of 0 keeps the default from core_mqtt_conn_defaults, and max_qos is
    // applied only when the CONNACK carried a non-empty property block.
    if (ack.props.receive_maximum != 0) c->receive_max = ack.props.receive_maximum;
    if (ack.prop_len != 0) c->max_qos = ack.props.max_qos;
}

// The record points into ack.props, namely the assigned client id and the user properties.
// _core_mqtt_connect releases them after delivery, so a handler must copy anything it keeps.
void connack_record(const core_mqtt_connack_t &ack, vexa_mqtt_recv_t *packet) {
    memset(packet, 0, sizeof(*packet));
    packet->type = VEXA_MQTTRECV_CONNACK;
    packet->data.connack.reason_code = ack.code;
    vexa_mqtt_connack_property_t &p = packet->data.connack.property;
    p.max_qos = ack.props.max_qos;
    p.topic_alias_max = ack.props.topic_alias_max;
    p.assigned_clientid = ack.props.assigned_clientid;
    p.max_packet_size = ack.props.max_packet_size;
    p.receive_maximum = ack.props.receive_maximum;
    p.wildcard_subscription_available = ack.props.wildcard_subscription_available;
    p.subscription_identifier_available = ack.props.subscription_identifier_available;
    p.shared_subscription_available = ack.props.shared_subscription_available;
    memcpy(p.user_property, ack.props.user_property, sizeof(p.user_property));
}

void log_connack_timeout(core_mqtt_handle_t *h, const char *fmt, uint32_t ms) {
    core_mqtt_log_u32(h->sysdep, STATE_MQTT_CONNECT_TIMEOUT, fmt, ms);
}

// Reads the CONNACK from the connection being built: its status (accepted:
// STATE_MQTT_CONNECT_ACCEPTED), with *ack decoded when *decoded is set.
int32_t read_connack(core_mqtt_handle_t *h, const connect_plan_t &plan, core_mqtt_connack_t *ack,
                     bool *decoded) {
    *decoded = false;
    uint8_t first = 0;
    // The fixed header is read byte by byte. Only 0x20 is accepted: the CONNACK type with all flag
    // bits clear.
    int32_t res = core_mqtt_raw_recv(h, plan.nh, &first, 1, plan.recv_timeout_ms);
    if (res == STATE_SYS_NETWORK_RECV_TIMEOUT) {
        log_connack_timeout(h, "MQTT connack packet recv fixed header timeout: %d\r\n", plan.recv_timeout_ms);
        return res;
    }
    if (res < 0) return res;
    if (first != 0x20) return STATE_MQTT_CONNACK_MALFORMED;
    uint32_t remain = 0;
    res = core_mqtt_raw_read_remainlen(h, plan.nh, plan.recv_timeout_ms, &remain);
    if (res < 0) {
        if (res == STATE_SYS_NETWORK_RECV_TIMEOUT)
            log_connack_timeout(h, "MQTT connack packet recv remain len timeout: %d\r\n", plan.recv_timeout_ms);
        return res;
    }
    // A 3.1.1 CONNACK body is exactly 2 bytes, while an MQTT 5 body may be longer because of its
    // properties.
    if (!plan.v5 && remain != 2) return STATE_MQTT_CONNACK_MALFORMED;
    // At least 1 byte is allocated so that an empty body still gets a valid buffer; the decoder is
    // then given a length of 0.
    auto body = core::block<uint8_t>::alloc(h->sysdep, remain == 0 ? 1 : remain, CORE_MQTT_MODULE_NAME);
    if (!body) return STATE_SYS_NO_MEMORY;
    if (remain != 0) {
        res = core_mqtt_raw_recv(h, plan.nh, body.get(), remain, plan.recv_timeout_ms);
        if (res < 0) {
            if (res == STATE_SYS_NETWORK_RECV_TIMEOUT)
                log_connack_timeout(h, "MQTT connack packet variable header and property recv timeout: %d\r\n",
                                    plan.recv_timeout_ms);
            return res;
        }
    }
    res = core_mqtt_decode_connack(h->sysdep, body.get(), remain, plan.v5, plan.clean_session != 0, ack);
    if (res < 0) return res;
    *decoded = true;
    int32_t status = plan.v5 ? map_v5_reason_code(h, ack->code) : map_v3_return_code(h, ack->code);
    if (status != STATE_SUCCESS) return status;
    core_mqtt_diag(h, 0x10, 0x01);
    // Acceptance is reported as STATE_MQTT_CONNECT_ACCEPTED, not STATE_SUCCESS, so callers can
    // tell it apart from statuses that only mean a step went through.
    return STATE_MQTT_CONNECT_ACCEPTED;
}

// Runs the steps in order: establish the connection, send the CONNECT, then read the CONNACK. The
// first failure ends the attempt.
int32_t handshake(core_mqtt_handle_t *h, connect_plan_t *plan, core_mqtt_connack_t *ack, bool *decoded) {
    *decoded = false;
    int32_t res = establish(h, plan->nh);
    if (res < 0) return res;
    bool broken = false;
    res = core_mqtt_raw_send(h, plan->nh, plan->packet.get(), plan->packet_len, plan->send_timeout_ms, &broken);
    if (res == STATE_SYS_NETWORK_SEND_TIMEOUT)
        core_mqtt_log_u32(h->sysdep, STATE_MQTT_CONNECT_TIMEOUT, "MQTT connect packet send timeout: %d\r\n",
                          plan->send_timeout_ms);
    if (res < 0) return res;
    return read_connack(h, *plan, ack, decoded);
}

}  // namespace

int32_t _core_mqtt_connect(core_mqtt_handle_t *h, vexa_mqtt_conn_property_t *conn_property,
                           bool fresh_properties, bool automatic) {
    // Both nh and ack start empty, so the cleanup below is correct whichever step failed.
    connect_plan_t plan;
    plan.nh = nullptr;
    int32_t res;
    {
        core_mqtt_lock data(h, h->data_mutex);
        res = prepare(h, conn_property, fresh_properties, &plan);
    }
    // A connect replaces the connection there was.
    core_mqtt_net_close(h, nullptr);
    core_mqtt_connack_t ack;
    memset(&ack, 0, sizeof(ack));
    bool decoded = false;
    // The handshake is skipped when prepare failed; res then keeps prepare's error.
    if (res >= 0) res = handshake(h, &plan, &ack, &decoded);
    // An accepted connection starts from the default limits, overlaid with what the server's
    // CONNACK asked for, before it is handed to core_mqtt_net_install.
    if (res == STATE_MQTT_CONNECT_ACCEPTED) {
        core_mqtt_conn_t c;
        core_mqtt_conn_defaults(&c);
        apply_server_limits(ack, &c);
        if (!core_mqtt_net_install(h, plan.nh, &c, automatic)) res = STATE_SYS_NETWORK_NOT_CONNECTED;
    } else if (plan.nh != nullptr) {
        // A connection that was not accepted is in no state to carry packets.
        h->sysdep->core_sysdep_network_deinit(&plan.nh);
    }
    // The record goes out with every lock released: the handler may call
    // any function of the handle but deinit.
    if (decoded && plan.v5) {
        vexa_mqtt_recv_t packet;
        connack_record(ack, &packet);
        core_mqtt_deliver(h, &packet);
    }
    // The release runs on every path. The zero-filled ack has nothing to free when decoding never
    // happened.
    core_mqtt_general_property_release(h->sysdep, &ack.props);
    return res;
}

// Copies the handler and userdata under data_mutex, so that core_mqtt_deliver calls the handler
// without holding the lock.
void core_mqtt_recv_handler(core_mqtt_handle_t *h, vexa_mqtt_recv_handler_t *handler, void **userdata) {
    core_mqtt_lock data(h, h->data_mutex);
    *handler = h->recv_handler;
    *userdata = h->userdata;
}

void core_mqtt_deliver(core_mqtt_handle_t *h, const vexa_mqtt_recv_t *packet) {
    vexa_mqtt_recv_handler_t handler;
    void *userdata;
    core_mqtt_recv_handler(h, &handler, &userdata);
    if (handler != nullptr) handler(h, packet, userdata);
}

namespace {

int32_t connect_with_prop(core_mqtt_handle_t *h, bool fresh_properties,
                          vexa_mqtt_conn_property_t *conn_property) {
    // exec_inc must succeed before anything else and is balanced by exec_dec on every later path.
    // The connecting counter marks the attempt that is in progress.
    uint64_t start = h->sysdep->core_sysdep_time();
    int32_t res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        // The disconnect flag is cleared so that a disconnect from an earlier call does not apply
        // to this connect.
        h->disconnect_api_called = 0;
        h->connecting++;
    }
    core_mqtt_log(h->sysdep, STATE_MQTT_LOG_CONNECT, "MQTT user calls vexa_mqtt_connect api, connect\r\n");
    res = _core_mqtt_connect(h, conn_property, fresh_properties, false);
    {
        core_mqtt_lock lock(h, h->state_mutex);
        h->connecting--;
    }
    // Acceptance is turned into STATE_SUCCESS for the caller. Any failure notifies a network
    // disconnect and returns the failing status.
    if (res == STATE_MQTT_CONNECT_ACCEPTED) {
        uint32_t used = static_cast<uint32_t>(h->sysdep->core_sysdep_time() - start);
        core_mqtt_log_u32(h->sysdep, STATE_MQTT_LOG_CONNECT, "MQTT connect success in %d ms\r\n", used);
        _core_mqtt_connect_event_notify(h);
        res = STATE_SUCCESS;
    } else {
        _core_mqtt_disconnect_event_notify(h, VEXA_MQTT_DISCONNECT_NETWORK);
    }
    _core_mqtt_exec_dec(h);
    return res;
}

void after_disconnect(core_mqtt_handle_t *h) {
    // A reader blocked on this connection lets go within one read slice.
    core_mqtt_net_close(h, nullptr);
    _core_mqtt_disconnect_event_notify(h, VEXA_MQTT_DISCONNECT_NETWORK);
    core_mqtt_log(h->sysdep, STATE_MQTT_LOG_DISCONNECT, "MQTT user calls vexa_mqtt_disconnect api, disconnect\r\n");
}

// The properties are validated before exec_inc, so bad input returns without touching the counter
// or the disconnect flag.
int32_t disconnect(core_mqtt_handle_t *h, bool with_reason, uint8_t reason_code,
                   vexa_mqtt_disconnect_property_t *disconnect_property) {
    core_mqtt_general_property_t props;
    memset(&props, 0, sizeof(props));
    if (disconnect_property != nullptr) {
        props.reason_string = disconnect_property->reason_string;
        memcpy(props.user_property, disconnect_property->user_property, sizeof(props.user_property));
    }
    int32_t res = _core_mqtt_general_property_is_valid(&props);
    if (res < 0) return res;
    res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    {
        core_mqtt_lock lock(h, h->state_mutex);
        h->disconnect_api_called = 1;
    }
    // With no property set the length is 0, and the encoder decides from with_reason whether a
    // property block is written.
    uint32_t prop_len = disconnect_property != nullptr ? _core_get_general_property_len(&props) : 0;
    uint32_t size = core_mqtt_encode_disconnect(nullptr, with_reason, reason_code, &props, prop_len);
    auto pkt = core::block<uint8_t>::alloc(h->sysdep, size, CORE_MQTT_MODULE_NAME);
    if (!pkt) {
        _core_mqtt_exec_dec(h);
        // This path returns STATE_PORT_NO_MEMORY after releasing the exec count, with the
        // disconnect flag already set.
        return STATE_PORT_NO_MEMORY;
    }
    core_mqtt_encode_disconnect(pkt.get(), with_reason, reason_code, &props, prop_len);
    res = core_mqtt_send_packet(h, pkt.get(), size);
    // A plain DISCONNECT tears the connection down whatever the send returned. One with a reason
    // does so only after a send returned more than 0, and it then also clears the topic alias
    // list. Otherwise the send status is returned and the connection stays open.
    if (!with_reason || res > 0) {
        if (with_reason) _core_mqtt_topic_alias_list_remove_all(h);
        after_disconnect(h);
        res = STATE_SUCCESS;
    }
    _core_mqtt_exec_dec(h);
    return res;
}

}  // namespace

// A plain connect reuses any property block kept from an earlier connect.
extern "C" int32_t vexa_mqtt_connect(void *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    return connect_with_prop(static_cast<core_mqtt_handle_t *>(handle), false, nullptr);
}

extern "C" int32_t vexa_mqtt_connect_with_prop(void *handle, vexa_mqtt_conn_property_t *conn_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    if (!core_mqtt_is_v5(h)) return STATE_MQTT_NOT_VERSION_5;
    // Only MQTT 5 handles get here. Fresh properties drop any kept block so that conn_property is
    // encoded anew and kept for later reconnects.
    return connect_with_prop(h, true, conn_property);
}

extern "C" int32_t vexa_mqtt_disconnect(void *handle) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    return disconnect(static_cast<core_mqtt_handle_t *>(handle), false, 0, nullptr);
}

extern "C" int32_t vexa_mqtt_disconnect_with_prop(void *handle, uint8_t reason_code,
                                                  vexa_mqtt_disconnect_property_t *disconnect_property) {
    if (handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    // A disconnect with a reason code and properties is refused on a handle that does not use MQTT
    // 5.
    if (!core_mqtt_is_v5(h)) return STATE_MQTT_NOT_VERSION_5;
    return disconnect(h, true, reason_code, disconnect_property);
}
