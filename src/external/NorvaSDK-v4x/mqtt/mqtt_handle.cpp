// Handle lifecycle, options, execution counting and the getters.
#include <string.h>

#include "core_global.h"
#include "core_string.h"
#include "mqtt_handle.h"
#include "vexa_state.h"

// Binds the guard to the handle's platform port, which owns the mutex calls.
core_mqtt_lock::core_mqtt_lock(const core_mqtt_handle_t *h, void *mutex) : core::mutex_guard(h->sysdep, mutex) {}
core_mqtt_lock::~core_mqtt_lock() = default;

void core_mqtt_free(const core_mqtt_handle_t *h, void *p) {
    if (p != nullptr) h->sysdep->core_sysdep_free(p);
}

// Fails with STATE_HANDLE_RELEASING once deinit has cleared exec_enabled. Otherwise the call is
// counted, and deinit waits for exec_count to return to 0. Every success must be paired with one
// _core_mqtt_exec_dec.
int32_t _core_mqtt_exec_inc(core_mqtt_handle_t *h, uint32_t *send_timeout_ms, uint32_t *recv_timeout_ms) {
    core_mqtt_lock lock(h, h->data_mutex);
    if (h->exec_enabled == 0) return STATE_HANDLE_RELEASING;
    h->exec_count++;
    if (send_timeout_ms != nullptr) *send_timeout_ms = h->send_timeout_ms;
    if (recv_timeout_ms != nullptr) *recv_timeout_ms = h->recv_timeout_ms;
    return STATE_SUCCESS;
}

void _core_mqtt_exec_dec(core_mqtt_handle_t *h) {
    core_mqtt_lock lock(h, h->data_mutex);
    h->exec_count--;
}

// A wrap example: if packet_id is 65535, it is reset to 0 and the pre-increment returns 1.
// Starting from 0 after memset, the first identifier is 1, so 0 is never handed out.
uint16_t _core_mqtt_packet_id(core_mqtt_handle_t *h) {
    core_mqtt_lock lock(h, h->data_mutex);
    if (h->packet_id == 65535) h->packet_id = 0;
    return ++h->packet_id;
}

// Each pointer is nulled after it is freed, so a second clean or the final deinit does not free
// the same string twice.
void _core_mqtt_sign_clean(core_mqtt_handle_t *h) {
    core_mqtt_free(h, h->username);
    core_mqtt_free(h, h->password);
    core_mqtt_free(h, h->clientid);
    h->username = h->password = h->clientid = nullptr;
}

extern "C" void *vexa_mqtt_init(void) {
    const vexa_sysdep_portfile_t *sysdep = vexa_sysdep_get_portfile();
    if (sysdep == nullptr) return nullptr;
    // The global init taken here is undone by core_global_deinit on each later failure path and in
    // vexa_mqtt_deinit.
    if (core_global_init(sysdep) < 0) return nullptr;
    auto *h = static_cast<core_mqtt_handle_t *>(
        sysdep->core_sysdep_malloc(sizeof(core_mqtt_handle_t), CORE_MQTT_MODULE_NAME));
    if (h == nullptr) {
        core_global_deinit(sysdep);
        return nullptr;
    }
    // Zeroing first leaves every pointer, counter and flag not set below at null or 0, including
    // has_connected and exec_count.
    memset(h, 0, sizeof(*h));
    h->sysdep = sysdep;
    h->keep_alive_s = 1200;
    h->clean_session = 1;
    h->connect_timeout_ms = 10000;
    h->heartbeat_interval_ms = 25000;
    h->heartbeat_max_lost = 2;
    h->reconnect_enabled = 1;
    h->reconnect_interval_ms = 2000;
    h->send_timeout_ms = 5000;
    h->recv_timeout_ms = 5000;
    h->repub_timeout_ms = 3000;
    h->deinit_timeout_ms = 2000;
    h->tx_packet_max_size = CORE_MQTT_TX_PACKET_MAX;
    // All seven mutexes are created before any is used. One failure undoes those that were
    // created.
    void **mutexes[] = {&h->data_mutex, &h->recv_mutex, &h->sub_mutex, &h->pub_mutex,
                        &h->topic_alias_mutex, &h->process_handler_mutex, &h->state_mutex};
    bool all = true;
    for (void **m : mutexes) {
        *m = sysdep->core_sysdep_mutex_init();
        all = all && *m != nullptr;
    }
    if (!all) {
        // A handle without all of its locks would race on first use.
        for (void **m : mutexes)
            if (*m != nullptr) sysdep->core_sysdep_mutex_deinit(m);
        sysdep->core_sysdep_free(h);
        core_global_deinit(sysdep);
        return nullptr;
    }
    core_mqtt_list_init(&h->sub_list);
    core_mqtt_list_init(&h->pub_list);
    core_mqtt_list_init(&h->process_data_list);
    core_mqtt_list_init(&h->rx_topic_alias_list);
    core_mqtt_list_init(&h->tx_topic_alias_list);
    // Calls are accepted only from here, after the lists and mutexes exist. Until then
    // exec_enabled is 0 from the memset.
    h->exec_enabled = 1;
    core_mqtt_conn_defaults(&h->conn);
    return h;
}

