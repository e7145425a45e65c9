// The client against a scripted peer where the network or the server sets
// the terms: sends cut short, connections that end, limits a CONNACK
// announces, and the MQTT 5 topic aliases and QoS 1 resends that must stay
// right through all of it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "mqtt_handle.h"
#include "mqtt_test_util.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace {

using mqtt_test::after_connect;
using mqtt_test::aim_at_peer;
using mqtt_test::Handle;
using mqtt_test::kConnack3;
using mqtt_test::pump_until;
using mqtt_test::Recorder;
using mqtt_test::ScriptedPeer;

core_mqtt_handle_t* raw(Handle& h) { return static_cast<core_mqtt_handle_t*>(h.h); }
bool connected(Handle& h) { return mqtt_test::is_connected(h); }
size_t pending(Handle& h) { return mqtt_test::pending_qos1(h); }

// Adapts a string payload to vexa_mqtt_pub, which takes non-const pointers and a 32-bit length.
int32_t pub(Handle& h, const char* topic, const std::string& payload, uint8_t qos) {
  return vexa_mqtt_pub(h, const_cast<char*>(topic),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(payload.data())),
                       static_cast<uint32_t>(payload.size()), qos);
}

// The PUBLISH packets the peer read, in order.
std::vector<std::string> publishes(const ScriptedPeer& peer) {
  // Keeps the packets whose first hex digit is 3, the MQTT packet type of PUBLISH in the high
  // nibble, whatever flags are in the low nibble (for example 30, 32 or 3a).
  std::vector<std::string> out;
  for (const auto& p : peer.rx_all())
    if (p[0] == '3') out.push_back(p);
  return out;
}

bool wait_publishes(const ScriptedPeer& peer, size_t n) {
  // Waits up to 8 s for at least n PUBLISH packets at the peer.
  return norva_test::wait_until([&] { return publishes(peer).size() >= n; }, std::chrono::seconds(8));
}

// Drives both client loops until the peer printed `text`.
bool drive_until_peer(Handle& h, const ScriptedPeer& peer, const std::string& text, int ms = 8000) {
  return pump_until(h, [&] {
    // Process runs on every poll, so keep-alive pings and due resends go out while receiving
    // continues.
    vexa_mqtt_process(h);
    return peer.output().find(text) != std::string::npos;
  }, ms);
}

std::vector<vexa_mqtt_event_type_t> event_types(const Recorder& r) {
  std::vector<vexa_mqtt_event_type_t> t;
  for (const auto& e : r.events()) t.push_back(e.type);
  return t;
}

// The event sequence expected when exactly one connection is lost and restored.
const std::vector<vexa_mqtt_event_type_t> kOneLoss = {VEXA_MQTTEVT_CONNECT, VEXA_MQTTEVT_DISCONNECT,
                                                      VEXA_MQTTEVT_RECONNECT};

// A port whose next send writes only the first g_cut bytes of its buffer and
// then reports that count, as a send whose time-out passed part-way does.
std::atomic<int> g_cut{-1};
vexa_sysdep_portfile_t g_cutting_port;

// Reading and resetting g_cut in one step makes the cut apply to a single send only. With g_cut =
// 1 and a 10-byte packet, only the first byte goes out and its count is returned. A cut that is
// negative, or not shorter than the buffer, passes the send through whole.
int32_t cutting_send(void* nh, const uint8_t* buf, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t* addr) {
  int cut = g_cut.exchange(-1);
  if (cut < 0 || static_cast<uint32_t>(cut) >= len)
    return g_vexa_sysdep_portfile.core_sysdep_network_send(nh, buf, len, timeout_ms, addr);
  return g_vexa_sysdep_portfile.core_sysdep_network_send(nh, buf, static_cast<uint32_t>(cut), timeout_ms, addr);
}

void use_cutting_port(Handle& h) {
  // Copies the installed port table and replaces only the send, then points this handle alone at
  // the copy. The copy is global so that it lives as long as the handle uses it.
  g_cutting_port = g_vexa_sysdep_portfile;
  g_cutting_port.core_sysdep_network_send = cutting_send;
  raw(h)->sysdep = &g_cutting_port;
}

