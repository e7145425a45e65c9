/*
 * Encodes and decodes MQTT 3.1.1 and MQTT 5 packets and their property blocks. Every encoder takes
 * an output pointer. With null it only returns the size, so a caller can size a buffer with a null
 * pass and then fill it with a second pass. Property length counting and property writing test the
 * same fields, so a block's length prefix matches the bytes written. Decoders work in place:
 * topic, payload and user property key/value pointers point into the received body, which must
 * outlive the results. User property records and the assigned client id are allocated through the
 * portfile and freed by core_mqtt_general_property_release.
 */
#include "mqtt_codec.h"

#include <string.h>

#include "mqtt_log.h"
#include "vexa_state.h"

// Variable-byte integer, seven bits per byte, low group first, with the high bit set while more
// follow. Example: 321 = 2*128 + 65 gives 0xC1 0x02. A null out only counts. The count is added to
// *count, so callers start it at 0.
void _core_mqtt_remain_len_encode(uint32_t value, uint8_t *out, uint32_t *count) {
    uint32_t n = 0;
    do {
        uint8_t byte = static_cast<uint8_t>(value % 128);
        value /= 128;
        if (value > 0) byte |= 0x80;
        if (out != nullptr) out[n] = byte;
        n++;
    } while (value > 0);
    *count += n;
}

// Reads at most four bytes, multiplying each 7-bit group by 1, 128, 16384 or 2097152. Example:
// 0xC1 0x02 gives 65 + 2*128 = 321 and bytes = 2. Running past len before a byte without the high
// bit gives OVERRUN.
int32_t core_mqtt_vbi_decode(const uint8_t *buf, uint32_t len, uint32_t *value, uint32_t *bytes) {
    uint32_t v = 0, mult = 1;
    for (uint32_t i = 0; i < 4; i++) {
        if (i >= len) return STATE_MQTT_PROPERTY_OVERRUN;
        uint8_t b = buf[i];
        v += (b & 0x7Fu) * mult;
        mult *= 128;
        if ((b & 0x80) == 0) {
            *value = v;
            *bytes = i + 1;
            return STATE_SUCCESS;
        }
    }
    return STATE_MQTT_REMAIN_LEN_INVALID;  // a fourth byte that says more follows
}

// Writes a two-byte length prefix, then the bytes, and returns 2 + len. With len 0 only the prefix
// is written and str is not read.
uint32_t _core_mqtt_set_utf8_encoded_str(const uint8_t *str, uint16_t len, uint8_t *out) {
    core_mqtt_put16(out, len);
    if (len > 0) memcpy(out + 2, str, len);
    return 2u + len;
}

// A null block is valid. Null user property slots are skipped. A non-zero length with a null
// pointer is rejected, as is a subscription identifier at or above the limit.
int32_t _core_mqtt_general_property_is_valid(const core_mqtt_general_property_t *props) {
    if (props == nullptr) return STATE_SUCCESS;
    for (const vexa_mqtt_user_property_t *up : props->user_property) {
        if (up == nullptr) continue;
        if (up->key.len > CORE_MQTT_USER_PROPERTY_KEY_MAX ||
            up->value.len > CORE_MQTT_USER_PROPERTY_VALUE_MAX)
            return STATE_MQTT_USER_PROPERTY_TOO_LONG;
        if ((up->key.len != 0 && up->key.value == nullptr) ||
            (up->value.len != 0 && up->value.value == nullptr))
            return STATE_MQTT_USER_PROPERTY_EMPTY;
    }
    if (props->subscription_identifier >= CORE_MQTT_SUB_ID_LIMIT)
        return STATE_MQTT_SUB_ID_TOO_LARGE;
    return STATE_SUCCESS;
}

// Counts what _core_write_general_prop writes, excluding the block's own length prefix. Two-byte
// properties take 3 (id + value). A user property takes 5 + key + value (id + two length
// prefixes). A string takes 3 + len, and the subscription identifier takes 1 + its varint size.
// Example: user property "a"="bc" gives 5 + 1 + 2 = 8.
uint32_t _core_get_general_property_len(const core_mqtt_general_property_t *props) {
    if (props == nullptr) return 0;
    uint32_t len = 0;
    if (props->topic_alias_max != 0) len += 3;
    if (props->topic_alias != 0) len += 3;
    for (const vexa_mqtt_user_property_t *up : props->user_property)
        if (up != nullptr) len += up->key.len + up->value.len + 5u;
    if (props->response_topic.len != 0) len += props->response_topic.len + 3u;
    if (props->correlation_data.len != 0) len += props->correlation_data.len + 3u;
    if (props->subscription_identifier != 0)
        len += 1 + _core_mqtt_remain_len_size(props->subscription_identifier);
    if (props->reason_string != nullptr) len += props->reason_string->len + 3u;
    return len;
}

