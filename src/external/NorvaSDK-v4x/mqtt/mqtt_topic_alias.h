// MQTT 5 topic aliases: the ones the server announced (rx) and the ones this
// client assigned (tx). Both lists are guarded by topic_alias_mutex.
#pragma once

#include "mqtt_handle.h"

// Outgoing alias for `topic`, by the holder of the send gate: the one this connection
// knows (*known set), else the next free one to announce, or 0 when none is
// left. core_mqtt_tx_topic_alias_add records it once its packet went out on
// connection gen, unless another connection replaced that one.
uint16_t core_mqtt_tx_topic_alias(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                  bool *known);
void core_mqtt_tx_topic_alias_add(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                                  uint16_t alias, uint32_t gen);

// Incoming alias. With an empty topic the alias is looked up; when found,
// *resolved receives a heap copy of the stored topic (the caller frees it).
// With a topic, the alias is recorded for it: a new alias is appended and an
// alias the server reuses now stands for the new topic. An alias above the
// maximum this client announced, an unknown one, or an empty topic without
// an alias gives STATE_MQTT_PUBLISH_INVALID; STATE_SYS_NO_MEMORY when a copy
// cannot be made.
int32_t _core_mqtt_process_topic_alias(core_mqtt_handle_t *h, const char *topic,
                                       uint32_t topic_len, uint16_t alias, char **resolved);