TEST(MqttIntegrity, APacketOfAnyKindThatWentOutInPartReleasesTheConnection) {
  uint8_t x[] = "x";
  const struct {
    const char* kind;
    std::vector<std::string> peer;  // after the CONNACK
    std::function<int32_t(Handle&)> send;
    int32_t res;
  } cases[] = {
      {"publish qos 0", {}, [&](Handle& h) { return vexa_mqtt_pub(h, const_cast<char*>("/p"), x, 1, 0); },
       STATE_SYS_NETWORK_SEND_TIMEOUT},
      {"publish qos 1", {}, [&](Handle& h) { return vexa_mqtt_pub(h, const_cast<char*>("/p"), x, 1, 1); },
       STATE_SYS_NETWORK_SEND_TIMEOUT},
      {"subscribe", {}, [](Handle& h) { return vexa_mqtt_sub(h, const_cast<char*>("/s"), nullptr, 1, nullptr); },
       STATE_SYS_NETWORK_SEND_TIMEOUT},
      {"pingreq", {}, [](Handle& h) { return vexa_mqtt_process(h); }, STATE_SYS_NETWORK_SEND_TIMEOUT},
      {"puback", {"send:320700022f710007" "6d"}, [](Handle& h) { return vexa_mqtt_recv(h); }, 0},
      {"resend", {"recv"},
       [&](Handle& h) {
         int32_t id = vexa_mqtt_pub(h, const_cast<char*>("/p"), x, 1, 1);
         // An id of 0 or below is an error code, which is returned as the case result.
         if (id <= 0) return id;
         {  // its resend is due
           core_mqtt_lock lock(raw(h), raw(h)->pub_mutex);
           // A last send time of 0 makes the resend of the first queued publish due on the next
           // process call.
           CORE_MQTT_LIST_ENTRY(raw(h)->pub_list.next, core_mqtt_pub_node_t, link)->last_send_time = 0;
         }
         // The cut is armed only after the original publish went out whole, so only the resend is
         // cut.
         g_cut = 1;
         return vexa_mqtt_process(h);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> steps = after_connect(false, c.peer);
    // After the case's own steps, the peer waits for the client to close, then accepts and answers
    // the reconnect.
    steps.insert(steps.end(), {"wait_close", "accept", "recv", kConnack3, "recv", "recv", "recv", "sleep:3000"});
    ScriptedPeer peer(steps);
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), false);
    use_cutting_port(h);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    // This process call sends the first ping, so it is not the packet that gets cut. In the
    // pingreq case, that first ping is the cut send itself.
    if (std::string(c.kind) != "pingreq") vexa_mqtt_process(h);  // the first keep-alive, out of the way
    if (std::string(c.kind) != "resend") g_cut = 1;
    EXPECT_EQ(c.send(h), c.res);
    EXPECT_FALSE(connected(h));
    // The peer holds the first byte of a packet whose rest never comes: it
    // must see the stream end there, not run on into the next packet.
    ASSERT_TRUE(peer.wait("CLOSED")) << "the connection carrying part of a packet stayed open";

    ASSERT_TRUE(pump_until(h, [&] { return r.event_count(VEXA_MQTTEVT_RECONNECT) == 1; }));
    EXPECT_EQ(event_types(r), kOneLoss);
    vexa_mqtt_process(h);
    // A QoS 0 publish must arrive whole on the new connection, which shows that the stream
    // restarted at a packet boundary.
    EXPECT_EQ(pub(h, "/next", "n", 0), 0);
    ASSERT_TRUE(drive_until_peer(h, peer, "RX 3008" "00052f6e657874" "6e")) << peer.output();
  }
}

TEST(MqttIntegrity, AConnectWithoutAnAnswerLeavesNoConnectionBehind) {
  ScriptedPeer peer({"accept", "recv", "sleep:3000"});
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  // The peer never answers, so connect fails on the receive time-out and must not leave the handle
  // marked as connected.
  EXPECT_EQ(vexa_mqtt_connect(h), STATE_SYS_NETWORK_RECV_TIMEOUT);
  EXPECT_FALSE(connected(h));
}

// One way for a connection to end. name becomes the test suffix, tls selects a TLS peer, and close
// is the peer step that ends the first connection.
struct EndOfStream {
  const char* name;
  bool tls;
  const char* close;
};

class MqttEndOfStream : public ::testing::TestWithParam<EndOfStream> {};

