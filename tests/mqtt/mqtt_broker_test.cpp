// The client against a real broker (mosquitto on loopback): sign-in with the
// generated device credentials, publish/subscribe round trips under both
// protocol versions, over plain TCP and TLS, MQTT 5 properties and aliases,
// and a broker restart.
#include <gtest/gtest.h>

#include <string>

#include "mqtt_test_util.h"
#include "norva_test/mosquitto.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

using mqtt_test::Handle;
using mqtt_test::Recorder;

// The product key, device name and device secret from which the broker's user entry and the
// client's sign-in are both built.
const char* kPk = "pk1";
const char* kDn = "dev1";
const char* kDs = "s3cr3t-device";

// Builds the password the broker expects as the hex HMAC-SHA256 keyed by the device secret over
// the concatenated fields clientId, deviceName, productKey and a fixed timestamp, so the broker
// accepts only a client holding the same secret.
std::string device_password() {
  return mqtt_test::hmac_sha256_hex(
      kDs, std::string("clientId") + kPk + "." + kDn + "deviceName" + kDn + "productKey" + kPk +
               "timestamp2524608000000");
}

class MqttBroker : public ::testing::Test {
 protected:
  // Starts one broker that every test in the suite shares: it has a TLS listener, refuses
  // anonymous clients, and knows the device user "dev1&pk1" with its derived password plus a plain
  // observer user.
  static void SetUpTestSuite() {
    norva_test::MosquittoConfig cfg;
    cfg.tls = true;
    cfg.allow_anonymous = false;
    cfg.users[std::string(kDn) + "&" + kPk] = device_password();
    cfg.users["observer"] = "observer-pw";
    broker_ = new norva_test::Mosquitto(cfg);
    // A failed start prints the broker's own output, which usually names the cause.
    ASSERT_TRUE(broker_->start()) << broker_->output();
    // The test CA certificate is kept as text so that TLS handles can verify the broker's server
    // certificate against it.
    ca_ = norva_test::read_file(norva_test::test_pki().ca_crt);
  }
  // Deletes the shared broker once the whole suite has run, which stops it.
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  // A device handle signed in with generated credentials.
  void device(Handle& h, Recorder& r, bool v5, bool tls) {
    // Picks the TLS or the plain listener of the same broker, and the protocol version, before any
    // other option is set.
    h.basic(tls ? broker_->tls_port() : broker_->port(), v5);
    h.set(VEXA_MQTTOPT_PRODUCT_KEY, kPk);
    h.set(VEXA_MQTTOPT_DEVICE_NAME, kDn);
    h.set(VEXA_MQTTOPT_DEVICE_SECRET, kDs);
    if (tls) {
      vexa_sysdep_network_cred_t cred{};
      cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
      // 16384 bytes is the largest TLS record plaintext, so fragments are never limited below the
      // protocol maximum.
      cred.max_tls_fragment = 16384;
      // The pointer refers into the static ca_, which stays alive for the suite, so the buffer
      // outlives the handle.
      cred.x509_server_cert = ca_.c_str();
      cred.x509_server_cert_len = static_cast<uint32_t>(ca_.size());
      vexa_mqtt_setopt(h, VEXA_MQTTOPT_NETWORK_CRED, &cred);
    }
    // The recorder is attached last, after all connection options, so it sees every event from the
    // first connect on.
    r.attach(h);
  }

  // Static so that SetUpTestSuite and every test fixture instance reach the same broker and CA
  // text.
  static norva_test::Mosquitto* broker_;
  static std::string ca_;
};

norva_test::Mosquitto* MqttBroker::broker_ = nullptr;
std::string MqttBroker::ca_;

struct Transport {
  bool v5;
  bool tls;
};

// Runs the same round-trip body once for each protocol version and transport pair.
class MqttBrokerRoundTrip : public MqttBroker, public ::testing::WithParamInterface<Transport> {};

