// The byte-level codec: variable byte integers, the MQTT 5 property set,
// packet serializers and decoders, and topic filters, on fixed byte strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mqtt_codec.h"
#include "mqtt_handle.h"
#include "mqtt_test_util.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every decoder and parser here allocates through the POSIX port's function table.
const vexa_sysdep_portfile_t* port() { return &g_vexa_sysdep_portfile; }

// Encodes v as a remaining-length field into a 5-byte scratch buffer and returns only the n bytes
// written.
Bytes encode(uint32_t v) {
  uint8_t buf[5] = {0};
  uint32_t n = 0;
  _core_mqtt_remain_len_encode(v, buf, &n);
  return Bytes(buf, buf + n);
}

// Each byte carries 7 bits, so the case values 127, 16383 and 2097151 are the largest that fit in
// 1, 2 and 3 bytes. 268435455 is the largest value a 4-byte field can hold.
TEST(MqttCodec, RemainingLengthUsesOneToFourBytesAtTheBoundaries) {
  const struct { uint32_t value; size_t bytes; } cases[] = {
      {0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3}, {2097152, 4}, {268435455, 4}};
  for (const auto& c : cases) {
    Bytes b = encode(c.value);
    EXPECT_EQ(b.size(), c.bytes) << c.value;
    uint32_t v = 0, n = 0;
    ASSERT_EQ(core_mqtt_vbi_decode(b.data(), static_cast<uint32_t>(b.size()), &v, &n), 0);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(n, c.bytes);
  }
  // 321 is 0x141. The low 7 bits 0x41 are written with the continuation bit as 0xC1, and 321 >> 7
  // = 2 becomes the final 0x02.
  EXPECT_EQ(encode(321), (Bytes{0xC1, 0x02}));
}

TEST(MqttCodec, VariableByteIntegerNeverReadsPastItsBuffer) {
  // Both bytes set the continuation bit, so the decoder would need a third byte that the length 2
  // does not provide. A zero length gives the same overrun.
  uint8_t cont[2] = {0x80, 0x80};
  uint32_t v = 0, n = 0;
  EXPECT_EQ(core_mqtt_vbi_decode(cont, 2, &v, &n), STATE_MQTT_PROPERTY_OVERRUN);
  EXPECT_EQ(core_mqtt_vbi_decode(cont, 0, &v, &n), STATE_MQTT_PROPERTY_OVERRUN);
  // A fourth byte that still says "more" makes the integer malformed.
  uint8_t five[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(core_mqtt_vbi_decode(five, 5, &v, &n), STATE_MQTT_REMAIN_LEN_INVALID);
}

// PINGREQ is 0xC0 0x00. PUBACK carries the identifier big-endian, so 0x1234 becomes 0x12 0x34.
TEST(MqttCodec, SerializersWriteTheWireBytesAndSizeThemWithoutABuffer) {
  uint8_t buf[64];
  EXPECT_EQ(core_mqtt_encode_pingreq(buf), 2u);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xC0, 0x00}));
  EXPECT_EQ(core_mqtt_encode_puback(buf, 0x1234), 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x40, 0x02, 0x12, 0x34}));
  // The plain DISCONNECT has no body. The MQTT 5 form adds reason 0x8E and a zero property length.
  EXPECT_EQ(core_mqtt_encode_disconnect(buf, false, 0, nullptr, 0), 2u);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xE0, 0x00}));
  core_mqtt_general_property_t none;
  memset(&none, 0, sizeof(none));
  EXPECT_EQ(core_mqtt_encode_disconnect(buf, true, 0x8E, &none, 0), 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xE0, 0x02, 0x8E, 0x00}));
  // The SUBSCRIBE body is a 2-byte identifier, a 2-byte topic length, "/a" and one options byte, 7
  // in all. The flags nibble 0x2 is required on SUBSCRIBE and UNSUBSCRIBE.
  uint32_t n = core_mqtt_encode_subunsub(buf, true, 7, nullptr, 0, "/a", 2, 1);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x82, 0x07, 0x00, 0x07, 0x00, 0x02, '/', 'a', 0x01}));
  // A null buffer makes each encoder return only the size, so callers can size a buffer first.
  EXPECT_EQ(core_mqtt_encode_subunsub(nullptr, true, 7, nullptr, 0, "/a", 2, 1), n);
  // UNSUBSCRIBE with a property set gets a property length byte (0x00 for an empty set) after the
  // identifier, still 7 bytes, and it has no options byte.
  n = core_mqtt_encode_subunsub(buf, false, 8, &none, 0, "/a", 2, 0);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0xA2, 0x07, 0x00, 0x08, 0x00, 0x00, 0x02, '/', 'a'}));
  core_mqtt_connect_fields_t f = {false, 1, 60, nullptr, 0, "c", "u", "p", 1, 1, 1};
  n = core_mqtt_encode_connect(buf, &f);
  EXPECT_EQ(core_mqtt_encode_connect(nullptr, &f), n);
  // Remaining length 0x13 = 19 is made of 6 bytes for the protocol name, the level 4, flags 0xC2
  // (username, password, clean session), keep-alive 60 in 2 bytes, and three 3-byte strings "c",
  // "u", "p".
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x10, 0x13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60,
                                        0, 1, 'c', 0, 1, 'u', 0, 1, 'p'}));
  core_mqtt_publish_head_t head = {"/t", 2, 1, 9, nullptr, 0, 3};
  n = core_mqtt_encode_publish_head(buf, &head);
  EXPECT_EQ(n, core_mqtt_encode_publish_head(nullptr, &head));
  // 0x32 is PUBLISH with QoS 1. Only the 8 header bytes are written, but the remaining length 9
  // also counts the 3 payload bytes: 4 for the topic, 2 for identifier 9, 3 of payload.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x32, 0x09, 0x00, 0x02, '/', 't', 0x00, 0x09}));
}

