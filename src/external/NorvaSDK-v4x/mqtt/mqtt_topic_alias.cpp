/*
 * Keeps two lists of alias nodes, each holding a copy of a topic and an alias number: rx for the
 * mappings the server sets in incoming PUBLISH packets, tx for the aliases this client assigned.
 * When sending, core_mqtt_tx_topic_alias proposes a known or next alias, and
 * core_mqtt_tx_topic_alias_add records it afterwards, but only if the connection generation has
 * not changed. tx_topic_alias holds the alias assigned last. Clearing empties both lists and
 * resets that counter.
 */
#include "mqtt_topic_alias.h"

#include <string.h>

#include "mqtt_log.h"
#include "vexa_state.h"

namespace {

// Takes no lock itself; callers hold topic_alias_mutex.
void remove_all(core_mqtt_handle_t *h, core_mqtt_list_t *list) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_topic_alias_node_t, link);
        core_mqtt_list_remove(pos);
        core_mqtt_free(h, node->topic);
        core_mqtt_free(h, node);
    }
}

core_mqtt_topic_alias_node_t *find_topic(core_mqtt_list_t *list, const char *topic, uint32_t len) {
    CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, list) {
        auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_topic_alias_node_t, link);
        if (strlen(node->topic) == len && memcmp(node->topic, topic, len) == 0) return node;
    }
    return nullptr;
}

// Appends without checking for duplicates. For rx, the old mapping of an alias is removed before a
// new one is inserted.
int32_t _core_mqtt_topic_alias_list_insert(core_mqtt_handle_t *h, core_mqtt_list_t *list,
                                           const char *topic, uint32_t len, uint16_t alias) {
    auto *node = static_cast<core_mqtt_topic_alias_node_t *>(
        core_mqtt_alloc(h, sizeof(core_mqtt_topic_alias_node_t)));
    if (node == nullptr) return STATE_SYS_NO_MEMORY;
    node->topic = static_cast<char *>(core_mqtt_alloc(h, len + 1));
    if (node->topic == nullptr) {
        core_mqtt_free(h, node);
        return STATE_SYS_NO_MEMORY;
    }
    memcpy(node->topic, topic, len);
    node->topic[len] = '\0';
    node->topic_alias = alias;
    core_mqtt_list_append(list, &node->link);
    return STATE_SUCCESS;
}

}  // namespace

// Locking wrapper; core_mqtt_topic_alias_clear_locked expects the caller to hold
// topic_alias_mutex.
void _core_mqtt_topic_alias_list_remove_all(core_mqtt_handle_t *h) {
    core_mqtt_lock lock(h, h->topic_alias_mutex);
    core_mqtt_topic_alias_clear_locked(h);
}

void core_mqtt_topic_alias_clear_locked(core_mqtt_handle_t *h) {
    remove_all(h, &h->rx_topic_alias_list);
    remove_all(h, &h->tx_topic_alias_list);
    h->tx_topic_alias = 0;  // aliases live as long as their connection
}

uint16_t core_mqtt_tx_topic_alias(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                  bool *known) {
    core_mqtt_lock lock(h, h->topic_alias_mutex);
    core_mqtt_topic_alias_node_t *node = find_topic(&h->tx_topic_alias_list, topic, topic_len);
    *known = node != nullptr;
    if (node != nullptr) return node->topic_alias;
    // For example, with tx_topic_alias 3 and a server maximum of 5 the proposal is 4. At 5 the
    // next would be 6, which is above 5, so 0 (no alias) is returned. With a server maximum of 0
    // every proposal is 0.
    uint16_t next = static_cast<uint16_t>(h->tx_topic_alias + 1);
    // A wrapped 16-bit alias (0) is not a valid alias.
    return next == 0 || next > h->server_topic_alias_max ? 0 : next;
}

void core_mqtt_tx_topic_alias_add(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                  uint16_t alias, uint32_t gen) {
    // The locks are taken as topic_alias_mutex first, then state_mutex.
    core_mqtt_lock lock(h, h->topic_alias_mutex);
    {
        // Announced on a connection replaced since: the new one never heard it.
        core_mqtt_lock state(h, h->state_mutex);
        if (h->conn.gen != gen) return;
    }
    // On a failed insert the counter does not advance, so the same alias is proposed again next
    // time.
    if (_core_mqtt_topic_alias_list_insert(h, &h->tx_topic_alias_list, topic, topic_len, alias) == 0)
        h->tx_topic_alias = alias;
}

int32_t _core_mqtt_process_topic_alias(core_mqtt_handle_t *h, const char *topic,
                                       uint32_t topic_len, uint16_t alias, char **resolved) {
    *resolved = nullptr;
    // Without a usable alias an empty topic name has nothing to stand for.
    if (alias == 0) return topic_len == 0 ? STATE_MQTT_PUBLISH_INVALID : STATE_SUCCESS;
    {
        core_mqtt_lock lock(h, h->topic_alias_mutex);
        // With rx_topic_alias_max 0, every non-zero alias is refused.
        if (alias > h->rx_topic_alias_max) return STATE_MQTT_PUBLISH_INVALID;
        core_mqtt_topic_alias_node_t *found = nullptr;
        CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &h->rx_topic_alias_list) {
            auto *node = CORE_MQTT_LIST_ENTRY(pos, core_mqtt_topic_alias_node_t, link);
            if (node->topic_alias == alias) {
                found = node;
                break;
            }
        }
        if (topic_len != 0) {
            if (found != nullptr) {
                if (strlen(found->topic) == topic_len && memcmp(found->topic, topic, topic_len) == 0)
                    return STATE_SUCCESS;
                // The server re-mapped the alias: drop the old mapping.
                core_mqtt_list_remove(&found->link);
                core_mqtt_free(h, found->topic);
                core_mqtt_free(h, found);
            }
            // The new or re-mapped alias is appended to the rx list.
            return _core_mqtt_topic_alias_list_insert(h, &h->rx_topic_alias_list, topic, topic_len, alias);
        }
        if (found == nullptr) return STATE_MQTT_PUBLISH_INVALID;
        // The copy is made while the lock is held, so the caller's string stays valid even if the
        // mapping changes later.
        size_t n = strlen(found->topic);
        *resolved = static_cast<char *>(core_mqtt_alloc(h, static_cast<uint32_t>(n + 1)));
        if (*resolved == nullptr) return STATE_SYS_NO_MEMORY;
        memcpy(*resolved, found->topic, n + 1);
    }
    core_mqtt_log(h->sysdep, STATE_MQTT_LOG_CONNECT, "found a rx topic alias\n");
    return STATE_SUCCESS;
}