TEST_P(MqttEndOfStream, IsSeenAtOnceAndGivesOneDisconnectAndOneReconnect) {
  const auto& c = GetParam();
  std::vector<std::string> steps = {"accept", "recv", kConnack3, c.close, "accept", "recv", kConnack3, "sleep:5000"};
  std::string ca;
  if (c.tls) {
    const auto& pki = norva_test::test_pki();
    // The TLS step must come first so that the peer wraps every accepted connection.
    steps.insert(steps.begin(), "tls:" + pki.server_crt + "," + pki.server_key);
    ca = norva_test::read_file(pki.ca_crt);
  }
  ScriptedPeer peer(steps);
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  if (c.tls) {
    vexa_sysdep_network_cred_t cred{};
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    cred.max_tls_fragment = 16384;
    cred.x509_server_cert = ca.c_str();
    cred.x509_server_cert_len = static_cast<uint32_t>(ca.size());
    ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_NETWORK_CRED, &cred), 0);
  }
  // A closed peer must not read as "nothing yet": that would return 0 at once
  // on every call until the keep-alive gave up.
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 20000);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  ASSERT_TRUE(peer.wait("CLOSED_BY_PEER"));
  // The receive must fail at once on the closed stream, long before its 20 s time-out.
  EXPECT_LT(vexa_mqtt_recv(h), 0);
  EXPECT_FALSE(connected(h));
  // A short time-out keeps the pump loop turning quickly while the reconnect is awaited.
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 200);
  ASSERT_TRUE(pump_until(h, [&] { return r.event_count(VEXA_MQTTEVT_RECONNECT) == 1; }));
  EXPECT_EQ(event_types(r), kOneLoss);
}

INSTANTIATE_TEST_SUITE_P(Peers, MqttEndOfStream,
                         ::testing::Values(EndOfStream{"TcpFin", false, "close"},
                                           EndOfStream{"TlsFin", true, "close"},
                                           EndOfStream{"TlsCloseNotify", true, "close_notify"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first "pub:" log line after `hold` is set waits until `go`: a publish
// paused between its start and its send.
std::atomic<bool> g_hold{false}, g_held{false}, g_go{false};

int32_t holding_log(int32_t code, const char*) {
  // Resetting g_hold in the same step as reading it pauses only one topic log line. Every other
  // call passes straight through and returns 0.
  if (code == STATE_MQTT_LOG_TOPIC && g_hold.exchange(false)) {
    g_held = true;
    norva_test::wait_until([] { return g_go.load(); }, std::chrono::seconds(10));
  }
  return 0;
}

TEST(MqttIntegrity, NoPublishUsesATopicAliasBeforeThePacketAnnouncingItWentOut) {
  ScriptedPeer peer({"accept", "recv", "send:2006000003220002", "recv", "recv", "sleep:3000"});
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // The callback is installed only after connect, so the connect's own log lines are never held.
  vexa_state_set_logcb(holding_log);
  g_hold = true;
  int32_t first_res = 1;
  // The first publish stops inside its topic logging, after it started but before its packet was
  // sent.
  std::thread first([&] { first_res = pub(h, "/t", "1", 0); });
  ASSERT_TRUE(norva_test::wait_until([] { return g_held.load(); }));
  EXPECT_EQ(pub(h, "/t", "2", 0), 0);  // while the first one is under way
  g_go = true;
  first.join();
  // The log callback is global, so it is removed before the checks can fail and return early.
  vexa_state_set_logcb(nullptr);
  EXPECT_EQ(first_res, 0);
  ASSERT_TRUE(wait_publishes(peer, 2));
  auto p = publishes(peer);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], "3009" "00022f74" "03230001" "32");  // topic and alias together
  EXPECT_EQ(p[1], "3007" "0000" "03230001" "31");      // then the alias alone
}

TEST(MqttIntegrity, APublishRefusedLocallyIsNeitherQueuedNorSentAndLeavesNoAliasBehind) {
  const struct { const char* connack; size_t payload; uint8_t qos; int32_t status; } cases[] = {
      {"2006000003220002", 300000, 0, STATE_MQTT_PACKET_TOO_LARGE},               // the client's own limit
      {"200b00000822000227" "00000064", 200, 1, STATE_MQTT_PACKET_TOO_LARGE},     // Maximum Packet Size 100
      {"2008000005220002" "2400", 1, 1, STATE_MQTT_QOS_UNSUPPORTED},              // Maximum QoS 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connack);
    ScriptedPeer peer({"accept", "recv", std::string("send:") + c.connack, "recv", "sleep:3000"});
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), true);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    // Each case's publish breaks a limit, either the client's own or one the CONNACK announced,
    // and is refused before anything is sent.
    EXPECT_EQ(pub(h, "/t", std::string(c.payload, 'x'), c.qos), c.status);
    // The refused QoS 1 message was not queued for a resend.
    EXPECT_EQ(pending(h), 0u);
    EXPECT_TRUE(connected(h));
    EXPECT_EQ(pub(h, "/t", "x", 0), 0);
    ASSERT_TRUE(peer.wait("RX 30"));
    EXPECT_EQ(publishes(peer)[0], "3009" "00022f74" "03230001" "78");  // the alias announced here
  }
}