namespace {

int32_t set_string(core_mqtt_handle_t *h, char **field, void *data) {
    return core_strdup(h->sysdep, field, static_cast<const char *>(data), CORE_MQTT_MODULE_NAME);
}

// The copy's result is returned, but username, password and clientid are discarded whether or not
// it succeeded.
int32_t set_credential_part(core_mqtt_handle_t *h, char **field, void *data) {
    int32_t res = set_string(h, field, data);
    _core_mqtt_sign_clean(h);
    return res;
}

// The byte is stored as given. Only 0 and 1 are reported as success; for example, 2 returns
// STATE_USER_INPUT_OUT_OF_RANGE.
int32_t set_bool(uint8_t *field, void *data) {
    *field = *static_cast<uint8_t *>(data);
    return *field > 1 ? STATE_USER_INPUT_OUT_OF_RANGE : STATE_SUCCESS;
}

int32_t check_topic_map(const vexa_mqtt_topic_map_t *map, uint32_t *len) {
    if (map->topic == nullptr) return STATE_USER_INPUT_NULL;
    size_t n = strlen(map->topic);
    // The length must be below CORE_MQTT_TOPIC_MAXLEN: a 127-character topic passes, and one of
    // 128 is rejected.
    if (n >= CORE_MQTT_TOPIC_MAXLEN) return STATE_MQTT_TOPIC_TOO_LONG;
    *len = static_cast<uint32_t>(n);
    return _core_mqtt_topic_is_valid(map->topic, *len);
}

// Options 24 and 25 work on the subscription list without data_mutex.
int32_t apply_topic_map(core_mqtt_handle_t *h, vexa_mqtt_option_t option, void *data) {
    const auto *map = static_cast<const vexa_mqtt_topic_map_t *>(data);
    uint32_t len = 0;
    int32_t res = check_topic_map(map, &len);
    // A topic that is null, too long or invalid fails here before sub_mutex is taken.
    if (res < 0) return res;
    {
        core_mqtt_lock lock(h, h->sub_mutex);
        // Appending returns from inside the lock and does not wait for running handlers.
        if (option == VEXA_MQTTOPT_APPEND_TOPIC_MAP)
            return _core_mqtt_sublist_insert(h, map->topic, len, map->handler, map->userdata);
        core_mqtt_sublist_remove_handler(h, map->topic, len, map->handler);
    }
    // The caller may free the handler's userdata next; a receive thread may
    // still be running the handler from its copy.
    return _core_mqtt_wait_topic_handlers(h);
}

// Runs under data_mutex, taken by vexa_mqtt_setopt. For most options data points to a value of the
// option's type, which is read once.
int32_t apply_option(core_mqtt_handle_t *h, vexa_mqtt_option_t option, void *data) {
    switch (option) {
        case VEXA_MQTTOPT_PORT: h->port = *static_cast<uint16_t *>(data); return 0;
        case VEXA_MQTTOPT_PRODUCT_KEY: return set_credential_part(h, &h->product_key, data);
        case VEXA_MQTTOPT_DEVICE_NAME: return set_credential_part(h, &h->device_name, data);
        case VEXA_MQTTOPT_DEVICE_SECRET: return set_credential_part(h, &h->device_secret, data);
        case VEXA_MQTTOPT_EXTEND_CLIENTID: return set_credential_part(h, &h->extend_clientid, data);
        case VEXA_MQTTOPT_SECURITY_MODE: return set_credential_part(h, &h->security_mode, data);
        case VEXA_MQTTOPT_USERNAME: return set_string(h, &h->username, data);
        case VEXA_MQTTOPT_PASSWORD: return set_string(h, &h->password, data);
        case VEXA_MQTTOPT_CLIENTID: return set_string(h, &h->clientid, data);
        case VEXA_MQTTOPT_KEEPALIVE_SEC: h->keep_alive_s = *static_cast<uint16_t *>(data); return 0;
        case VEXA_MQTTOPT_CLEAN_SESSION: return set_bool(&h->clean_session, data);
        // The previous record is freed first. If the allocation fails, cred is left null and the
        // old credentials are gone.
        case VEXA_MQTTOPT_NETWORK_CRED: {
            core_mqtt_free(h, h->cred);
            h->cred = static_cast<vexa_sysdep_network_cred_t *>(
                core_mqtt_alloc(h, sizeof(vexa_sysdep_network_cred_t)));
            if (h->cred == nullptr) return STATE_SYS_NO_MEMORY;
            memcpy(h->cred, data, sizeof(vexa_sysdep_network_cred_t));
            return 0;
        }
        case VEXA_MQTTOPT_CONNECT_TIMEOUT_MS: h->connect_timeout_ms = *static_cast<uint32_t *>(data); return 0;
        case VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS: h->heartbeat_interval_ms = *static_cast<uint32_t *>(data); return 0;
        case VEXA_MQTTOPT_HEARTBEAT_MAX_LOST: h->heartbeat_max_lost = *static_cast<uint8_t *>(data); return 0;
        case VEXA_MQTTOPT_RECONNECT_ENABLED: return set_bool(&h->reconnect_enabled, data);
        case VEXA_MQTTOPT_RECONNECT_INTERVAL_MS: h->reconnect_interval_ms = *static_cast<uint32_t *>(data); return 0;
        case VEXA_MQTTOPT_SEND_TIMEOUT_MS: h->send_timeout_ms = *static_cast<uint32_t *>(data); return 0;
        case VEXA_MQTTOPT_RECV_TIMEOUT_MS: h->recv_timeout_ms = *static_cast<uint32_t *>(data); return 0;
        case VEXA_MQTTOPT_REPUB_TIMEOUT_MS: h->repub_timeout_ms = *static_cast<uint32_t *>(data); return 0;
        case VEXA_MQTTOPT_DEINIT_TIMEOUT_MS: h->deinit_timeout_ms = *static_cast<uint32_t *>(data); return 0;
        // Here data is the handler itself, not a pointer to one.
        case VEXA_MQTTOPT_RECV_HANDLER:
            h->recv_handler = reinterpret_cast<vexa_mqtt_recv_handler_t>(data);
            return 0;
        case VEXA_MQTTOPT_EVENT_HANDLER:
            h->event_handler = reinterpret_cast<vexa_mqtt_event_handler_t>(data);
            return 0;
        case VEXA_MQTTOPT_APPEND_REQUESTID: h->append_requestid = *static_cast<uint8_t *>(data); return 0;
        // The pointer is kept as given and is handed back to the event and receive handlers.
        case VEXA_MQTTOPT_USERDATA: h->userdata = data; return 0;
        case VEXA_MQTTOPT_VERSION: h->protocol_version = *static_cast<uint8_t *>(data); return 0;
        case VEXA_MQTTOPT_SHORT_CLIENTID: h->short_clientid = *static_cast<uint8_t *>(data); return 0;
        case VEXA_MQTTOPT_FLOW_CONTROL_ENABLED: h->flow_control_enabled = *static_cast<uint8_t *>(data); return 0;
        default: return set_string(h, &h->host, data);
    }
}

}  // namespace

