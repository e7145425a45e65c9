// Byte-level MQTT codec: variable byte integers, length-prefixed strings, and
// the MQTT 5 property set (validator, length, writer, parser). Pure functions
// over caller buffers; the property parser allocates its user-property
// records through the portfile and never reads past the length it is given.
#pragma once

#include <stdint.h>

#include "vexa_mqtt_api.h"
#include "vexa_sysdep.h"

#define CORE_MQTT_USER_PROPERTY_KEY_MAX 128
#define CORE_MQTT_USER_PROPERTY_VALUE_MAX 128
#define CORE_MQTT_SUB_ID_LIMIT 0x10000000u

// The internal property set; zero-filled before each use.
struct core_mqtt_general_property_t {
    uint8_t max_qos;
    uint16_t topic_alias_max;
    char *assigned_clientid;
    uint32_t max_packet_size;
    uint8_t wildcard_subscription_available;
    uint8_t subscription_identifier_available;
    uint8_t shared_subscription_available;
    uint32_t message_expiry_interval;
    uint16_t topic_alias;
    vexa_mqtt_len_value_t response_topic;
    vexa_mqtt_len_value_t correlation_data;
    uint32_t subscription_identifier;
    vexa_mqtt_user_property_t *user_property[VEXA_MQTT_USER_PROPERTY_MAX];
    uint16_t receive_maximum;
    vexa_mqtt_len_value_t *reason_string;
    uint16_t server_keep_alive;
};

// Writes `value` as a variable byte integer at `out` (NULL: only counts) and
// adds the number of bytes to *count.
void _core_mqtt_remain_len_encode(uint32_t value, uint8_t *out, uint32_t *count);

// Number of bytes the variable byte integer of `value` takes.
inline uint32_t _core_mqtt_remain_len_size(uint32_t value) {
    return value < 0x80u ? 1 : value < 0x4000u ? 2 : value < 0x200000u ? 3 : value < 0x10000000u ? 4 : 5;
}

// Decodes a variable byte integer from at most `len` bytes of `buf`; stops
// after the fourth byte. STATE_MQTT_PROPERTY_OVERRUN when it runs past `len`.
int32_t _read_variable_byte_interger(const uint8_t *buf, uint32_t len, uint32_t *value,
                                     uint32_t *bytes);

// Two-byte big-endian length, then the bytes; returns the bytes written.
uint32_t _core_mqtt_set_utf8_encoded_str(const uint8_t *str, uint16_t len, uint8_t *out);

// 0, STATE_MQTT_USER_PROPERTY_TOO_LONG, STATE_MQTT_USER_PROPERTY_EMPTY or
// STATE_MQTT_SUB_ID_TOO_LARGE; a NULL set is valid.
int32_t _core_mqtt_general_property_is_valid(const core_mqtt_general_property_t *props);

// Bytes the writer emits for `props` (without the property-length prefix).
uint32_t _core_get_general_property_len(const core_mqtt_general_property_t *props);

// Appends the prefix (the encoded property length, skipped when NULL) and
// the properties at buf + *offset, advancing *offset.
void _core_write_general_prop(uint8_t *buf, uint32_t *offset,
                              const core_mqtt_general_property_t *props, const uint8_t *prefix,
                              uint32_t prefix_len);

// Writes the property length and the properties: the block of a packet.
// Returns the bytes written (prefix included).
uint32_t core_mqtt_write_property_block(uint8_t *buf, const core_mqtt_general_property_t *props,
                                        uint32_t prop_len);

// Parses a property block (length, then properties) at `buf`, reading at
// most `total_len` bytes, into `props` (which the caller zero-filled). On
// success *prop_len / *prefix_len (either may be NULL) receive the property
// length and the size of its prefix, and the caller owns the parsed user
// properties and assigned client id (core_mqtt_general_property_release).
// On failure nothing stays allocated.
int32_t _core_mqtt_parse_general_properties(const vexa_sysdep_portfile_t *sysdep, uint8_t *buf,
                                            core_mqtt_general_property_t *props,
                                            uint32_t *prop_len, uint32_t *prefix_len,
                                            uint32_t total_len);

// Frees every parsed user-property record and clears its slot.
void _core_reclaim_user_properties_mem(const vexa_sysdep_portfile_t *sysdep,
                                       vexa_mqtt_user_property_t **user_property);

// Frees what the parser allocated (user properties, assigned client id).
void core_mqtt_general_property_release(const vexa_sysdep_portfile_t *sysdep,
                                        core_mqtt_general_property_t *props);

inline uint16_t core_mqtt_be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t core_mqtt_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void core_mqtt_put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
