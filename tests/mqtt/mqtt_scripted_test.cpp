// The client against a scripted byte-level peer: what a real broker never
// sends (refusals of both versions, malformed packets, a silent server,
// one-byte pieces) and the exact bytes the client writes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mqtt_handle.h"
#include "mqtt_test_util.h"
#include "vexa_state.h"

namespace {

using mqtt_test::after_connect;
using mqtt_test::aim_at_peer;
using mqtt_test::Handle;
using mqtt_test::kConnack3;
using mqtt_test::Recorder;
using mqtt_test::ScriptedPeer;
using mqtt_test::unhex;


// Each case scripts a peer that accepts the client, reads its CONNECT and answers with one
// CONNACK. The connect call must return the mapped status and must log a disconnect line only for
// the cases that name one. No case may raise an event.
TEST(MqttScripted, RefusedAndMalformedConnackMapToStatuses) {
  // v5 sets the protocol version for both the client and the scripted reply. log is the expected
  // disconnect log text, or nullptr when no line ending in "disconnect" may appear at all.
  const struct { bool v5; const char* connack; int32_t status; const char* log; } cases[] = {
      {false, "20020001", STATE_MQTT_CONNACK_PROTOCOL_VERSION, "MQTT invalid protocol version, disconeect\r\n"},
      {false, "20020002", STATE_MQTT_CONNACK_REFUSED, nullptr},
      {false, "20020003", STATE_MQTT_CONNACK_SERVER_UNAVAILABLE, "MQTT server unavailable, disconnect\r\n"},
      {false, "20020004", STATE_MQTT_CONNACK_BAD_USERNAME_OR_PASSWORD, "MQTT bad username or password, disconnect\r\n"},
      {false, "20020005", STATE_MQTT_CONNACK_NOT_AUTHORIZED, "MQTT authorize fail, disconnect\r\n"},
      {false, "2003000000", STATE_MQTT_CONNACK_MALFORMED, nullptr},
      {false, "21020000", STATE_MQTT_CONNACK_MALFORMED, nullptr},
      {true, "2003008400", STATE_MQTT_CONNACK_PROTOCOL_VERSION, "MQTT invalid protocol version, disconeect\r\n"},
      {true, "2003008600", STATE_MQTT_CONNACK_BAD_USERNAME_OR_PASSWORD, "MQTT bad username or password, disconnect\r\n"},
      {true, "2003008700", STATE_MQTT_CONNACK_NOT_AUTHORIZED, "MQTT authorize fail, disconnect\r\n"},
      {true, "2003008800", STATE_MQTT_CONNACK_SERVER_UNAVAILABLE, "MQTT server unavailable, disconnect\r\n"},
      {true, "2003008000", STATE_MQTT_CONNACK_REFUSED, nullptr},
      {true, "2003010000", STATE_MQTT_CONNACK_MALFORMED, nullptr},  // session present
      {true, "200100", STATE_MQTT_CONNACK_MALFORMED, nullptr},      // too short for a reason code
      {true, "20020000", STATE_MQTT_PROPERTY_OVERRUN, nullptr},     // no property length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connack);
    mqtt_test::LogCapture log;
    // The trailing sleep keeps the peer open after its reply, so the client reacts to the CONNACK
    // itself rather than to a closed socket.
    ScriptedPeer peer({"accept", "recv", std::string("send:") + c.connack, "sleep:3000"});
    Handle h;
    Recorder r;
    // v5 must match the format of the scripted CONNACK, because an MQTT 5 CONNACK carries a
    // property length that 3.1.1 lacks.
    aim_at_peer(h, r, peer.port(), c.v5);
    EXPECT_EQ(vexa_mqtt_connect(h), c.status);
    if (c.log) EXPECT_TRUE(log.contains(STATE_MQTT_LOG_DISCONNECT, c.log));
    else EXPECT_FALSE(log.contains_text("disconnect\r\n"));
    // A refused or malformed CONNACK must reach the recorder as no event of any kind.
    EXPECT_TRUE(r.events().empty());
  }
}

// Checks the MQTT 5 CONNECT byte for byte, using a non-default keep-alive.
TEST(MqttScripted, ConnectSendsVersionFlagsKeepAliveAndCredentials) {
  ScriptedPeer peer(after_connect(true, {"sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  // 300 seconds is 0x012c, the two bytes after the flags byte in the expected packet.
  h.set_value<uint16_t>(VEXA_MQTTOPT_KEEPALIVE_SEC, 300);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // Waiting for the first "RX " line ensures that rx(0) holds the CONNECT before it is compared.
  ASSERT_TRUE(peer.wait("RX "));
  // 0x10, length, "MQTT", level 5, flags C2, keep-alive 300, empty property block, cid, user, pass
  EXPECT_EQ(peer.rx(0), "101c00044d51545405c2012c00" "0003636964" "000475736572" "000470617373");
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_CONNECT), 1u);
}

// The scripted PUBLISH header has remaining-length bytes ff ff ff ff, each with its continuation
// bit set, so a fifth byte follows. MQTT allows at most four.
TEST(MqttScripted, FifthRemainingLengthByteReleasesTheConnection) {
  ScriptedPeer peer(after_connect(false, {"send:30ffffffff01", "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  EXPECT_EQ(vexa_mqtt_recv(h), STATE_MQTT_REMAIN_LEN_INVALID);
  // The test reads the core handle's connected flag directly, rather than waiting for some later
  // call to fail.
  EXPECT_FALSE(core_mqtt_is_connected(static_cast<core_mqtt_handle_t*>(h.h)));
}

// Each case connects cleanly and then receives one bad packet. recv must return the listed status,
// the client must end up disconnected, and no PUBLISH may reach the application.
TEST(MqttScripted, MalformedPacketsReturnAStatusAndReleaseTheConnection) {
  const struct { bool v5; const char* bytes; int32_t status; } cases[] = {
      {false, "3005001061626364", STATE_MQTT_PUBLISH_INVALID},   // topic longer than the body
      {false, "320100", STATE_MQTT_PUBLISH_INVALID},             // QoS 1 without identifier
      {false, "320400022f61", STATE_MQTT_PUBLISH_INVALID},
      {false, "360400022f61", STATE_MQTT_PUBLISH_INVALID},       // QoS 3
      {false, "4003000100", STATE_MQTT_PUBACK_INVALID},
      {false, "4000", STATE_MQTT_PUBACK_INVALID},
      {true, "400100", STATE_MQTT_PUBACK_INVALID},
      {false, "d00100", STATE_MQTT_PINGRESP_INVALID},
      {false, "f000", STATE_MQTT_PACKET_TYPE_UNEXPECTED},
      {false, "1000", STATE_MQTT_PACKET_TYPE_UNEXPECTED},
      {true, "300600022f610104", STATE_MQTT_PROPERTY_UNKNOWN},
      {true, "300500022f6105", STATE_MQTT_PROPERTY_OVERRUN},
      {true, "300700022f6103230a", STATE_MQTT_PROPERTY_OVERRUN},  // alias value cut
      {false, "300a00022f61", STATE_MQTT_PACKET_BODY_TIMEOUT},   // body never completes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // after_connect supplies the handshake steps, so the listed steps begin once vexa_mqtt_connect
    // has returned 0.
    ScriptedPeer peer(after_connect(c.v5, {std::string("send:") + c.bytes, "sleep:3000"}));
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), c.v5);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    // In the last case the length byte 0x0a promises ten body bytes, but only four arrive and the
    // peer then goes silent, so the body timeout ends the read.
    EXPECT_EQ(vexa_mqtt_recv(h), c.status);
    EXPECT_FALSE(core_mqtt_is_connected(static_cast<core_mqtt_handle_t*>(h.h)));
    EXPECT_EQ(r.count(VEXA_MQTTRECV_PUBLISH), 0u);
  }
}

// Unlike the malformed packets above, an acknowledgement too short to parse is skipped: recv still
// returns 0 and the connection stays up.
TEST(MqttScripted, ShortAcknowledgementsAreDroppedWithoutClosing) {
  const struct { bool v5; const char* bytes; } cases[] = {
      {false, "9004000100000"},  // 3.1.1 SUBACK of 4 bytes: no record
      {true, "900100"},          // MQTT 5 SUBACK without room for a reason code
      {true, "90030001ff"},      // property length beyond the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = c.bytes;
    // An odd count of hex digits cannot form whole bytes, so the last digit is dropped. The first
    // case becomes 90 04 00 01 00 00, a four-byte body.
    if (bytes.size() % 2) bytes.pop_back();
    ScriptedPeer peer(after_connect(c.v5, {"send:" + bytes, "sleep:3000"}));
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), c.v5);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    EXPECT_EQ(vexa_mqtt_recv(h), 0);
    EXPECT_EQ(r.count(VEXA_MQTTRECV_SUBACK), 0u);
    EXPECT_TRUE(core_mqtt_is_connected(static_cast<core_mqtt_handle_t*>(h.h)));
  }
}

TEST(MqttScripted, SubackRecordsOfBothVersions) {
  // 3.1.1: one record per (identifier, code) entry; MQTT 5: the first code after the properties.
  ScriptedPeer p3(after_connect(false, {"send:9006000100000280", "sleep:3000"}));
  Handle h3;
  Recorder r3;
  aim_at_peer(h3, r3, p3.port(), false);
  ASSERT_EQ(vexa_mqtt_connect(h3), 0);
  ASSERT_EQ(vexa_mqtt_recv(h3), 0);
  // The 3.1.1 body 0001 00 0002 80 yields two records: identifier 1 with code 0, and identifier 2
  // with 0x80, which maps to SUBACK_FAILURE.
  auto s3 = r3.of_type(VEXA_MQTTRECV_SUBACK);
  ASSERT_EQ(s3.size(), 2u);
  EXPECT_EQ(s3[0].res, 0);
  EXPECT_EQ(s3[1].packet_id, 2);
  EXPECT_EQ(s3[1].res, STATE_MQTT_SUBACK_FAILURE);

  // The MQTT 5 SUBACK carries identifier 9, an empty property block and a granted QoS of 1. The
  // UNSUBACK for identifier 10 follows it with empty properties.
  ScriptedPeer p5(after_connect(true, {"send:9004000900" "01", "send:b003000a00", "sleep:3000"}));
  Handle h5;
  Recorder r5;
  aim_at_peer(h5, r5, p5.port(), true);
  ASSERT_EQ(vexa_mqtt_connect(h5), 0);
  // The peer sends the UNSUBACK second, so once it is recorded the SUBACK before it has been
  // handled as well.
  ASSERT_TRUE(mqtt_test::pump_until(h5, [&] { return r5.count(VEXA_MQTTRECV_UNSUBACK) == 1; }));
  auto s5 = r5.of_type(VEXA_MQTTRECV_SUBACK);
  ASSERT_EQ(s5.size(), 1u);
  EXPECT_EQ(s5[0].packet_id, 9);
  EXPECT_EQ(s5[0].qos, 1);
  EXPECT_EQ(r5.of_type(VEXA_MQTTRECV_UNSUBACK)[0].packet_id, 10);
}

TEST(MqttScripted, ServerDisconnectWithOneByteDependsOnTheVersion) {
  for (bool v5 : {false, true}) {
    SCOPED_TRACE(v5);
    // e0 01 04 is a DISCONNECT whose body is the single byte 4.
    ScriptedPeer peer(after_connect(v5, {"send:e00104", "sleep:3000"}));
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), v5);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    EXPECT_EQ(vexa_mqtt_recv(h), 0);
    bool connected = core_mqtt_is_connected(static_cast<core_mqtt_handle_t*>(h.h));
    // The two versions must differ here. MQTT 5 produces no record and keeps the link. 3.1.1
    // closes the connection and reports 4 both as a record and as an event.
    if (v5) {
      EXPECT_TRUE(connected);
      EXPECT_EQ(r.count(VEXA_MQTTRECV_DISCONNECT), 0u);
    } else {
      EXPECT_FALSE(connected);
      ASSERT_EQ(r.count(VEXA_MQTTRECV_DISCONNECT), 1u);
      EXPECT_EQ(r.of_type(VEXA_MQTTRECV_DISCONNECT)[0].reason_code, 4);
      EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 1u);
    }
  }
}