// Copies the prefix (the encoded block length), then writes each present property as an id byte
// and its value. Order: user properties, 0x22, 0x23, 0x08, 0x09, 0x0B, 0x1F. *offset ends at the
// byte after the last one written.
void _core_write_general_prop(uint8_t *buf, uint32_t *offset,
                              const core_mqtt_general_property_t *props, const uint8_t *prefix,
                              uint32_t prefix_len) {
    uint8_t *p = buf + *offset;
    if (prefix != nullptr) {
        memcpy(p, prefix, prefix_len);
        p += prefix_len;
    }
    if (props != nullptr) {
        for (const vexa_mqtt_user_property_t *up : props->user_property) {
            if (up == nullptr) continue;
            *p++ = 0x26;
            p += _core_mqtt_set_utf8_encoded_str(up->key.value, up->key.len, p);
            p += _core_mqtt_set_utf8_encoded_str(up->value.value, up->value.len, p);
        }
        if (props->topic_alias_max != 0) {
            *p++ = 0x22;
            core_mqtt_put16(p, props->topic_alias_max);
            p += 2;
        }
        if (props->topic_alias != 0) {
            *p++ = 0x23;
            core_mqtt_put16(p, props->topic_alias);
            p += 2;
        }
        if (props->response_topic.len != 0) {
            *p++ = 0x08;
            p += _core_mqtt_set_utf8_encoded_str(props->response_topic.value,
                                                 props->response_topic.len, p);
        }
        if (props->correlation_data.len != 0) {
            *p++ = 0x09;
            p += _core_mqtt_set_utf8_encoded_str(props->correlation_data.value,
                                                 props->correlation_data.len, p);
        }
        if (props->subscription_identifier != 0) {
            *p++ = 0x0B;
            uint32_t n = 0;
            _core_mqtt_remain_len_encode(props->subscription_identifier, p, &n);
            p += n;
        }
        if (props->reason_string != nullptr) {
            *p++ = 0x1F;
            p += _core_mqtt_set_utf8_encoded_str(props->reason_string->value,
                                                 props->reason_string->len, p);
        }
    }
    *offset = static_cast<uint32_t>(p - buf);
}

// prop_len must come from _core_get_general_property_len for the same props, otherwise the prefix
// disagrees with the body. Example: prop_len 8 gives a 1-byte prefix and a return of 9. Four
// prefix bytes hold any four-byte varint.
uint32_t core_mqtt_write_property_block(uint8_t *buf, const core_mqtt_general_property_t *props,
                                        uint32_t prop_len) {
    uint8_t prefix[4];
    uint32_t prefix_len = 0;
    _core_mqtt_remain_len_encode(prop_len, prefix, &prefix_len);
    uint32_t offset = 0;
    _core_write_general_prop(buf, &offset, props, prefix, prefix_len);
    return offset;
}

// Nulls each freed slot, so a second call frees nothing twice. Only the records are freed; their
// key and value point into the packet buffer.
void _core_reclaim_user_properties_mem(const vexa_sysdep_portfile_t *sysdep,
                                       vexa_mqtt_user_property_t **user_property) {
    for (uint32_t i = 0; i < VEXA_MQTT_USER_PROPERTY_MAX; i++) {
        if (user_property[i] != nullptr) {
            sysdep->core_sysdep_free(user_property[i]);
            user_property[i] = nullptr;
        }
    }
}

// props must be non-null. Only allocations made by the parser are released; scalar fields keep
// their values.
void core_mqtt_general_property_release(const vexa_sysdep_portfile_t *sysdep,
                                        core_mqtt_general_property_t *props) {
    _core_reclaim_user_properties_mem(sysdep, props->user_property);
    if (props->assigned_clientid != nullptr) {
        sysdep->core_sysdep_free(props->assigned_clientid);
        props->assigned_clientid = nullptr;
    }
}

