// MQTT 5 topic aliases: the ones the server announced (rx) and the ones this
// client assigned (tx). Both lists are guarded by topic_alias_mutex.
#pragma once

#include "mqtt_handle.h"

// Outgoing alias for `topic`: *alias is set and *replace_topic tells whether
// the topic name may be left empty (already announced). *alias stays 0 when
// no alias is available.
void core_mqtt_tx_topic_alias(core_mqtt_handle_t *h, const char *topic, uint32_t topic_len,
                              uint16_t *alias, bool *replace_topic);

// Incoming alias. With an empty topic the alias is looked up; when found,
// *resolved receives a heap copy of the stored topic (the caller frees it).
// With a topic, the alias is recorded for it: a new alias is appended and an
// alias the server reuses now stands for the new topic. Returns
// STATE_SYS_NO_MEMORY when a copy cannot be made.
int32_t _core_mqtt_process_topic_alias(core_mqtt_handle_t *h, const char *topic,
                                       uint32_t topic_len, uint16_t alias, char **resolved);