// A heartbeat of 20 ms and a receive timeout of 30 ms, against a peer that only reads, leave the
// pings unanswered. The client must report heartbeat loss and then reconnect to the same listener.
TEST(MqttScripted, SilentServerTriggersHeartbeatLossAndAnImmediateReconnect) {
  // After the reads, the peer accepts the second connection, reads its CONNECT and answers with a
  // 3.1.1 CONNACK.
  ScriptedPeer peer(after_connect(false, {"recv", "recv", "recv", "accept", "recv", kConnack3, "sleep:5000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  h.set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, 20);
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 30);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  auto* raw = static_cast<core_mqtt_handle_t*>(h.h);
  // Each loop pass runs vexa_mqtt_process, which drives the heartbeat and the reconnect. The loop
  // stops at the first RECONNECT event.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] {
    vexa_mqtt_process(h);
    return r.event_count(VEXA_MQTTEVT_RECONNECT) == 1;
  }));
  auto ev = r.events();
  // Exactly three events must be recorded, the middle one being the disconnect caused by the
  // heartbeat.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].type, VEXA_MQTTEVT_DISCONNECT);
  EXPECT_EQ(ev[1].reason, VEXA_MQTT_DISCONNECT_HEARTBEAT);
  // c0 00 is a PINGREQ with an empty body.
  EXPECT_EQ(peer.rx(1), "c000");
  EXPECT_EQ(peer.rx(3), "c000");
  {
    core_mqtt_lock lock(raw, raw->state_mutex);
    // The counter is read under state_mutex. After the reconnect it must hold at most one lost
    // beat.
    EXPECT_LE(raw->heartbeat_lost_times, 1u);
  }
}