namespace {

// Wire encoding of a property's value, which is what lets the parser skip properties it does not
// store.
enum PropShape { kByte, kTwo, kFour, kBinary, kVarInt, kPair, kUnknown };

// Identifiers not listed map to kUnknown, which makes the whole parse fail.
PropShape prop_shape(uint8_t id) {
    switch (id) {
        case 1: case 23: case 25: case 36: case 37: case 40: case 41: case 42:
            return kByte;
        case 2: case 17: case 24: case 39:
            return kFour;
        case 19: case 33: case 34: case 35:
            return kTwo;
        case 3: case 8: case 9: case 18: case 21: case 22: case 26: case 28: case 31:
            return kBinary;
        case 11:
            return kVarInt;
        case 38:
            return kPair;
        default:
            return kUnknown;
    }
}

// Reads one two-byte-length string at buf[*pos], bounded by end.
bool take_str(const uint8_t *buf, uint32_t *pos, uint32_t end, uint16_t *len,
              const uint8_t **data) {
    // Compares end - *pos before subtracting further, so nothing wraps around; this needs *pos <=
    // end. On failure *pos is unchanged.
    if (end - *pos < 2) return false;
    uint16_t l = core_mqtt_be16(buf + *pos);
    if (end - *pos - 2 < l) return false;
    *len = l;
    *data = buf + *pos + 2;
    *pos += 2u + l;
    return true;
}

// Walks [pos, end) as id/value pairs, storing only the fields named below and skipping the rest by
// size. On error it returns at once, leaving any allocations in props for the caller to free.
int32_t parse_props(const vexa_sysdep_portfile_t *sysdep, uint8_t *buf, uint32_t pos, uint32_t end,
                    core_mqtt_general_property_t *props) {
    uint32_t user_count = 0;
    while (pos < end) {
        uint8_t id = buf[pos++];
        PropShape shape = prop_shape(id);
        if (shape == kUnknown) {
            core_mqtt_log(sysdep, STATE_MQTT_PROPERTY_UNKNOWN, "unresolved property option\n");
            return STATE_MQTT_PROPERTY_UNKNOWN;
        }
        // Computed once per property; each case checks it before reading its value.
        uint32_t avail = end - pos;
        switch (shape) {
            case kByte: {
                if (avail < 1) return STATE_MQTT_PROPERTY_OVERRUN;
                uint8_t v = buf[pos];
                if (id == 36) props->max_qos = v;
                if (id == 40) props->wildcard_subscription_available = v;
                if (id == 41) props->subscription_identifier_available = v;
                if (id == 42) props->shared_subscription_available = v;
                pos += 1;
                break;
            }
            case kTwo: {
                if (avail < 2) return STATE_MQTT_PROPERTY_OVERRUN;
                uint16_t v = core_mqtt_be16(buf + pos);
                if (id == 19) props->server_keep_alive = v;
                if (id == 33) props->receive_maximum = v;
                if (id == 34) props->topic_alias_max = v;
                if (id == 35) props->topic_alias = v;
                pos += 2;
                break;
            }
            case kFour: {
                if (avail < 4) return STATE_MQTT_PROPERTY_OVERRUN;
                uint32_t v = core_mqtt_be32(buf + pos);
                if (id == 2) props->message_expiry_interval = v;
                if (id == 39) props->max_packet_size = v;
                pos += 4;
                break;
            }
            // The subscription identifier is decoded only to learn its length; the value is
            // discarded.
            case kVarInt: {
                uint32_t v = 0, n = 0;
                int32_t res = core_mqtt_vbi_decode(buf + pos, avail, &v, &n);
                if (res < 0) return res;
                pos += n;
                break;
            }
            case kBinary: {
                uint16_t len = 0;
                const uint8_t *data = nullptr;
                if (!take_str(buf, &pos, end, &len, &data)) return STATE_MQTT_PROPERTY_OVERRUN;
                // Only the first assigned client id is copied, with a NUL added; a repeated one is
                // consumed and ignored.
                if (id == 18 && props->assigned_clientid == nullptr) {
                    char *copy = static_cast<char *>(sysdep->core_sysdep_malloc(len + 1u, "MQTT"));
                    if (copy == nullptr) return STATE_SYS_NO_MEMORY;
                    memcpy(copy, data, len);
                    copy[len] = '\0';
                    props->assigned_clientid = copy;
                }
                break;
            }
            case kPair: {
                uint16_t klen = 0, vlen = 0;
                const uint8_t *k = nullptr, *v = nullptr;
                if (!take_str(buf, &pos, end, &klen, &k) || !take_str(buf, &pos, end, &vlen, &v))
                    return STATE_MQTT_PROPERTY_OVERRUN;
                // User properties past VEXA_MQTT_USER_PROPERTY_MAX, or with an empty key, are
                // consumed but not stored. Stored records point into buf.
                if (user_count < VEXA_MQTT_USER_PROPERTY_MAX && klen != 0) {
                    auto *up = static_cast<vexa_mqtt_user_property_t *>(
                        sysdep->core_sysdep_malloc(sizeof(vexa_mqtt_user_property_t), "MQTT"));
                    if (up == nullptr) return STATE_SYS_NO_MEMORY;
                    up->key.len = klen;
                    up->key.value = const_cast<uint8_t *>(k);
                    up->value.len = vlen;
                    up->value.value = const_cast<uint8_t *>(v);
                    props->user_property[user_count++] = up;
                }
                break;
            }
            // Unreachable, because kUnknown returned above.
            case kUnknown:
                break;
        }
    }
    return STATE_SUCCESS;
}

}  // namespace