// The call is counted for its whole length, so deinit cannot free the handle under it.
extern "C" int32_t vexa_mqtt_setopt(void *handle, vexa_mqtt_option_t option, void *data) {
    if (handle == nullptr || data == nullptr) return STATE_USER_INPUT_NULL;
    // The check is against VEXA_MQTTOPT_MAX only, so an option inside the range that apply_option
    // does not list still reaches its default branch.
    if (option < 0 || option >= VEXA_MQTTOPT_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    int32_t res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    // Topic maps are kept out of data_mutex because apply_topic_map may wait up to
    // deinit_timeout_ms for running topic handlers, and every other option call would wait with
    // it.
    if (option == VEXA_MQTTOPT_APPEND_TOPIC_MAP || option == VEXA_MQTTOPT_REMOVE_TOPIC_MAP) {
        res = apply_topic_map(h, option, data);
    } else {
        core_mqtt_lock lock(h, h->data_mutex);
        res = apply_option(h, option, data);
    }
    _core_mqtt_exec_dec(h);
    return res;
}

// Calls each registered process handler in list order with the same event and data, all under
// process_handler_mutex. A null event with released data marks the handle's release.
void _core_mqtt_process_data_process(core_mqtt_handle_t *h, vexa_mqtt_event_t *event,
                                     core_mqtt_process_data_t *data) {
    core_mqtt_lock lock(h, h->process_handler_mutex);
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->process_data_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_process_node_t, link);
        node->process.handler(node->process.context, event, data);
    }
}