TEST(MqttScripted, PacketDeliveredInOneBytePiecesIsReassembled) {
  // The slow step writes the 11-byte PUBLISH one byte at a time. The 1000 ms receive timeout lets
  // the client wait between pieces and rebuild the packet.
  ScriptedPeer peer(after_connect(false, {"slow:300900022f6168656c6c6f", "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 1000);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBLISH) == 1; }));
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBLISH)[0].topic, "/a");
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBLISH)[0].payload, "hello");
}

TEST(MqttScripted, IncomingQos1IsAcknowledgedAndServerTopicAliasesResolve) {
  // Packet one is QoS 1 with identifier 7 and property 0x23 (Topic Alias) setting alias 1 to "/a".
  // Packet two has an empty topic and alias 1. Packet three rebinds alias 1 to "/b", and packet
  // four uses alias 1 again.
  ScriptedPeer peer(after_connect(true, {"send:320c00022f61000703230001" "6869",
                                         "send:3008000003230001796f",
                                         "send:300a00022f62032300017a7a",
                                         "send:3008000003230001" "7171",
                                         "recv", "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  vexa_mqtt_conn_property_t conn{};
  // The server may use an alias only up to the maximum announced here, so 1 allows exactly alias
  // 1.
  conn.topic_alias_max = 1;
  ASSERT_EQ(vexa_mqtt_connect_with_prop(h, &conn), 0);
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBLISH) == 4; }));
  auto p = r.of_type(VEXA_MQTTRECV_PUBLISH);
  EXPECT_EQ(p[0].topic, "/a");
  EXPECT_EQ(p[1].topic, "/a");
  EXPECT_EQ(p[1].payload, "yo");
  EXPECT_EQ(p[2].topic, "/b");
  EXPECT_EQ(p[3].topic, "/b");  // the alias was re-mapped by the server
  // 40 02 00 07 is the PUBACK for identifier 7, which the client must write for the QoS 1 message.
  ASSERT_TRUE(peer.wait("RX 40020007"));
}

