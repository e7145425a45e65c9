// Intrusive doubly linked list with a sentinel head, used for the handle's
// subscription, pending-publish, topic-alias and process-handler lists (the
// device SDK keeps no global-heap containers).
#pragma once

#include <cstddef>

struct core_mqtt_list_t {
    core_mqtt_list_t *prev;
    core_mqtt_list_t *next;
};

inline void core_mqtt_list_init(core_mqtt_list_t *head) { head->prev = head->next = head; }

inline bool core_mqtt_list_empty(const core_mqtt_list_t *head) { return head->next == head; }

inline void core_mqtt_list_append(core_mqtt_list_t *head, core_mqtt_list_t *node) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

inline void core_mqtt_list_remove(core_mqtt_list_t *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = node;
}

// Record that holds `member` at the given list link.
#define CORE_MQTT_LIST_ENTRY(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// Walks a list; `next` keeps the walk valid when the current node is removed.
#define CORE_MQTT_LIST_FOR_EACH_SAFE(it, it_next, head) \
    for (core_mqtt_list_t *it = (head)->next, *it_next = it->next; it != (head); \
         it = it_next, it_next = it->next)