// Checks the count under the mutex but sleeps outside it. With deinit_timeout_ms 2000 and poll_ms
// 5, the count is checked about 400 times before the time-out.
int32_t _core_mqtt_wait_zero(core_mqtt_handle_t *h, void *mutex, const uint32_t *count, uint32_t poll_ms) {
    const vexa_sysdep_portfile_t *sysdep = h->sysdep;
    uint64_t start = sysdep->core_sysdep_time();
    for (;;) {
        {
            core_mqtt_lock lock(h, mutex);
            if (*count == 0) return STATE_SUCCESS;
        }
        uint64_t now = sysdep->core_sysdep_time();
        // A clock that moves backwards restarts the wait instead of making the unsigned difference
        // huge.
        if (now < start) start = now;
        if (now - start >= h->deinit_timeout_ms) return STATE_MQTT_DEINIT_TIMEOUT;
        sysdep->core_sysdep_sleep(poll_ms);
    }
}

// Refuses new calls, waits for counted calls to finish, tells the process handlers, then frees
// everything. *handle is nulled only on success.
extern "C" int32_t vexa_mqtt_deinit(void **handle) {
    if (handle == nullptr || *handle == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(*handle);
    const vexa_sysdep_portfile_t *sysdep = h->sysdep;
    {
        core_mqtt_lock lock(h, h->data_mutex);
        // A second deinit while one is running is refused, so the handle is freed once.
        if (h->deinit_running) return STATE_HANDLE_RELEASING;
        h->deinit_running = 1;
        h->exec_enabled = 0;  // a blocked receive sees it within one read slice
    }
    // This polls every 5 ms and is bounded by deinit_timeout_ms.
    int32_t left = _core_mqtt_wait_zero(h, h->data_mutex, &h->exec_count, 5);
    if (left < 0) {
        // Calls are still refused; a later deinit waits for them again.
        core_mqtt_lock lock(h, h->data_mutex);
        h->deinit_running = 0;
        return left;
    }

    // Process handlers are told of the release while the handle and its lists still exist.
    _core_mqtt_topic_alias_list_remove_all(h);
    core_mqtt_process_data_t released = {CORE_MQTTPROC_TYPE_HANDLE_RELEASED};
    _core_mqtt_process_data_process(h, nullptr, &released);
    *handle = nullptr;
    // The null argument closes whichever connection is installed.
    core_mqtt_net_close(h, nullptr);

    char **strings[] = {&h->host, &h->product_key, &h->device_name, &h->device_secret,
                        &h->username, &h->password, &h->clientid, &h->extend_clientid,
                        &h->security_mode};
    for (char **s : strings) core_mqtt_free(h, *s);
    core_mqtt_free(h, h->cred);
    core_mqtt_free(h, h->pre_connect_property);

    void **mutexes[] = {&h->data_mutex, &h->recv_mutex, &h->sub_mutex, &h->topic_alias_mutex,
                        &h->pub_mutex, &h->process_handler_mutex, &h->state_mutex};
    // Mutexes are destroyed before the lists are freed. That is acceptable because no counted call
    // remains to take them.
    for (void **m : mutexes) sysdep->core_sysdep_mutex_deinit(m);

    core_mqtt_sublist_destroy(h);
    core_mqtt_publist_destroy(h);
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->process_data_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_process_node_t, link);
        core_mqtt_list_remove(pos);
        core_mqtt_free(h, node);
    }
    // This balances the core_global_init in vexa_mqtt_init. The handle is freed last, since sysdep
    // was copied out of it.
    core_global_deinit(sysdep);
    sysdep->core_sysdep_free(h);
    return STATE_SUCCESS;
}