TEST(MqttScripted, IncomingTopicAliasTheClientCannotResolveIsAProtocolError) {
  const struct { uint16_t announced; const char* publish; } cases[] = {
      {0, "300800022f6103230001"},  // no alias announced at all
      {2, "300800022f6103230003"},  // above the announced maximum
      {2, "3006000003230001"},      // alias never set up on this connection
      {2, "30030000" "00"},         // empty topic name without an alias
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publish);
    ScriptedPeer peer(after_connect(true, {std::string("send:") + c.publish, "sleep:3000"}));
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), true);
    vexa_mqtt_conn_property_t conn{};
    conn.topic_alias_max = c.announced;
    ASSERT_EQ(vexa_mqtt_connect_with_prop(h, &conn), 0);
    // Each unresolvable topic must fail the read, drop the connection and deliver nothing.
    EXPECT_EQ(vexa_mqtt_recv(h), STATE_MQTT_PUBLISH_INVALID);
    EXPECT_FALSE(core_mqtt_is_connected(static_cast<core_mqtt_handle_t*>(h.h)));
    EXPECT_EQ(r.count(VEXA_MQTTRECV_PUBLISH), 0u);
  }
}

TEST(MqttScripted, TopicHandlersGetMatchingMessagesAndTheDefaultHandlerTheRest) {
  ScriptedPeer peer(after_connect(false, {"send:300700042f612f6278", "send:300500022f7a7a", "sleep:3000"}));
  Handle h;
  Recorder r, topic_rec;
  aim_at_peer(h, r, peer.port(), false);
  // The map holds the filter, the handler and that handler's userdata. The const_cast only
  // satisfies the non-const char* field.
  vexa_mqtt_topic_map_t map = {const_cast<char*>("/a/+"), &Recorder::on_recv, &topic_rec};
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &map), 0);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // The peer sends "/z" after "/a/b", so waiting for the default recorder's one PUBLISH covers
  // both messages. r's first PUBLISH being "/z" shows that "/a/b" did not reach r.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBLISH) == 1; }));
  EXPECT_EQ(topic_rec.count(VEXA_MQTTRECV_PUBLISH), 1u);
  EXPECT_EQ(topic_rec.of_type(VEXA_MQTTRECV_PUBLISH)[0].topic, "/a/b");
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBLISH)[0].topic, "/z");
}

