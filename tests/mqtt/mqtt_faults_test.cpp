// The client against mosquitto, through the fault proxy where the network is
// at fault: a broker that stops reading, lost acknowledgements, a connection
// reset under queued MQTT 5 messages, and the limits a broker announces. An
// observer connected straight to the broker sees what arrives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "mqtt_test_util.h"
#include "norva_test/fault_proxy.h"
#include "norva_test/mosquitto.h"
#include "vexa_state.h"

namespace {

using mqtt_test::Handle;
using mqtt_test::pump_until;
using mqtt_test::Recorder;

int32_t pub(Handle& h, const char* topic, const std::string& payload, uint8_t qos) {
  return vexa_mqtt_pub(h, const_cast<char*>(topic), reinterpret_cast<uint8_t*>(const_cast<char*>(payload.data())),
                       static_cast<uint32_t>(payload.size()), qos);
}

void sign_in(Handle& h, Recorder& r, int port, bool v5, const char* id) {
  h.basic(port, v5);
  h.set(VEXA_MQTTOPT_USERNAME, id);
  h.set(VEXA_MQTTOPT_PASSWORD, id);
  h.set(VEXA_MQTTOPT_CLIENTID, id);
  r.attach(h);
}

// Lines of the broker's log about the device that tell it broke the protocol.
int protocol_errors(const std::string& log) {
  int n = 0;
  size_t pos = 0;
  while ((pos = log.find("device", pos)) != std::string::npos) {
    size_t end = log.find('\n', pos);
    std::string line = log.substr(pos, end - pos);
    n += line.find("protocol error") != std::string::npos || line.find("malformed") != std::string::npos;
    pos = end;
  }
  return n;
}

// A broker, the proxy in front of it, and an observer subscribed to /obs/#.
class MqttFaults : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& broker_extra = {}) {
    norva_test::MosquittoConfig cfg;
    cfg.extra = broker_extra;
    broker.reset(new norva_test::Mosquitto(cfg));
    ASSERT_TRUE(broker->start()) << broker->output();
    // Small buffers in the proxy, so that a stall reaches the client's socket.
    ASSERT_TRUE(proxy.start(broker->port(), {"--max-pending", "65536", "--sockbuf", "65536"}));
    sign_in(observer, seen, broker->port(), false, "observer");
    ASSERT_EQ(vexa_mqtt_connect(observer), 0);
    ASSERT_GT(vexa_mqtt_sub(observer, const_cast<char*>("/obs/#"), nullptr, 1, nullptr), 0);
    ASSERT_TRUE(pump_until(observer, [&] { return seen.count(VEXA_MQTTRECV_SUBACK) == 1; }));
  }
  // Drives the device's loops until cond holds.
  bool drive(const std::function<bool()>& cond, int ms = 10000) {
    return pump_until(device, [&] {
      vexa_mqtt_process(device);
      return cond();
    }, ms);
  }

  std::unique_ptr<norva_test::Mosquitto> broker;
  norva_test::FaultProxy proxy;
  Handle observer, device;
  Recorder seen, r;
};

TEST_F(MqttFaults, ABrokerThatStopsReadingNeverGetsAPacketWithAnotherOneInside) {
  ASSERT_NO_FATAL_FAILURE(start());
  sign_in(device, r, proxy.port(), false, "device");
  device.set_value<uint32_t>(VEXA_MQTTOPT_SEND_TIMEOUT_MS, 500);
  ASSERT_EQ(vexa_mqtt_connect(device), 0);
  ASSERT_TRUE(proxy.ok("stall up -1"));
  // Messages of 200 000 bytes until the buffers on the way are full and a
  // send times out part-way.
  std::string big(200000, 'b');
  int32_t res = 0;
  for (int i = 0; i < 80 && res == 0; i++) res = pub(device, "/obs/big", big, 0);
  ASSERT_EQ(res, STATE_SYS_NETWORK_SEND_TIMEOUT);
  EXPECT_FALSE(mqtt_test::is_connected(device));
  ASSERT_TRUE(proxy.ok("resume"));
  ASSERT_TRUE(drive([&] { return r.event_count(VEXA_MQTTEVT_RECONNECT) == 1; }));
  ASSERT_EQ(pub(device, "/obs/next", "after the stall", 0), 0);
  ASSERT_TRUE(pump_until(observer, [&] {
    auto p = seen.of_type(VEXA_MQTTRECV_PUBLISH);
    return !p.empty() && p.back().topic == "/obs/next";
  }, 20000)) << broker->output().substr(0, 4000);
  for (const auto& p : seen.of_type(VEXA_MQTTRECV_PUBLISH))
    if (p.topic == "/obs/big") {
      EXPECT_EQ(p.payload, big);
    }
  EXPECT_EQ(seen.of_type(VEXA_MQTTRECV_PUBLISH).back().payload, "after the stall");
  EXPECT_EQ(protocol_errors(broker->output()), 0);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 1u);
}