TEST(MqttIntegrity, Mqtt5ResendsOnlyOnANewConnectionWithTheFullTopicAndDup) {
  ScriptedPeer peer({"accept", "recv", "send:2006000003220002", "recv", "recv", "recv", "quiet:600", "close",
                     "accept", "recv", "send:2006000003220002", "recv", "recv", "sleep:3000"});
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  // A resend interval of 20 ms would make the queued messages due several times during the peer's
  // quiet period, if resends were allowed on the same connection.
  h.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, 20);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  vexa_mqtt_process(h);  // the first keep-alive
  ASSERT_EQ(pub(h, "/t", "a", 1), 1);
  ASSERT_EQ(pub(h, "/t", "b", 1), 2);
  ASSERT_TRUE(drive_until_peer(h, peer, "QUIET")) << peer.output();
  // NOISE would show that the peer read something while it was meant to stay quiet.
  EXPECT_EQ(peer.output().find("NOISE"), std::string::npos) << "resent on the same connection";
  ASSERT_TRUE(drive_until_peer(h, peer, "RX 3a") && wait_publishes(peer, 4));
  auto p = publishes(peer);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], "320b" "00022f74" "0001" "03230001" "61");
  EXPECT_EQ(p[1], "3209" "0000" "0002" "03230001" "62");
  // The new connection knows no alias: full topic, no alias, DUP.
  EXPECT_EQ(p[2], "3a08" "00022f74" "0001" "00" "61");
  EXPECT_EQ(p[3], "3a08" "00022f74" "0002" "00" "62");
  EXPECT_EQ(event_types(r), kOneLoss);
}

TEST(MqttIntegrity, AQueuedMessageTheNewConnectionCannotTakeIsReportedFailedInsteadOfSent) {
  const struct { const char* connack; int32_t res; uint8_t reason; } cases[] = {
      {"2008000005" "27000003e8", STATE_MQTT_PACKET_TOO_LARGE, 0x95},  // Maximum Packet Size 1000
      {"2005000002" "2400", STATE_MQTT_QOS_UNSUPPORTED, 0x9B},         // Maximum QoS 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connack);
    ScriptedPeer peer({"accept", "recv", mqtt_test::kConnack5, "recv", "recv", "close",
                       "accept", "recv", std::string("send:") + c.connack, "quiet:600", "sleep:3000"});
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), true);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    vexa_mqtt_process(h);
    // The 2000-byte QoS 1 message fits the first connection. The reconnect's CONNACK then
    // announces a limit it breaks.
    ASSERT_EQ(pub(h, "/t", std::string(2000, 'x'), 1), 1);
    ASSERT_TRUE(drive_until_peer(h, peer, "QUIET")) << peer.output();
    // The failure comes back as a PUBACK record with a local result and reason code, but the
    // message is never sent again.
    auto acks = r.of_type(VEXA_MQTTRECV_PUBACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].packet_id, 1);
    EXPECT_EQ(acks[0].res, c.res);
    EXPECT_EQ(acks[0].reason_code, c.reason);
    EXPECT_EQ(pending(h), 0u);
  }
}