// Reads the block length at buf and checks that the block fits in total_len. It reports both the
// length and the prefix size so callers can skip the block. An empty block returns before the
// defaults are set, leaving props untouched.
int32_t _core_mqtt_parse_general_properties(const vexa_sysdep_portfile_t *sysdep, uint8_t *buf,
                                            core_mqtt_general_property_t *props,
                                            uint32_t *prop_len, uint32_t *prefix_len,
                                            uint32_t total_len) {
    uint32_t len = 0, prefix = 0;
    int32_t res = core_mqtt_vbi_decode(buf, total_len, &len, &prefix);
    if (res < 0) return res;
    // prefix <= total_len holds once the decode succeeded, so the subtraction cannot wrap.
    if (len > total_len - prefix) return STATE_MQTT_PROPERTY_OVERRUN;
    if (prop_len != nullptr) *prop_len = len;
    if (prefix_len != nullptr) *prefix_len = prefix;
    if (len == 0) return STATE_SUCCESS;

    // Defaults for capabilities the server leaves out: QoS 2 and every optional feature available.
    props->max_qos = 2;
    props->wildcard_subscription_available = 1;
    props->subscription_identifier_available = 1;
    props->shared_subscription_available = 1;
    // Properties are bounded by their own block, which lies inside total_len.
    res = parse_props(sysdep, buf, prefix, prefix + len, props);
    // Frees partial allocations, so a failed parse leaves nothing for the caller to release.
    if (res < 0) core_mqtt_general_property_release(sysdep, props);
    return res;
}

// ---- Packets ----

namespace {

// First byte plus remaining length; returns the header size. Example: remain 200 gives 0xC8 0x01,
// so 3 bytes.
uint32_t put_fixed(uint8_t *out, uint8_t first, uint32_t remain) {
    uint32_t n = 0;
    if (out != nullptr) out[0] = first;
    _core_mqtt_remain_len_encode(remain, out != nullptr ? out + 1 : nullptr, &n);
    return 1 + n;
}

// Returns 2 + len whether or not out is null, so size and write passes agree.
uint32_t put_str(uint8_t *out, const void *str, uint32_t len) {
    if (out != nullptr) _core_mqtt_set_utf8_encoded_str(static_cast<const uint8_t *>(str), static_cast<uint16_t>(len), out);
    return 2 + len;
}

// Zero for null props, so 3.1.1 packets, which pass no properties, carry no block.
uint32_t prop_block_size(const core_mqtt_general_property_t *props, uint32_t prop_len) {
    return props == nullptr ? 0 : prop_len + _core_mqtt_remain_len_size(prop_len);
}

}  // namespace

// 10 = protocol name (6) + level (1) + flags (1) + keep alive (2). props_len covers an
// already-encoded block, length prefix included, which is copied raw. Each string adds a 2-byte
// prefix. Flags 0xC0 always announce a user name and password, so all three strings are written
// even when empty. Example: clean_session 1 gives flags 0xC2.
uint32_t core_mqtt_encode_connect(uint8_t *out, const core_mqtt_connect_fields_t *f) {
    uint32_t remain = 10 + f->props_len + 2 + f->clientid_len + 2 + f->username_len + 2 + f->password_len;
    uint32_t off = put_fixed(out, 0x10, remain);
    if (out == nullptr) return off + remain;
    static const uint8_t proto[] = {0x00, 0x04, 'M', 'Q', 'T', 'T'};
    memcpy(out + off, proto, sizeof(proto));
    off += sizeof(proto);
    out[off++] = f->v5 ? 5 : 4;
    out[off++] = static_cast<uint8_t>(0xC0 | (f->clean_session << 1));  // user name and password
    core_mqtt_put16(out + off, f->keep_alive_s);
    off += 2;
    if (f->props_len != 0) {
        memcpy(out + off, f->props, f->props_len);
        off += f->props_len;
    }
    off += put_str(out + off, f->clientid, f->clientid_len);
    off += put_str(out + off, f->username, f->username_len);
    off += put_str(out + off, f->password, f->password_len);
    return off;
}

