// The MQTT packet layer: variable byte integers, length-prefixed strings,
// the MQTT 5 property set (validator, length, writer, parser), and a
// serializer per outgoing packet and a decoder per incoming one. Pure
// functions over caller buffers: nothing here touches the network or the
// handle. The parsers allocate user-property records through the portfile
// and never read past the length they are given.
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

// The one variable byte integer decoder: reads at most `len` bytes of `buf`.
// 0 with *value and *bytes set; STATE_MQTT_PROPERTY_OVERRUN when `buf` ends
// before the last byte (more bytes may complete it);
// STATE_MQTT_REMAIN_LEN_INVALID when the fourth byte still says more follows.
int32_t core_mqtt_vbi_decode(const uint8_t *buf, uint32_t len, uint32_t *value, uint32_t *bytes);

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

// ---- Packets. Each serializer writes the whole packet at `out` and returns
// its size; with out NULL it only returns the size. ----

struct core_mqtt_connect_fields_t {
    bool v5;
    uint8_t clean_session;
    uint16_t keep_alive_s;
    const uint8_t *props;  // MQTT 5 property block, length prefix included
    uint32_t props_len;
    const char *clientid, *username, *password;
    uint32_t clientid_len, username_len, password_len;  // each at most 0xFFFF
};
uint32_t core_mqtt_encode_connect(uint8_t *out, const core_mqtt_connect_fields_t *f);

// SUBSCRIBE (with qos) or UNSUBSCRIBE of one filter; props NULL under 3.1.1.
uint32_t core_mqtt_encode_subunsub(uint8_t *out, bool subscribe, uint16_t packet_id,
                                   const core_mqtt_general_property_t *props, uint32_t prop_len,
                                   const char *topic, uint32_t topic_len, uint8_t qos);

// The head of a PUBLISH (fixed header to properties); the payload follows it.
struct core_mqtt_publish_head_t {
    const char *topic;
    uint32_t name_len;  // 0 when the topic goes as an alias only
    uint8_t qos;
    uint16_t packet_id;
    const core_mqtt_general_property_t *props;  // NULL under 3.1.1
    uint32_t prop_len;
    uint32_t payload_len;
};
uint32_t core_mqtt_encode_publish_head(uint8_t *out, const core_mqtt_publish_head_t *m);

uint32_t core_mqtt_encode_puback(uint8_t *out, uint16_t packet_id);
uint32_t core_mqtt_encode_pingreq(uint8_t *out);
// Without a reason: the two-byte DISCONNECT; with one (MQTT 5): reason code
// and property block (props not NULL then).
uint32_t core_mqtt_encode_disconnect(uint8_t *out, bool with_reason, uint8_t reason_code,
                                     const core_mqtt_general_property_t *props, uint32_t prop_len);

// ---- Decoders over the body of one whole packet (after the remaining
// length). Strings and payloads point into the body. ----

struct core_mqtt_connack_t {
    uint8_t flags;
    uint8_t code;
    core_mqtt_general_property_t props;  // MQTT 5; release with core_mqtt_general_property_release
    uint32_t prop_len;
};
// STATE_MQTT_CONNACK_MALFORMED, a property status, or 0.
int32_t core_mqtt_decode_connack(const vexa_sysdep_portfile_t *sysdep, uint8_t *body, uint32_t len,
                                 bool v5, bool clean_session, core_mqtt_connack_t *out);

struct core_mqtt_publish_t {
    char *topic;
    uint32_t topic_len;
    uint16_t packet_id;
    core_mqtt_general_property_t props;  // MQTT 5; release with core_mqtt_general_property_release
    uint8_t *payload;
    uint32_t payload_len;
};
// STATE_MQTT_PUBLISH_INVALID, a property status, or 0.
int32_t core_mqtt_decode_publish(const vexa_sysdep_portfile_t *sysdep, uint8_t *body, uint32_t len,
                                 uint8_t qos, bool v5, core_mqtt_publish_t *out);

// STATE_MQTT_PUBACK_INVALID or 0; *reason is 0 when the packet has none.
int32_t core_mqtt_decode_puback(const uint8_t *body, uint32_t len, bool v5, uint16_t *packet_id,
                                uint8_t *reason);

struct core_mqtt_ack_t {
    uint16_t packet_id;
    uint8_t code;  // SUBACK return / reason code
};
// SUBACK / UNSUBACK records from *offset (start at 0): 1 with *out filled and
// *offset advanced, 0 when there are no more, negative when malformed.
int32_t core_mqtt_decode_ack(const uint8_t *body, uint32_t len, bool v5, bool suback, uint32_t *offset,
                             core_mqtt_ack_t *out);