TEST(MqttIntegrity, ReceiveMaximumBoundsTheMessagesInFlightAlsoAcrossAReconnect) {
  ScriptedPeer peer({"accept", "recv", "send:2006000003210002", "recv", "recv", "recv", "recv", "close",
                     "accept", "recv", "send:2006000003210001", "recv", "quiet:500", "send:40020001", "recv",
                     "sleep:3000"});
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  vexa_mqtt_process(h);
  EXPECT_EQ(pub(h, "/t", "1", 1), 1);
  EXPECT_EQ(pub(h, "/t", "2", 1), 2);
  // The third QoS 1 publish would exceed the two messages allowed in flight, so it is refused at
  // once.
  EXPECT_EQ(pub(h, "/t", "3", 1), STATE_MQTT_FLOW_QUOTA_EXHAUSTED);
  EXPECT_EQ(pub(h, "/t", "q", 0), 0);  // QoS 0 is not bounded
  // Receive Maximum 1 on the new connection: one resend, the next after its PUBACK.
  ASSERT_TRUE(drive_until_peer(h, peer, "QUIET")) << peer.output();
  // The second resend must come only after the peer's PUBACK for the first, because the new
  // connection allows just one message in flight.
  ASSERT_TRUE(drive_until_peer(h, peer, "RX 3a0800022f740002")) << peer.output();
  auto p = publishes(peer);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[3], "3a08" "00022f74" "0001" "00" "31");
  EXPECT_EQ(p[4], "3a08" "00022f74" "0002" "00" "32");
}

TEST(MqttIntegrity, AShorterServerKeepAliveSetsThePingInterval) {
  // Server Keep Alive 1 s, against a heartbeat interval of 60 s.
  ScriptedPeer peer({"accept", "recv", "send:2006000003130001", "recv", "recv", "sleep:5000"});
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // The first ping is awaited, then a second within 6 s, far sooner than the 60 s heartbeat.
  ASSERT_TRUE(drive_until_peer(h, peer, "RX c000"));
  EXPECT_TRUE(drive_until_peer(h, peer, "RX c000\nRX c000", 6000)) << peer.output();
}

TEST(MqttIntegrity, PubackRecordsTellEachOutcomeOncePerPacketIdentifier) {
  ScriptedPeer peer(after_connect(true, {"recv", "recv", "send:4003000187", "send:4003000210",
                                         "send:4003000210", "send:40020009", "send:300600022f7a007a",
                                         "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  ASSERT_EQ(pub(h, "/t", "a", 1), 1);
  ASSERT_EQ(pub(h, "/t", "b", 1), 2);
  // The PUBLISH sent last marks the end of the acknowledgements.
  ASSERT_TRUE(pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBLISH) == 1; }));
  auto acks = r.of_type(VEXA_MQTTRECV_PUBACK);
  // Of the four PUBACKs the peer sent, only two are reported: one for each packet identifier.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].packet_id, 1);
  EXPECT_EQ(acks[0].reason_code, 0x87);  // not authorised
  EXPECT_EQ(acks[0].res, STATE_MQTT_PUBACK_FAILURE);
  EXPECT_EQ(acks[1].packet_id, 2);
  EXPECT_EQ(acks[1].reason_code, 0x10);  // no matching subscribers: delivered all the same
  EXPECT_EQ(acks[1].res, 0);
  EXPECT_EQ(pending(h), 0u);
}

TEST(MqttIntegrity, SessionPresentIsAcceptedForAKeptSession) {
  ScriptedPeer peer({"accept", "recv", "send:2003010000", "sleep:3000"});
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  // With clean session off, the CONNACK's session-present flag is a valid answer, and connect
  // accepts it.
  h.set_value<uint8_t>(VEXA_MQTTOPT_CLEAN_SESSION, 0);
  EXPECT_EQ(vexa_mqtt_connect(h), 0);
}

TEST(MqttIntegrity, APublishNeverCarriesASubscriptionIdentifier) {
  ScriptedPeer peer(after_connect(true, {"recv", "sleep:3000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), true);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  uint8_t resp[] = "/r", x[] = "x";
  vexa_mqtt_pub_property_t pp{};
  // The response topic is given as a length and bytes: 2 bytes of "/r".
  pp.response_topic = {2, resp};
  // The subscription identifier is set but must be left out of the packet that goes out.
  pp.subscription_identifier = 5;
  ASSERT_EQ(vexa_mqtt_pub_with_prop(h, const_cast<char*>("/t"), x, 1, 0, &pp), 0);
  ASSERT_TRUE(peer.wait("RX 30"));
  EXPECT_EQ(publishes(peer)[0], "300b" "00022f74" "05" "0800022f72" "78");
}

}  // namespace