// One topic per packet. remain = packet id (2) + property block + topic string, plus one options
// byte for SUBSCRIBE. qos is written as that whole byte.
uint32_t core_mqtt_encode_subunsub(uint8_t *out, bool subscribe, uint16_t packet_id,
                                   const core_mqtt_general_property_t *props, uint32_t prop_len,
                                   const char *topic, uint32_t topic_len, uint8_t qos) {
    uint32_t remain = 2 + prop_block_size(props, prop_len) + 2 + topic_len + (subscribe ? 1 : 0);
    // UNSUBSCRIBE carries the reserved flags 0010 under both versions: a
    // conforming broker drops a 3.1.1 client that sends 0xA0.
    uint32_t off = put_fixed(out, subscribe ? 0x82 : 0xA2, remain);
    if (out == nullptr) return off + remain;
    core_mqtt_put16(out + off, packet_id);
    off += 2;
    if (props != nullptr) off += core_mqtt_write_property_block(out + off, props, prop_len);
    off += put_str(out + off, topic, topic_len);
    if (subscribe) out[off++] = qos;
    return off;
}

// Writes only the header. The remaining length includes payload_len, but the payload is sent by
// the caller afterwards. Example: topic "a/b", QoS 1, no props, payload 10 gives var = 2 + 3 + 2 =
// 7, remain 17, and a return of 2 + 7 = 9.
uint32_t core_mqtt_encode_publish_head(uint8_t *out, const core_mqtt_publish_head_t *m) {
    uint32_t var = 2 + m->name_len + (m->qos == 1 ? 2 : 0) + prop_block_size(m->props, m->prop_len);
    uint32_t off = put_fixed(out, static_cast<uint8_t>(0x30 | (m->qos << 1)), var + m->payload_len);
    if (out == nullptr) return off + var;
    off += put_str(out + off, m->topic, m->name_len);
    if (m->qos == 1) {
        core_mqtt_put16(out + off, m->packet_id);
        off += 2;
    }
    if (m->props != nullptr) off += core_mqtt_write_property_block(out + off, m->props, m->prop_len);
    return off;
}

// Fixed four bytes: type, remaining length 2, packet id.
uint32_t core_mqtt_encode_puback(uint8_t *out, uint16_t packet_id) {
    if (out != nullptr) {
        out[0] = 0x40;
        out[1] = 0x02;
        core_mqtt_put16(out + 2, packet_id);
    }
    return 4;
}

uint32_t core_mqtt_encode_pingreq(uint8_t *out) {
    if (out != nullptr) {
        out[0] = 0xC0;
        out[1] = 0x00;
    }
    return 2;
}

// Without a reason the packet is 0xE0 0x00. With one it carries the code, the property length
// varint and the properties. Example: prop_len 0 gives remain 2 and four bytes in all.
uint32_t core_mqtt_encode_disconnect(uint8_t *out, bool with_reason, uint8_t reason_code,
                                     const core_mqtt_general_property_t *props, uint32_t prop_len) {
    uint32_t remain = with_reason ? 1 + _core_mqtt_remain_len_size(prop_len) + prop_len : 0;
    uint32_t off = put_fixed(out, 0xE0, remain);
    if (out == nullptr || !with_reason) return off + remain;
    out[off++] = reason_code;
    off += core_mqtt_write_property_block(out + off, props, prop_len);
    return off;
}

// out is zeroed first, so a rejected CONNACK leaves no stale fields. 3.1.1 needs exactly 2 bytes;
// MQTT 5 needs at least 2, followed by properties.
int32_t core_mqtt_decode_connack(const vexa_sysdep_portfile_t *sysdep, uint8_t *body, uint32_t len,
                                 bool v5, bool clean_session, core_mqtt_connack_t *out) {
    memset(out, 0, sizeof(*out));
    if (v5 ? len < 2 : len != 2) return STATE_MQTT_CONNACK_MALFORMED;
    // Under MQTT 5 session present is the only flag, and only for a session that was kept.
    if (v5 && ((body[0] & 0xFE) != 0 || (body[0] == 1 && clean_session))) return STATE_MQTT_CONNACK_MALFORMED;
    out->flags = body[0];
    out->code = body[1];
    if (!v5) return STATE_SUCCESS;
    // Properties start after the flags and code bytes; stored user properties point into body.
    return _core_mqtt_parse_general_properties(sysdep, body + 2, &out->props, &out->prop_len, nullptr, len - 2);
}