TEST(MqttCodec, DecodersRejectBodiesThatDoNotHoldTheirPacket) {
  struct Case {
    const char* what;
    Bytes body;
    bool v5;
    // kind selects the decoder below. status is the expected result, where 0 means the packet was
    // accepted.
    int kind;  // 0 CONNACK, 1 PUBLISH QoS 1, 2 PUBACK, 3 SUBACK
    int32_t status;
  };
  const Case cases[] = {
      {"3.1.1 CONNACK of three bytes", {0, 0, 0}, false, 0, STATE_MQTT_CONNACK_MALFORMED},
      {"CONNACK with an unknown flag", {0x02, 0, 0}, true, 0, STATE_MQTT_CONNACK_MALFORMED},
      {"CONNACK property length past the body", {0, 0, 0x05, 0x24}, true, 0, STATE_MQTT_PROPERTY_OVERRUN},
      {"accepted CONNACK", {0, 0, 0x02, 0x24, 0x01}, true, 0, 0},
      {"PUBLISH topic longer than the body", {0, 5, '/', 't'}, false, 1, STATE_MQTT_PUBLISH_INVALID},
      {"PUBLISH QoS 1 without an identifier", {0, 2, '/', 't', 0}, false, 1, STATE_MQTT_PUBLISH_INVALID},
      {"PUBLISH with a malformed property length", {0, 2, '/', 't', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, true, 1,
       STATE_MQTT_REMAIN_LEN_INVALID},
      {"PUBLISH QoS 1", {0, 2, '/', 't', 0, 1, 'x'}, false, 1, 0},
      {"3.1.1 PUBACK of three bytes", {0, 1, 0}, false, 2, STATE_MQTT_PUBACK_INVALID},
      {"PUBACK of one byte", {0}, true, 2, STATE_MQTT_PUBACK_INVALID},
      {"MQTT 5 PUBACK with a reason", {0, 1, 0x80}, true, 2, 0},
      {"MQTT 5 SUBACK without a reason code", {0, 1, 0}, true, 3, STATE_MQTT_PACKET_TYPE_UNEXPECTED},
      {"3.1.1 SUBACK cut short", {0, 1}, false, 3, STATE_MQTT_PACKET_TYPE_UNEXPECTED},
      {"MQTT 5 SUBACK", {0, 1, 0, 0x01}, true, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body = c.body;
    int32_t res = 0;
    if (c.kind == 0) {
      core_mqtt_connack_t ack;
      res = core_mqtt_decode_connack(port(), body.data(), static_cast<uint32_t>(body.size()), c.v5, false, &ack);
      // Properties are released only after a successful decode, since a failed decode is expected
      // to leave nothing allocated.
      if (res == 0) core_mqtt_general_property_release(port(), &ack.props);
    } else if (c.kind == 1) {
      core_mqtt_publish_t pub;
      // The decoder is told the packet is QoS 1, so it requires a 2-byte identifier after the
      // topic.
      res = core_mqtt_decode_publish(port(), body.data(), static_cast<uint32_t>(body.size()), 1, c.v5, &pub);
      if (res == 0) {
        EXPECT_EQ(pub.packet_id, 1);
        EXPECT_EQ(std::string(pub.topic, pub.topic_len), "/t");
        core_mqtt_general_property_release(port(), &pub.props);
      }
    } else if (c.kind == 2) {
      uint16_t id = 0;
      uint8_t reason = 0;
      res = core_mqtt_decode_puback(body.data(), static_cast<uint32_t>(body.size()), c.v5, &id, &reason);
    } else {
      uint32_t off = 0;
      core_mqtt_ack_t ack;
      // The expected status for the MQTT 5 SUBACK case is 1, the same as its single reason code
      // byte.
      res = core_mqtt_decode_ack(body.data(), static_cast<uint32_t>(body.size()), c.v5, true, &off, &ack);
    }
    EXPECT_EQ(res, c.status);
  }
}

// The returned property points into k and v, so both strings must outlive it.
vexa_mqtt_user_property_t make_up(std::string& k, std::string& v) {
  vexa_mqtt_user_property_t up;
  up.key = {static_cast<uint16_t>(k.size()), reinterpret_cast<uint8_t*>(&k[0])};
  up.value = {static_cast<uint16_t>(v.size()), reinterpret_cast<uint8_t*>(&v[0])};
  return up;
}

TEST(MqttCodec, PropertyValidatorChecksUserPropertiesAndSubscriptionId) {
  std::string k128(128, 'k'), v128(128, 'v'), k129(129, 'k'), shortv("x");
  core_mqtt_general_property_t p;
  memset(&p, 0, sizeof(p));
  // A null property set is accepted.
  EXPECT_EQ(_core_mqtt_general_property_is_valid(nullptr), 0);
  // 128 bytes is the longest key or value the validator accepts. A 129-byte key is rejected.
  vexa_mqtt_user_property_t ok = make_up(k128, v128);
  p.user_property[7] = &ok;  // slots need not be contiguous
  EXPECT_EQ(_core_mqtt_general_property_is_valid(&p), 0);
  vexa_mqtt_user_property_t long_key = make_up(k129, shortv);
  p.user_property[3] = &long_key;
  EXPECT_EQ(_core_mqtt_general_property_is_valid(&p), STATE_MQTT_USER_PROPERTY_TOO_LONG);
  vexa_mqtt_user_property_t empty = ok;
  // A null value pointer counts as empty even though the length stays 128.
  empty.value.value = nullptr;
  p.user_property[3] = &empty;
  EXPECT_EQ(_core_mqtt_general_property_is_valid(&p), STATE_MQTT_USER_PROPERTY_EMPTY);
  p.user_property[3] = nullptr;
  // 0x0FFFFFFF is the largest value a 4-byte variable byte integer holds. One more cannot be
  // encoded.
  p.subscription_identifier = 0x0FFFFFFF;
  EXPECT_EQ(_core_mqtt_general_property_is_valid(&p), 0);
  p.subscription_identifier = 0x10000000;
  EXPECT_EQ(_core_mqtt_general_property_is_valid(&p), STATE_MQTT_SUB_ID_TOO_LARGE);
}

TEST(MqttCodec, PropertyWriterEmitsTheComputedLengthInFixedOrder) {
  std::string k("ke"), v("val"), rt("/r"), cd("c");
  vexa_mqtt_user_property_t up = make_up(k, v);
  vexa_mqtt_len_value_t reason = {2, reinterpret_cast<uint8_t*>(const_cast<char*>("no"))};
  core_mqtt_general_property_t p;
  memset(&p, 0, sizeof(p));
  p.user_property[0] = &up;
  p.topic_alias_max = 10;
  p.topic_alias = 3;
  p.response_topic = {2, reinterpret_cast<uint8_t*>(&rt[0])};
  p.correlation_data = {1, reinterpret_cast<uint8_t*>(&cd[0])};
  p.subscription_identifier = 200;
  p.reason_string = &reason;
  // The computed length is 34: user property 11, alias maximum 3, alias 3, response topic 5,
  // correlation data 4, subscription id 3, reason string 5. Because 34 fits in one byte, the
  // prefix is one byte.
  uint32_t len = _core_get_general_property_len(&p);
  // The four spare bytes filled with 0xEE show whether the writer goes past what it reports as
  // written.
  Bytes buf(len + 4, 0xEE);
  uint32_t written = core_mqtt_write_property_block(buf.data(), &p, len);
  // The writer uses a fixed order, not the order of the fields in the struct. Subscription
  // identifier 200 is written as a varint: 0xC8 (0x48 with the continuation bit) and then 0x01.
  Bytes expect = {static_cast<uint8_t>(len),
                  0x26, 0, 2, 'k', 'e', 0, 3, 'v', 'a', 'l',
                  0x22, 0, 10,
                  0x23, 0, 3,
                  0x08, 0, 2, '/', 'r',
                  0x09, 0, 1, 'c',
                  0x0B, 0xC8, 0x01,
                  0x1F, 0, 2, 'n', 'o'};
  ASSERT_EQ(written, expect.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + written), expect);
}

// Parses a property block in place; returns the status.
int32_t parse(Bytes& block, core_mqtt_general_property_t* p, uint32_t total) {
  // The struct is zeroed before each parse, so fields missing from the block read as 0 or null.
  memset(p, 0, sizeof(*p));
  return _core_mqtt_parse_general_properties(port(), block.data(), p, nullptr, nullptr, total);
}

TEST(MqttCodec, ParserFillsKnownPropertiesAndSkipsResponseTopicAndCorrelationData) {
  Bytes props = {0x21, 0x00, 0x05,        // receive maximum 5
                 0x22, 0x00, 0x0A,        // topic alias maximum 10
                 0x27, 0, 0, 0x10, 0,     // maximum packet size 4096
                 0x24, 0x01,              // maximum QoS 1
                 0x12, 0, 2, 'i', 'd',    // assigned client id
                 0x08, 0, 2, '/', 'r',    // response topic: skipped
                 0x09, 0, 1, 'c',         // correlation data: skipped
                 0x26, 0, 1, 'a', 0, 1, 'b'};
  Bytes block = {static_cast<uint8_t>(props.size())};
  block.insert(block.end(), props.begin(), props.end());
  core_mqtt_general_property_t p;
  // total covers the length prefix plus the properties.
  ASSERT_EQ(parse(block, &p, static_cast<uint32_t>(block.size())), 0);
  EXPECT_EQ(p.receive_maximum, 5);
  EXPECT_EQ(p.topic_alias_max, 10);
  EXPECT_EQ(p.max_packet_size, 4096u);
  EXPECT_EQ(p.max_qos, 1);
  // Wildcard subscription availability is absent from the block, yet it reads as 1, so absence
  // means available.
  EXPECT_EQ(p.wildcard_subscription_available, 1);
  ASSERT_NE(p.assigned_clientid, nullptr);
  // The assigned client id is returned as a NUL-terminated string that release must free.
  EXPECT_STREQ(p.assigned_clientid, "id");
  EXPECT_EQ(p.response_topic.len, 0);
  EXPECT_EQ(p.correlation_data.len, 0);
  ASSERT_NE(p.user_property[0], nullptr);
  // The key "a" lies three bytes before the block's last byte ('b'), so user property keys point
  // into the packet rather than into copies.
  EXPECT_EQ(p.user_property[0]->key.value, &block.back() - 3);  // points into the packet
  core_mqtt_general_property_release(port(), &p);
}

TEST(MqttCodec, ParserKeepsTheFirstTwentyUserProperties) {
  Bytes props;
  // 21 pairs of 7 bytes make 147 bytes, more than 127, so the length prefix takes two bytes. The
  // 21st pair, 'U', is dropped.
  for (int i = 0; i < 21; i++) {
    uint8_t c = static_cast<uint8_t>('A' + i);
    props.insert(props.end(), {0x26, 0, 1, c, 0, 1, c});
  }
  Bytes block;
  uint8_t len[4];
  uint32_t n = 0;
  _core_mqtt_remain_len_encode(static_cast<uint32_t>(props.size()), len, &n);
  block.assign(len, len + n);
  block.insert(block.end(), props.begin(), props.end());
  core_mqtt_general_property_t p;
  ASSERT_EQ(parse(block, &p, static_cast<uint32_t>(block.size())), 0);
  for (int i = 0; i < 20; i++) ASSERT_NE(p.user_property[i], nullptr);
  EXPECT_EQ(p.user_property[19]->key.value[0], 'A' + 19);
  core_mqtt_general_property_release(port(), &p);
}

TEST(MqttCodec, ParserRejectsUnknownIdentifiersAndOverruns) {
  mqtt_test::LogCapture log;
  // Installs the test port so that the parser's log line reaches the capture.
  mqtt_test::install_port();
  core_mqtt_general_property_t p;
  struct { Bytes block; uint32_t total; int32_t status; } cases[] = {
      {{2, 0x04, 0x00}, 3, STATE_MQTT_PROPERTY_UNKNOWN},               // identifier 4
      {{2, 0x00, 0x00}, 3, STATE_MQTT_PROPERTY_UNKNOWN},               // identifier 0
      {{2, 0x2B, 0x00}, 3, STATE_MQTT_PROPERTY_UNKNOWN},               // 43
      {{5, 0x21, 0x00}, 3, STATE_MQTT_PROPERTY_OVERRUN},               // length beyond total
      {{2, 0x21, 0x00}, 3, STATE_MQTT_PROPERTY_OVERRUN},               // two-byte value cut
      {{4, 0x26, 0, 9, 'a'}, 5, STATE_MQTT_PROPERTY_OVERRUN},          // string cut
      {{3, 0x26, 0, 1}, 4, STATE_MQTT_PROPERTY_OVERRUN},               // pair cut
      {{2, 0x0B, 0x80}, 3, STATE_MQTT_PROPERTY_OVERRUN},               // varint cut
      {{0x80}, 1, STATE_MQTT_PROPERTY_OVERRUN},                        // length cut
  };
  // Unknown identifiers (4, 0, 43), a length larger than total, and values cut short must all
  // fail, including a truncated varint in the value or in the length prefix itself.
  for (auto& c : cases) EXPECT_EQ(parse(c.block, &p, c.total), c.status) << testing::PrintToString(c.block);
  EXPECT_TRUE(log.contains(STATE_MQTT_PROPERTY_UNKNOWN, "unresolved property option\n"));
  // A failed parse leaves nothing allocated: a user property before the bad one is released.
  Bytes mixed = {8, 0x26, 0, 1, 'a', 0, 1, 'b', 0x04};
  EXPECT_EQ(parse(mixed, &p, 9), STATE_MQTT_PROPERTY_UNKNOWN);
  EXPECT_EQ(p.user_property[0], nullptr);
}

TEST(MqttCodec, TopicFilterRules) {
  // A filter must start with '/'. '+' must fill a whole level, and '#' must fill the last level.
  const struct { const char* filter; bool valid; } cases[] = {
      {"/a/b", true}, {"/a/+", true}, {"/a/+/c", true}, {"/a/#", true}, {"/#", true}, {"/+", true},
      {"a/b", false}, {"", false}, {"/a+", false}, {"/a/+b", false}, {"/a/#/c", false},
      {"/a#", false}, {"/a/b#", false}};
  for (const auto& c : cases)
    EXPECT_EQ(_core_mqtt_topic_is_valid(c.filter, static_cast<uint32_t>(strlen(c.filter))) == 0, c.valid)
        << c.filter;
}

TEST(MqttCodec, TopicMatching) {
  // "/a/#" also matches its parent "/a". '+' matches exactly one level, including an empty one,
  // but never a missing one.
  const struct { const char* filter; const char* topic; bool match; } cases[] = {
      {"/a/#", "/a", true},       {"/a/#", "/a/b/c", true}, {"/a/#", "/b", false},
      {"/a/+", "/a/b", true},     {"/a/+", "/a/b/c", false}, {"/a/+/c", "/a/x/c", true},
      {"/a/+/c", "/a/x/d", false}, {"/a/b", "/a/b", true},   {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},      {"/+/b", "/x/b", true},
      // An empty level is a level: /a/ has the empty level after /a.
      {"/a/+", "/a/", true},      {"/a/#", "/a/", true},     {"/a/+/#", "/a/", true},
      {"/a/+", "/a", false},      {"/a/+/c", "/a//c", true}, {"/a/+/+", "/a/", false}};
  for (const auto& c : cases)
    EXPECT_EQ(core_mqtt_topic_match(c.filter, static_cast<uint32_t>(strlen(c.filter)), c.topic,
                                    static_cast<uint32_t>(strlen(c.topic))),
              c.match)
        << c.filter << " vs " << c.topic;
}

}  // namespace