TEST_F(MqttFaults, AnMqtt5MessageSentWithItsAliasAloneIsResentWholeAfterAReset) {
  ASSERT_NO_FATAL_FAILURE(start());
  sign_in(device, r, proxy.port(), true, "device");
  ASSERT_EQ(vexa_mqtt_connect(device), 0);
  ASSERT_TRUE(proxy.wait_active(1));
  ASSERT_TRUE(proxy.ok("drop down 4"));  // one PUBACK gets through, the rest get lost
  ASSERT_EQ(pub(device, "/obs/alias", "first", 1), 1);  // announces the alias
  ASSERT_TRUE(pump_until(device, [&] { return r.count(VEXA_MQTTRECV_PUBACK) == 1; }));
  ASSERT_EQ(pub(device, "/obs/alias", "second", 1), 2);  // with the alias alone
  ASSERT_TRUE(proxy.ok("reset"));
  // On the new connection the alias means nothing.
  ASSERT_TRUE(drive([&] { return r.count(VEXA_MQTTRECV_PUBACK) == 2; })) << broker->output().substr(0, 4000);
  for (const auto& a : r.of_type(VEXA_MQTTRECV_PUBACK)) EXPECT_EQ(a.res, 0);
  ASSERT_TRUE(pump_until(observer, [&] {
    for (const auto& p : seen.of_type(VEXA_MQTTRECV_PUBLISH))
      if (p.payload == "second") return p.topic == "/obs/alias";
    return false;
  }));
  EXPECT_EQ(protocol_errors(broker->output()), 0);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 1u);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_RECONNECT), 1u);
}

class MqttFaultsByVersion : public MqttFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(MqttFaultsByVersion, AStallOnALiveConnectionGivesOnePubackRecordAndUnderMqtt5NoResend) {
  const bool v5 = GetParam();
  ASSERT_NO_FATAL_FAILURE(start());
  sign_in(device, r, proxy.port(), v5, "device");
  device.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, 200);
  ASSERT_EQ(vexa_mqtt_connect(device), 0);
  vexa_mqtt_process(device);  // the first keep-alive, out of the way
  ASSERT_TRUE(proxy.ok("stall both 1500"));
  ASSERT_EQ(pub(device, "/obs/stalled", "once", 1), 1);
  ASSERT_TRUE(drive([&] { return r.count(VEXA_MQTTRECV_PUBACK) >= 1; }));
  // The answers to resends of a message answered already come in soon after.
  drive([] { return false; }, 800);
  EXPECT_EQ(r.count(VEXA_MQTTRECV_PUBACK), 1u);
  ASSERT_TRUE(pump_until(observer, [&] { return seen.count(VEXA_MQTTRECV_PUBLISH) >= 1; }));
  pump_until(observer, [] { return false; }, 400);
  if (v5) {
    EXPECT_EQ(seen.count(VEXA_MQTTRECV_PUBLISH), 1u);
  } else {
    EXPECT_GE(seen.count(VEXA_MQTTRECV_PUBLISH), 2u);  // timed resends, DUP set
  }
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, MqttFaultsByVersion, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Mqtt5" : "Mqtt311"); });

TEST(MqttBrokerLimits, AreKeptWithoutLosingTheConnection) {
  const struct { const char* option; bool listener; std::string payload; int32_t status; } cases[] = {
      {"max_packet_size 1000", false, std::string(2000, 'p'), STATE_MQTT_PACKET_TOO_LARGE},
      {"max_qos 0", true, "q", STATE_MQTT_QOS_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    norva_test::MosquittoConfig cfg;
    (c.listener ? cfg.listener_extra : cfg.extra) = {c.option};
    norva_test::Mosquitto b(cfg);
    ASSERT_TRUE(b.start()) << b.output();
    Handle dev;
    Recorder events;
    sign_in(dev, events, b.port(), true, "device");
    ASSERT_EQ(vexa_mqtt_connect(dev), 0);
    EXPECT_EQ(pub(dev, "/obs/limit", c.payload, 1), c.status);
    EXPECT_EQ(mqtt_test::pending_qos1(dev), 0u);
    // Nothing the broker refuses goes out, so nothing costs the connection.
    auto t0 = std::chrono::steady_clock::now();
    pump_until(dev, [&] {
      vexa_mqtt_process(dev);
      return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1);
    });
    EXPECT_EQ(events.event_count(VEXA_MQTTEVT_DISCONNECT), 0u) << b.output();
    EXPECT_EQ(pub(dev, "/obs/limit", "fits", 0), 0);
  }
}

}  // namespace