namespace {

// Registers, updates or removes an internal handler keyed by its function pointer.
int32_t process_handler_setopt(core_mqtt_handle_t *h, core_mqtt_option_t option,
                               core_mqtt_process_handler_t *data) {
    uint8_t connected_once;
    {
        // has_connected is read and the lock released before process_handler_mutex is taken.
        core_mqtt_lock lock(h, h->state_mutex);
        connected_once = h->has_connected;
    }
    core_mqtt_lock lock(h, h->process_handler_mutex);
    // Only the first node with this handler is removed, and success is returned even when none
    // matched.
    if (option == CORE_MQTTOPT_REMOVE_PROCESS_HANDLER) {
        CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->process_data_list) {
            auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_process_node_t, link);
            if (node->process.handler == data->handler) {
                core_mqtt_list_remove(pos);
                core_mqtt_free(h, node);
                break;
            }
        }
        return STATE_SUCCESS;
    }
    // A handler already registered keeps its node and only gets the new context, so each handler
    // appears once.
    core_mqtt_process_node_t *found = nullptr;
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->process_data_list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_process_node_t, link);
        if (node->process.handler == data->handler) found = node;
    }
    if (found != nullptr) {
        found->process.context = data->context;
    } else {
        auto *node =
            static_cast<core_mqtt_process_node_t *>(core_mqtt_alloc(h, sizeof(core_mqtt_process_node_t)));
        if (node == nullptr) return STATE_SYS_NO_MEMORY;
        node->process = *data;
        core_mqtt_list_append(&h->process_data_list, &node->link);
    }
    // A handler added after the first connect gets a CONNECT event at once. It is called with
    // process_handler_mutex held.
    if (connected_once) {
        vexa_mqtt_event_t event = {VEXA_MQTTEVT_CONNECT, VEXA_MQTT_DISCONNECT_NETWORK};
        data->handler(data->context, &event, nullptr);
    }
    return STATE_SUCCESS;
}

}  // namespace

extern "C" int32_t core_mqtt_setopt(void *handle, core_mqtt_option_t option,
                                    core_mqtt_process_handler_t *data) {
    if (handle == nullptr || data == nullptr) return STATE_USER_INPUT_NULL;
    if (option < 0 || option >= CORE_MQTTOPT_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
    // A null handler is rejected for removal too, since nodes are matched by handler.
    if (data->handler == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    int32_t res = _core_mqtt_exec_inc(h);
    if (res < 0) return res;
    res = process_handler_setopt(h, option, data);
    _core_mqtt_exec_dec(h);
    return res;
}

// This getter reads the field without a lock; the string stays owned by the handle.
extern "C" char *core_mqtt_get_product_key(void *handle) {
    return handle == nullptr ? nullptr : static_cast<core_mqtt_handle_t *>(handle)->product_key;
}

extern "C" char *core_mqtt_get_device_name(void *handle) {
    return handle == nullptr ? nullptr : static_cast<core_mqtt_handle_t *>(handle)->device_name;
}

extern "C" uint16_t core_mqtt_get_port(void *handle) {
    return handle == nullptr ? 0 : static_cast<core_mqtt_handle_t *>(handle)->port;
}

// The record is copied under state_mutex. connect_time_used and failed_error_code are then reset,
// so each value is reported by one call only.
extern "C" int32_t core_mqtt_get_nwkstats(void *handle, core_mqtt_nwkstats_t *nwk_stats) {
    if (handle == nullptr || nwk_stats == nullptr) return STATE_USER_INPUT_NULL;
    auto *h = static_cast<core_mqtt_handle_t *>(handle);
    core_mqtt_lock lock(h, h->state_mutex);
    *nwk_stats = h->nwkstats;
    h->nwkstats.connect_time_used = 0;
    h->nwkstats.failed_error_code = 0;
    return STATE_SUCCESS;
}