TEST(MqttScripted, OutgoingUnsubscribeAndRequestIdTopic) {
  ScriptedPeer peer(after_connect(false, {"recv", "recv", "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  // With APPEND_REQUESTID set, a request id is appended to the topic of an outgoing publish, as
  // the regex below checks.
  h.set_value<uint8_t>(VEXA_MQTTOPT_APPEND_REQUESTID, 1);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // The return value is the packet identifier, which also appears in the UNSUBSCRIBE bytes below.
  EXPECT_EQ(vexa_mqtt_unsub(h, const_cast<char*>("/t")), 1);
  uint8_t x[] = "x";
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/t"), x, 1, 0), 0);
  ASSERT_TRUE(peer.wait("RX 30"));
  // a2 is UNSUBSCRIBE with its required flags. The 6-byte body is identifier 1 followed by the
  // length-prefixed filter "/t".
  EXPECT_EQ(peer.rx(1), "a20600010002" "2f74");
  std::string pub = unhex(peer.rx(2));
  // Skips the header byte, the single length byte and the two-byte topic length, and drops the one
  // payload byte. This holds only while the remaining length fits in one byte.
  std::string topic = pub.substr(4, pub.size() - 5);
  // \d{13,}\d+ requires a run of at least fourteen digits after "_rid=".
  EXPECT_TRUE(std::regex_match(topic, std::regex(R"(/t\?_rid=\d{13,}\d+)"))) << topic;
}

TEST(MqttScripted, UnacknowledgedQos1IsResentWithDupAfterEachIntervalAndSurvivesAReconnect) {
  // The first process pass also sends a PINGREQ (the keep-alive timer starts at 0).
  ScriptedPeer peer(after_connect(false, {"recv", "recv", "recv", "recv", "close", "accept", "recv", kConnack3,
                                          "recv", "send:40020001", "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  // A 30 ms resend interval lets two resends happen within the four reads before the peer closes.
  h.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, 30);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  uint8_t m[] = "m";
  ASSERT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/q"), m, 1, 1), 1);
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] {
    vexa_mqtt_process(h);
    return r.count(VEXA_MQTTRECV_PUBACK) == 1;
  }, 8000));
  // rx indexes every packet the peer read across both connections, ending at the first empty
  // entry. Entries starting with 3 are PUBLISH packets.
  std::vector<std::string> pubs;
  for (size_t i = 0; !peer.rx(i).empty(); i++)
    if (peer.rx(i).rfind("3", 0) == 0) pubs.push_back(peer.rx(i));
  ASSERT_EQ(pubs.size(), 4u);  // first send, two resends, one after the reconnect
  // 32 is a QoS 1 PUBLISH. 3a adds the DUP bit 0x08, and the identifier stays 1 throughout.
  EXPECT_EQ(pubs[0], "3207" "00022f71" "0001" "6d");
  for (size_t i = 1; i < pubs.size(); i++) EXPECT_EQ(pubs[i], "3a07" "00022f71" "0001" "6d");  // DUP
  auto* raw = static_cast<core_mqtt_handle_t*>(h.h);
  // Once the PUBACK arrives, the pending-publish list must be empty. It is read under pub_mutex.
  core_mqtt_lock lock(raw, raw->pub_mutex);
  EXPECT_TRUE(core_mqtt_list_empty(&raw->pub_list));
}

TEST(MqttScripted, FlowControlQuotaAndTheServerTopicAliasLimit) {
  // This CONNACK carries property 0x22, Topic Alias Maximum, with value 2.
  std::vector<std::string> steps = {"accept", "recv", "send:2006000003220002"};
  // The peer reads fourteen packets before it acknowledges identifier 1.
  for (int i = 0; i < 14; i++) steps.push_back("recv");
  steps.insert(steps.end(), {"send:40020001", "recv", "sleep:3000"});
  ScriptedPeer peer(steps);
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  // With flow control on, unacknowledged QoS 1 publishes draw on a quota. In this run ten succeed
  // and the eleventh is refused.
  h.set_value<uint8_t>(VEXA_MQTTOPT_FLOW_CONTROL_ENABLED, 1);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  uint8_t m[] = "m";
  const char* topics[] = {"/a", "/b", "/c", "/a"};
  for (const char* t : topics) ASSERT_EQ(vexa_mqtt_pub(h, const_cast<char*>(t), m, 1, 0), 0);
  ASSERT_TRUE(peer.wait("RX 30"));
  // rx(0) is the CONNECT, so rx(4) is the fourth PUBLISH.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return !peer.rx(4).empty(); }));
  EXPECT_EQ(peer.rx(1), "3009" "00022f61" "03230001" "6d");  // alias 1 announced with the topic
  EXPECT_EQ(peer.rx(2), "3009" "00022f62" "03230002" "6d");
  // "/c" gets no alias because both aliases are already in use. The 00 is its empty property
  // block.
  EXPECT_EQ(peer.rx(3), "3006" "00022f63" "00" "6d");        // limit 2 reached: no alias
  EXPECT_EQ(peer.rx(4), "3007" "0000" "03230001" "6d");      // empty topic name, alias 1

  for (int i = 0; i < 10; i++) ASSERT_GT(vexa_mqtt_pub(h, const_cast<char*>("/q"), m, 1, 1), 0) << i;
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/q"), m, 1, 1), STATE_MQTT_FLOW_QUOTA_EXHAUSTED);
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/q"), m, 1, 0), 0);  // QoS 0 is not limited
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBACK) == 1; }));
  // The PUBACK for identifier 1 returns one unit of quota, so one more QoS 1 publish is accepted.
  EXPECT_GT(vexa_mqtt_pub(h, const_cast<char*>("/q"), m, 1, 1), 0);
}

}  // namespace