TEST_P(MqttBrokerRoundTrip, SignsInSubscribesPublishesToItselfAndUnsubscribes) {
  Handle h;
  Recorder r;
  device(h, r, GetParam().v5, GetParam().tls);
  // A refused connect prints the broker log, which shows why the sign-in failed.
  ASSERT_EQ(vexa_mqtt_connect(h), 0) << broker_->output();
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_CONNECT), 1u);

  std::string topic = "/pk1/dev1/echo", other = "/pk1/dev1/other";
  // Requests QoS 1 on the device's own topic, so the device receives its own publishes back. The
  // returned packet identifier must be positive.
  int32_t sub_id = vexa_mqtt_sub(h, const_cast<char*>(topic.c_str()), nullptr, 1, nullptr);
  ASSERT_GT(sub_id, 0);
  // pump_until keeps driving the handle's receive path until the SUBACK has been recorded.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_SUBACK) == 1; }));
  // The SUBACK carries the same identifier the subscribe returned, a zero result and the granted
  // QoS 1.
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_SUBACK)[0].packet_id, sub_id);
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_SUBACK)[0].res, 0);
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_SUBACK)[0].qos, 1);

  // Each array holds a trailing NUL, so the lengths passed below (8 and 7) count only the visible
  // characters.
  uint8_t zero[] = "qos zero", one[] = "qos one";
  // A QoS 0 publish has no identifier to wait for and returns 0 on success.
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>(topic.c_str()), zero, 8, 0), 0);
  // A QoS 1 publish returns its packet identifier, which the later PUBACK must echo.
  int32_t id = vexa_mqtt_pub(h, const_cast<char*>(topic.c_str()), one, 7, 1);
  ASSERT_GT(id, 0);
  // Both publishes come back through the subscription. Only the QoS 1 one is acknowledged, so the
  // wait is for two PUBLISH records and one PUBACK.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] {
    return r.count(VEXA_MQTTRECV_PUBLISH) == 2 && r.count(VEXA_MQTTRECV_PUBACK) == 1;
  }));
  auto pubs = r.of_type(VEXA_MQTTRECV_PUBLISH);
  EXPECT_EQ(pubs[0].topic, topic);
  EXPECT_EQ(pubs[0].payload, "qos zero");
  EXPECT_EQ(pubs[1].payload, "qos one");
  // The echoed copy keeps QoS 1 because both the publish and the granted subscription are QoS 1.
  EXPECT_EQ(pubs[1].qos, 1);
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBACK)[0].packet_id, id);

  int32_t unsub_id = vexa_mqtt_unsub(h, const_cast<char*>(topic.c_str()));
  ASSERT_GT(unsub_id, 0);
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_UNSUBACK) == 1; }));
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_UNSUBACK)[0].packet_id, unsub_id);
  // After unsubscribing, only the message of the still-subscribed topic comes back.
  ASSERT_GT(vexa_mqtt_sub(h, const_cast<char*>(other.c_str()), nullptr, 0, nullptr), 0);
  // The second subscription is QoS 0. Its SUBACK is the second one recorded.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_SUBACK) == 2; }));
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>(topic.c_str()), zero, 8, 0), 0);
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>(other.c_str()), one, 7, 0), 0);
  // Exactly one more PUBLISH arrives, and it is the one on the still-subscribed topic.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBLISH) == 3; }));
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBLISH)[2].topic, other);
  // A clean disconnect returns 0 and fires one disconnect event.
  EXPECT_EQ(vexa_mqtt_disconnect(h), 0);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 1u);
}

// Four instances, named by version and transport, for example Mqtt311Tcp or Mqtt5Tls.
INSTANTIATE_TEST_SUITE_P(Transports, MqttBrokerRoundTrip,
                         ::testing::Values(Transport{false, false}, Transport{true, false},
                                           Transport{false, true}, Transport{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.v5 ? "Mqtt5" : "Mqtt311") +
                                  (info.param.tls ? "Tls" : "Tcp");
                         });

TEST_F(MqttBroker, WrongDeviceSecretIsRefused) {
  // Both protocol versions are tried, each with a fresh log capture, handle and recorder.
  for (bool v5 : {false, true}) {
    mqtt_test::LogCapture log;
    Handle h;
    Recorder r;
    device(h, r, v5, false);
    // Replaces only the secret after device() has set everything else, so the credentials the
    // client derives no longer match the broker's user entry.
    h.set(VEXA_MQTTOPT_DEVICE_SECRET, "wrong");
    int32_t res = vexa_mqtt_connect(h);
    // mosquitto answers a bad password with "not authorised" (3.1.1 code 5, MQTT 5 0x87).
    EXPECT_EQ(res, STATE_MQTT_CONNACK_NOT_AUTHORIZED);
    EXPECT_TRUE(log.contains(STATE_MQTT_LOG_DISCONNECT, "MQTT authorize fail, disconnect\r\n"));
    // A refused sign-in fires no event at all, not even a disconnect.
    EXPECT_EQ(r.events().size(), 0u);
  }
}