int32_t core_mqtt_decode_publish(const vexa_sysdep_portfile_t *sysdep, uint8_t *body, uint32_t len,
                                 uint8_t qos, bool v5, core_mqtt_publish_t *out) {
    memset(out, 0, sizeof(*out));
    // Only QoS 0 and 1 are accepted.
    if (body == nullptr || len < 2 || qos > 1) return STATE_MQTT_PUBLISH_INVALID;
    uint32_t topic_len = core_mqtt_be16(body);
    // topic_len is at most 65535, so off cannot wrap. The topic is not NUL-terminated; topic_len
    // bounds it.
    uint32_t off = 2 + topic_len;
    if (off > len) return STATE_MQTT_PUBLISH_INVALID;
    out->topic = reinterpret_cast<char *>(body + 2);
    out->topic_len = topic_len;
    if (qos == 1) {
        if (len - off < 2) return STATE_MQTT_PUBLISH_INVALID;
        out->packet_id = core_mqtt_be16(body + off);
        off += 2;
    }
    if (v5) {
        uint32_t prop_len = 0, prefix = 0;
        int32_t res = _core_mqtt_parse_general_properties(sysdep, body + off, &out->props, &prop_len,
                                                          &prefix, len - off);
        if (res < 0) return res;
        // Skips the property block; the rest, possibly empty, is the payload.
        off += prefix + prop_len;
    }
    out->payload = body + off;
    out->payload_len = len - off;
    return STATE_SUCCESS;
}

int32_t core_mqtt_decode_puback(const uint8_t *body, uint32_t len, bool v5, uint16_t *packet_id,
                                uint8_t *reason) {
    // A 3.1.1 PUBACK is exactly the packet id. Under MQTT 5 a missing reason byte reads as 0.
    if (body == nullptr || (v5 ? len < 2 : len != 2)) return STATE_MQTT_PUBACK_INVALID;
    *packet_id = core_mqtt_be16(body);
    *reason = len > 2 ? body[2] : 0;
    return STATE_SUCCESS;
}

// Iterates records: returns 1 and advances *offset, 0 when none remain, or a negative status.
// Callers start *offset at 0 and loop. Under 3.1.1 a SUBACK of 6 bytes yields two 3-byte records.
// A length that is not a multiple of the record size fails before any record.
int32_t core_mqtt_decode_ack(const uint8_t *body, uint32_t len, bool v5, bool suback, uint32_t *offset,
                             core_mqtt_ack_t *out) {
    uint32_t off = *offset;
    if (!v5) {
        // MQTT 3.1.1: identifier and, for SUBACK, one return code, repeated.
        uint32_t entry = suback ? 3 : 2;
        if (len % entry != 0) return STATE_MQTT_PACKET_TYPE_UNEXPECTED;
        if (off >= len) return 0;
        out->packet_id = core_mqtt_be16(body + off);
        out->code = suback ? body[off + 2] : 0;
        *offset = off + entry;
        return 1;
    }
    // MQTT 5: identifier, property block, reason codes; one record.
    if (off != 0) return 0;
    if (len < 2) return STATE_MQTT_PACKET_TYPE_UNEXPECTED;
    uint32_t prop_len = 0, prefix = 0, rest = len - 2;
    // With no bytes after the identifier, prefix and prop_len stay 0.
    if (rest > 0) {
        int32_t res = core_mqtt_vbi_decode(body + 2, rest, &prop_len, &prefix);
        if (res < 0) return res;
        if (prop_len > rest - prefix) return STATE_MQTT_PROPERTY_OVERRUN;
    }
    out->packet_id = core_mqtt_be16(body);
    out->code = 0;
    if (suback) {
        // Only the first reason code is reported. Example: len 5 with property length byte 0x00
        // gives codes = 3, read from body[3].
        uint32_t codes = 2 + prefix + prop_len;
        if (codes >= len) return STATE_MQTT_PACKET_TYPE_UNEXPECTED;
        out->code = body[codes];
    }
    *offset = len;
    return 1;
}