TEST_F(MqttBroker, Mqtt5UserPropertiesAndTheGrantedTopicAliases) {
  mqtt_test::LogCapture log;
  Handle h;
  Recorder r;
  device(h, r, true, false);
  // The user property points into k and v, so these strings must outlive every connect and publish
  // that uses up.
  std::string k = "origin", v = "device";
  vexa_mqtt_user_property_t up = {{static_cast<uint16_t>(k.size()), reinterpret_cast<uint8_t*>(&k[0])},
                                  {static_cast<uint16_t>(v.size()), reinterpret_cast<uint8_t*>(&v[0])}};
  vexa_mqtt_conn_property_t conn{};
  conn.user_property[0] = &up;
  // Connects with the CONNECT property set. The CONNACK record then carries the broker's reason
  // code and the topic alias maximum it grants.
  ASSERT_EQ(vexa_mqtt_connect_with_prop(h, &conn), 0);
  auto connack = r.of_type(VEXA_MQTTRECV_CONNACK);
  ASSERT_EQ(connack.size(), 1u);
  EXPECT_EQ(connack[0].reason_code, 0);
  EXPECT_EQ(connack[0].topic_alias_max, 10);

  std::string topic = "/pk1/dev1/props";
  ASSERT_GT(vexa_mqtt_sub(h, const_cast<char*>(topic.c_str()), nullptr, 1, nullptr), 0);
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_SUBACK) == 1; }));
  vexa_mqtt_pub_property_t pp{};
  // The same user property goes in a non-first slot of the publish property set.
  pp.user_property[2] = &up;
  uint8_t a[] = "first", b[] = "second";
  // The first QoS 1 publish carries the full topic and sets up the alias.
  ASSERT_GT(vexa_mqtt_pub_with_prop(h, const_cast<char*>(topic.c_str()), a, 5, 1, &pp), 0);
  // The second publish to the same topic goes out with an empty topic name and the alias.
  ASSERT_GT(vexa_mqtt_pub_with_prop(h, const_cast<char*>(topic.c_str()), b, 6, 1, &pp), 0);
  // The alias use is confirmed through the client's log rather than the broker's log.
  EXPECT_TRUE(log.contains(STATE_MQTT_LOG_CONNECT, "tx use topic alias\n"));
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBLISH) == 2; }));
  // The broker turns the alias back into the full topic, so both received messages show the topic
  // and the single user property.
  for (const auto& p : r.of_type(VEXA_MQTTRECV_PUBLISH)) {
    EXPECT_EQ(p.topic, topic);
    ASSERT_EQ(p.user_props.size(), 1u);
    EXPECT_EQ(p.user_props[0], std::make_pair(k, v));
  }
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBLISH)[1].payload, "second");

  // A reconnect resends the CONNECT properties kept from the first connect.
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // The second connect on the same handle yields a second CONNACK and is reported as a reconnect,
  // not as a new connect.
  EXPECT_EQ(r.count(VEXA_MQTTRECV_CONNACK), 2u);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_RECONNECT), 1u);
}

TEST_F(MqttBroker, RestartGivesOneDisconnectAndOneReconnectAndNeverSendsAFailedPublish) {
  Handle h;
  Recorder r;
  device(h, r, false, false);
  // A 50 ms resend timeout means that any message kept for resending would go out again soon after
  // the reconnect, so the checks below would see it.
  h.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, 50);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);

  // The device is still connected when the broker goes away.
  broker_->stop();
  // The loss is noticed by the receive loop; reconnects fail while the broker is down.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.event_count(VEXA_MQTTEVT_DISCONNECT) == 1; }));
  std::string topic = "/pk1/dev1/queued";
  uint8_t msg[] = "failed while down";
  // The QoS 1 publish while the broker is down returns a negative status rather than an
  // identifier.
  int32_t id = vexa_mqtt_pub(h, const_cast<char*>(topic.c_str()), msg, 17, 1);
  EXPECT_LT(id, 0);  // reported as failed: the caller got no identifier to wait for
  // Five receive calls give the reconnect logic its chances to fail while the broker is still
  // stopped.
  for (int i = 0; i < 5; i++) vexa_mqtt_recv(h);
  ASSERT_TRUE(broker_->start());

  // An observer subscribes before the device is back.
  Handle obs;
  Recorder ro;
  // The observer uses the plain port and the default protocol version, and signs in with its own
  // broker user.
  obs.basic(broker_->port());
  obs.set(VEXA_MQTTOPT_USERNAME, "observer");
  obs.set(VEXA_MQTTOPT_PASSWORD, "observer-pw");
  obs.set(VEXA_MQTTOPT_CLIENTID, "observer");
  ro.attach(obs);
  ASSERT_EQ(vexa_mqtt_connect(obs), 0);
  ASSERT_GT(vexa_mqtt_sub(obs, const_cast<char*>(topic.c_str()), nullptr, 1, nullptr), 0);
  // The observer's subscription is in place before the device reconnects, so a resent failed
  // publish would reach it.
  ASSERT_TRUE(mqtt_test::pump_until(obs, [&] { return ro.count(VEXA_MQTTRECV_SUBACK) == 1; }));

  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.event_count(VEXA_MQTTEVT_RECONNECT) == 1; }));
  // One process call after the reconnect gives any pending resend its chance to go out before the
  // new publish.
  vexa_mqtt_process(h);
  uint8_t later[] = "sent after";
  int32_t later_id = vexa_mqtt_pub(h, const_cast<char*>(topic.c_str()), later, 10, 1);
  ASSERT_GT(later_id, 0);
  // Exactly one PUBACK, for the new message, shows that the failed publish was not kept and
  // resent.
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] { return r.count(VEXA_MQTTRECV_PUBACK) == 1; }));
  EXPECT_EQ(r.of_type(VEXA_MQTTRECV_PUBACK)[0].packet_id, later_id);
  ASSERT_TRUE(mqtt_test::pump_until(obs, [&] { return ro.count(VEXA_MQTTRECV_PUBLISH) >= 1; }));
  auto pubs = ro.of_type(VEXA_MQTTRECV_PUBLISH);
  // The observer receives only "sent after" on the topic.
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].payload, "sent after");

  // Across the restart the device sees one connect, one disconnect and one reconnect.
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_CONNECT), 1u);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 1u);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_RECONNECT), 1u);
}

}  // namespace
