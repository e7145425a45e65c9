// Handle lifecycle and options: argument checks, credential regeneration,
// process handlers, release while a call is running, and argument checks of
// publish and subscribe that need no peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_mqtt.h"
#include "mqtt_handle.h"
#include "mqtt_test_util.h"
#include "vexa_state.h"

namespace {

using mqtt_test::Handle;
using mqtt_test::Recorder;
using mqtt_test::ScriptedPeer;

// Reinterprets the pointer kept in the Handle as core_mqtt_handle_t, so a test can read and change
// internal fields such as clean_session, sub_list or username directly; it is only valid while
// that handle has not been released.
core_mqtt_handle_t* raw(Handle& h) { return static_cast<core_mqtt_handle_t*>(h.h); }

// Turns each byte into two lowercase hex digits, high nibble first, so the result is twice as long
// as the input; for example "dn" (0x64, 0x6e) becomes "646e". Tests use it to search the hex text
// that the peer reports for the packets it read.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // The loop variable is unsigned char, so bytes of 0x80 and above give indices 8 to 15 here and
    // never a negative index.
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// With the portfile cleared, init returns null and creates no handle.
TEST(MqttHandle, InitNeedsAPortfile) {
  vexa_sysdep_set_portfile(nullptr);
  EXPECT_EQ(vexa_mqtt_init(), nullptr);
  // The port is installed again before the test ends because every later test in the binary
  // creates handles and needs it.
  mqtt_test::install_port();
}

// Checks the cases that setopt refuses without storing anything, then the one case where it
// refuses but still stores the value.
TEST(MqttHandle, SetoptRejectsBadArguments) {
  Handle h;
  uint8_t two = 2;
  // Option ids 31 and -1 lie outside the option enum, so both are refused as out of range before
  // the value is looked at.
  EXPECT_EQ(vexa_mqtt_setopt(h, static_cast<vexa_mqtt_option_t>(31), &two), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_mqtt_setopt(h, static_cast<vexa_mqtt_option_t>(-1), &two), STATE_USER_INPUT_OUT_OF_RANGE);
  // Every option from 0 up to VEXA_MQTTOPT_MAX - 1 refuses a null value, whatever its type.
  for (int opt = 0; opt < VEXA_MQTTOPT_MAX; opt++)
    EXPECT_EQ(vexa_mqtt_setopt(h, static_cast<vexa_mqtt_option_t>(opt), nullptr), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_mqtt_setopt(nullptr, VEXA_MQTTOPT_PORT, &two), STATE_USER_INPUT_NULL);
  // Booleans above 1 are refused but stored.
  EXPECT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_CLEAN_SESSION, &two), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(raw(h)->clean_session, 2);
  // The reconnect flag follows the same rule of refusing values above 1; only the return code is
  // checked here.
  EXPECT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECONNECT_ENABLED, &two), STATE_USER_INPUT_OUT_OF_RANGE);

  // A map entry with a null topic is refused as null input.
  vexa_mqtt_topic_map_t map = {nullptr, nullptr, nullptr};
  EXPECT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &map), STATE_USER_INPUT_NULL);
  // A slash plus 127 characters gives a 128-character topic, which is already over the limit.
  std::string long_topic = "/" + std::string(127, 'a');
  map.topic = &long_topic[0];
  EXPECT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &map), STATE_MQTT_TOPIC_TOO_LONG);
  // A topic without a leading slash is refused as invalid, even when the entry is only being
  // removed.
  map.topic = const_cast<char*>("no/slash");
  EXPECT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_REMOVE_TOPIC_MAP, &map), STATE_MQTT_TOPIC_INVALID);
}

// Two map entries share the same topic and the same handler but carry different userdata.
TEST(MqttHandle, TopicMapRemoveKeepsTheEntryWithoutHandlers) {
  Handle h;
  Recorder a, b;
  vexa_mqtt_topic_map_t ma = {const_cast<char*>("/t/+"), &Recorder::on_recv, &a};
  vexa_mqtt_topic_map_t mb = {const_cast<char*>("/t/+"), &Recorder::on_recv, &b};
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &ma), 0);
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &mb), 0);  // same handler: userdata replaced
  // The first node of sub_list is the node for "/t/+", and the first entry in its handlers list is
  // the merged handler.
  auto* node = CORE_MQTT_LIST_ENTRY(raw(h)->sub_list.next, core_mqtt_sub_node_t, link);
  auto* entry = CORE_MQTT_LIST_ENTRY(node->handlers.next, core_mqtt_sub_handler_node_t, link);
  EXPECT_EQ(entry->userdata, &b);
  // The entry's next pointer leads back to the list head, so the second append added no new entry.
  EXPECT_EQ(entry->link.next, &node->handlers);
  // Removal is asked for with ma, whose userdata is &a, yet it removes the entry that holds &b.
  // The match is made on topic and handler, not on userdata.
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_REMOVE_TOPIC_MAP, &ma), 0);
  EXPECT_TRUE(core_mqtt_list_empty(&node->handlers));
  // The topic node itself stays first in sub_list once its last handler has gone.
  EXPECT_EQ(raw(h)->sub_list.next, &node->link);
}

TEST(MqttHandle, SettingTheProductKeyRegeneratesAllCredentials) {
  // The peer serves two connections in turn, one for each connect call, and the final sleep keeps
  // the second connection open while the test reads what arrived.
  ScriptedPeer peer({"accept", "recv", "send:20020000", "accept", "recv", "send:20020000", "sleep:3000"});
  Handle h;
  h.basic(peer.port());
  h.set(VEXA_MQTTOPT_USERNAME, "fixed-user");
  h.set(VEXA_MQTTOPT_PASSWORD, "fixed-pass");
  h.set(VEXA_MQTTOPT_CLIENTID, "fixed-cid");
  ASSERT_EQ(vexa_mqtt_connect(h), 0);  // no product key needed with all three set
  // Device name and secret are set before the product key, because the key is what makes the
  // handle drop the fixed credentials, as the null username checked below shows.
  h.set(VEXA_MQTTOPT_DEVICE_NAME, "dn");
  h.set(VEXA_MQTTOPT_DEVICE_SECRET, "ds");
  h.set(VEXA_MQTTOPT_PRODUCT_KEY, "pk");
  EXPECT_EQ(raw(h)->username, nullptr);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  ASSERT_TRUE(peer.wait("RX ", 3000));
  // The first connect carried the fixed username unchanged.
  EXPECT_NE(peer.rx(0).find(hex("fixed-user")), std::string::npos);
  std::string second = peer.rx(1);
  // The second connect carries the derived username, device name and product key joined by "&",
  // together with the derived client id.
  EXPECT_NE(second.find(hex("dn&pk")), std::string::npos);
  EXPECT_NE(second.find(hex("pk.dn|timestamp=2524608000000,_ss=1,_v=dur-u-4.0.0,securemode=3,"
                            "signmethod=hmacsha256,ext=3,|")),
            std::string::npos);
  // The expected password is the hex HMAC-SHA256 digest, keyed by the device secret, of the
  // concatenated field names and values. It is hexed once more because the peer's output is hex.
  std::string password = mqtt_test::hmac_sha256_hex(
      "ds", "clientIdpk.dndeviceNamednproductKeypktimestamp2524608000000");
  EXPECT_NE(second.find(hex(password)), std::string::npos);
}

TEST(MqttHandle, ConnectLogsMaskTheSecrets) {
  ScriptedPeer peer({"accept", "recv", "send:20020000", "sleep:3000"});
  mqtt_test::LogCapture log;
  Handle h;
  h.basic(peer.port());
  h.set(VEXA_MQTTOPT_PRODUCT_KEY, "pk");
  h.set(VEXA_MQTTOPT_DEVICE_NAME, "dn");
  h.set(VEXA_MQTTOPT_DEVICE_SECRET, "ds");
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // The derived password is read from the handle after connect, so the check does not depend on
  // recomputing it.
  std::string password = raw(h)->password;
  EXPECT_TRUE(log.contains(STATE_MQTT_LOG_USERNAME, "dn&pk\r\n"));
  // Only the first four characters of the password, followed by "...", may appear in the log.
  EXPECT_TRUE(log.contains(STATE_MQTT_LOG_PASSWORD, password.substr(0, 4) + "...\r\n"));
  // A 20-character slice taken after those first four characters must appear nowhere in the log.
  EXPECT_FALSE(log.contains_text(password.substr(4, 20)));
}

TEST(MqttHandle, PreSharedKeyLogsTheIdentityAndAMaskedKey) {
  // Debian's TLS library refuses the 64-character key (see the port), so
  // the connect fails after the credentials were derived and logged.
  ScriptedPeer peer({"accept", "sleep:3000"});
  mqtt_test::LogCapture log;
  Handle h;
  h.basic(peer.port());
  h.set(VEXA_MQTTOPT_PRODUCT_KEY, "pk");
  h.set(VEXA_MQTTOPT_DEVICE_NAME, "dn");
  h.set(VEXA_MQTTOPT_DEVICE_SECRET, "ds");
  // The zero-initialised cred makes every field other than these two zero or null.
  vexa_sysdep_network_cred_t cred{};
  cred.option = VEXA_SYSDEP_NETWORK_CRED_PSK;
  cred.max_tls_fragment = 16384;
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_NETWORK_CRED, &cred), 0);
  EXPECT_LT(vexa_mqtt_connect(h), 0);
  // The pre-shared key is an HMAC over a string different from the one used for the MQTT password.
  std::string key = mqtt_test::hmac_sha256_hex("ds", "idpk&dntimestamp2524608000000");
  EXPECT_TRUE(log.contains(STATE_MQTT_LOG_PSK, "devicename|hmacsha256|pk&dn|2524608000000\r\n"));
  EXPECT_TRUE(log.contains(STATE_MQTT_LOG_PSK, key.substr(0, 4) + "...\r\n"));
  EXPECT_FALSE(log.contains_text(key.substr(4, 20)));
  // Even though the connect failed, the client id was derived, and it carries securemode=2 instead
  // of the securemode=3 seen in the non-PSK connect.
  EXPECT_NE(raw(h)->clientid, nullptr);
  EXPECT_NE(std::string(raw(h)->clientid).find("securemode=2"), std::string::npos);
}

// Connect reports one missing input at a time, in a fixed order: host, product key, device name,
// device secret. No network contact is needed to reach any of these results.
TEST(MqttHandle, ConnectNeedsHostAndDeviceIdentity) {
  Handle h;
  EXPECT_EQ(vexa_mqtt_connect(h), STATE_USER_INPUT_HOST_MISSING);
  h.set(VEXA_MQTTOPT_HOST, "127.0.0.1");
  EXPECT_EQ(vexa_mqtt_connect(h), STATE_USER_INPUT_PRODUCT_KEY_MISSING);
  h.set(VEXA_MQTTOPT_PRODUCT_KEY, "pk");
  EXPECT_EQ(vexa_mqtt_connect(h), STATE_USER_INPUT_DEVICE_NAME_MISSING);
  h.set(VEXA_MQTTOPT_DEVICE_NAME, "dn");
  EXPECT_EQ(vexa_mqtt_connect(h), STATE_USER_INPUT_DEVICE_SECRET_MISSING);
  // The property variants answer "not version 5" even while the device secret is still missing, so
  // the version check comes before the credential checks.
  EXPECT_EQ(vexa_mqtt_connect_with_prop(h, nullptr), STATE_MQTT_NOT_VERSION_5);
  EXPECT_EQ(vexa_mqtt_disconnect_with_prop(h, 0, nullptr), STATE_MQTT_NOT_VERSION_5);
}

TEST(MqttHandle, PublishAndSubscribeArgumentChecks) {
  Handle h;
  uint8_t p[] = "x";
  std::string long_topic = "/" + std::string(127, 'a');
  // The buffer is static to keep 300000 bytes off the stack. Its size is under the payload limit
  // but over the packet limit.
  static uint8_t big[300000];
  EXPECT_EQ(vexa_mqtt_pub(h, nullptr, p, 1, 0), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_mqtt_pub(h, &long_topic[0], p, 1, 0), STATE_MQTT_TOPIC_TOO_LONG);
  // A length of 0x100001 is refused as too long before the 2-byte buffer would be read.
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/t"), p, 0x100001, 0), STATE_MQTT_PAYLOAD_TOO_LONG);
  // A null payload is refused even when its length is zero.
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/t"), nullptr, 0, 0), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>(""), p, 1, 0), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/t"), p, 1, 2), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/t"), big, sizeof(big), 0), STATE_MQTT_PACKET_TOO_LARGE);
  EXPECT_EQ(vexa_mqtt_pub_with_prop(h, const_cast<char*>("/t"), p, 1, 0, nullptr), STATE_MQTT_NOT_VERSION_5);
  // For subscribe, QoS 2 is out of range, and a null handler is accepted as far as this check
  // goes.
  EXPECT_EQ(vexa_mqtt_sub(h, const_cast<char*>("/t"), nullptr, 2, nullptr), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_mqtt_sub(h, const_cast<char*>("t"), nullptr, 0, nullptr), STATE_MQTT_TOPIC_INVALID);
  EXPECT_EQ(vexa_mqtt_unsub(h, const_cast<char*>("")), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_mqtt_unsub(h, &long_topic[0]), STATE_MQTT_TOPIC_TOO_LONG);
  // Not connected: the send fails, and a publish reported as failed is never sent later.
  EXPECT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/t"), p, 1, 1), STATE_SYS_NETWORK_NOT_CONNECTED);
  EXPECT_TRUE(core_mqtt_list_empty(&raw(h)->pub_list));
}

TEST(MqttHandle, ProcessWithoutConnectionRetriesThePingAndDoesNotCountItLost) {
  Handle h;
  // An interval of 1 ms makes a ping due on every process call.
  h.set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(vexa_mqtt_process(h), STATE_SYS_NETWORK_NOT_CONNECTED);
  // Pings that could not be sent because there is no connection are not counted as lost
  // heartbeats.
  EXPECT_EQ(raw(h)->heartbeat_lost_times, 0u);
  EXPECT_EQ(vexa_mqtt_heartbeat(h), STATE_SYS_NETWORK_NOT_CONNECTED);
  EXPECT_EQ(vexa_mqtt_heartbeat(nullptr), STATE_USER_INPUT_NULL);
}

// Records every call made to a process handler as a pair of event type and data type, with -1
// standing for a null pointer.
struct ProcessLog {
  std::vector<std::pair<int, int>> calls;  // (event type or -1, data type or -1)
  static void handler(void* ctx, vexa_mqtt_event_t* e, core_mqtt_process_data_t* d) {
    static_cast<ProcessLog*>(ctx)->calls.emplace_back(e ? static_cast<int>(e->type) : -1,
                                                      d ? static_cast<int>(d->type) : -1);
  }
};

TEST(MqttHandle, ProcessHandlersSeeEventsPassesAndTheRelease) {
  ScriptedPeer peer({"accept", "recv", "send:20020000", "sleep:3000"});
  // replaced is the context of the first append. early takes its place, because appending the same
  // handler again keeps one node and swaps in the new context.
  ProcessLog early, late, replaced;
  {
    Handle h;
    h.basic(peer.port());
    h.set(VEXA_MQTTOPT_USERNAME, "u");
    h.set(VEXA_MQTTOPT_PASSWORD, "p");
    h.set(VEXA_MQTTOPT_CLIENTID, "c");
    core_mqtt_process_handler_t ph = {&ProcessLog::handler, &replaced};
    ASSERT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_APPEND_PROCESS_HANDLER, &ph), 0);
    ph.context = &early;  // same handler again: one node, the second context
    ASSERT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_APPEND_PROCESS_HANDLER, &ph), 0);
    EXPECT_TRUE(early.calls.empty());
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    // The connect delivers one connect event with no process data.
    EXPECT_EQ(early.calls, (std::vector<std::pair<int, int>>{{VEXA_MQTTEVT_CONNECT, -1}}));

    // Appended after the first connect: called at once with a connect event.
    ASSERT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_REMOVE_PROCESS_HANDLER, &ph), 0);
    ph.context = &late;
    ASSERT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_APPEND_PROCESS_HANDLER, &ph), 0);
    EXPECT_EQ(late.calls, (std::vector<std::pair<int, int>>{{VEXA_MQTTEVT_CONNECT, -1}}));
    // A process pass calls the handler with neither an event nor data.
    vexa_mqtt_process(h);
    EXPECT_EQ(late.calls.back(), std::make_pair(-1, -1));
    // Option value 2 lies outside the core options.
    EXPECT_EQ(core_mqtt_setopt(h, static_cast<core_mqtt_option_t>(2), &ph), STATE_USER_INPUT_OUT_OF_RANGE);
    ph.handler = nullptr;
    // A null handler function is refused as null input.
    EXPECT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_APPEND_PROCESS_HANDLER, &ph), STATE_USER_INPUT_NULL);
  }
  EXPECT_EQ(late.calls.back(), std::make_pair(-1, 0));  // released
  // early was removed before the release, so it saw only its first connect event. replaced lost
  // its context before any call, so it saw nothing at all.
  EXPECT_EQ(early.calls.size(), 1u);
  EXPECT_TRUE(replaced.calls.empty());
}

TEST(MqttHandle, ReleaseWakesABlockedReceiveAndReturnsWellBeforeItsTimeOut) {
  ScriptedPeer peer({"accept", "recv", "send:20020000", "sleep:5000"});
  Handle h;
  h.basic(peer.port());
  h.set(VEXA_MQTTOPT_USERNAME, "u");
  h.set(VEXA_MQTTOPT_PASSWORD, "p");
  h.set(VEXA_MQTTOPT_CLIENTID, "c");
  // The receive time-out of 4000 ms is far longer than the release time-out of 1000 ms, so a quick
  // return of deinit can only come from waking the receive.
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 4000);
  h.set_value<uint32_t>(VEXA_MQTTOPT_DEINIT_TIMEOUT_MS, 1000);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  std::atomic<int32_t> recv_res{1};
  // The thread captures the pointer by value, because deinit sets h.h to null while the receive
  // may still be running.
  std::thread t([&, handle = h.h] { recv_res = vexa_mqtt_recv(handle); });
  // exec_count is read under data_mutex; a value of 1 means the receive has started and counts as
  // a running call for the release to wait on.
  ASSERT_TRUE(norva_test::wait_until([&] {
    core_mqtt_lock lock(raw(h), raw(h)->data_mutex);
    return raw(h)->exec_count == 1;
  }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vexa_mqtt_deinit(&h.h), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(h.h, nullptr);
  t.join();
  EXPECT_EQ(recv_res, 0);  // nothing arrived
}

// Holds the receive thread inside a handler until released.
struct BlockingHandler {
  std::atomic<bool> entered{false}, release{false};
  static void on_recv(void*, const vexa_mqtt_recv_t*, void* userdata) {
    auto* self = static_cast<BlockingHandler*>(userdata);
    self->entered = true;
    while (!self->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST(MqttHandle, ReleaseThatTimedOutRefusesCallsAndALaterReleaseFreesTheHandle) {
  ScriptedPeer peer({"accept", "recv", "send:20020000", "send:d000", "sleep:5000"});
  Handle h;
  h.basic(peer.port());
  h.set(VEXA_MQTTOPT_USERNAME, "u");
  h.set(VEXA_MQTTOPT_PASSWORD, "p");
  h.set(VEXA_MQTTOPT_CLIENTID, "c");
  // A release time-out of 200 ms is far shorter than the time the handler stays blocked.
  h.set_value<uint32_t>(VEXA_MQTTOPT_DEINIT_TIMEOUT_MS, 200);
  BlockingHandler blocker;
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_USERDATA, &blocker), 0);
  // The handler's function pointer is passed as the option value itself, not as a pointer to a
  // variable that holds it.
  ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(&BlockingHandler::on_recv)), 0);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  std::thread t([handle = h.h] { vexa_mqtt_recv(handle); });  // runs the handler of the PINGRESP
  ASSERT_TRUE(norva_test::wait_until([&] { return blocker.entered.load(); }));
  // deinit works on a copy, so h.h stays usable for the refused calls that follow.
  void* copy = h.h;
  EXPECT_EQ(vexa_mqtt_deinit(&copy), STATE_MQTT_DEINIT_TIMEOUT);
  // A release that timed out leaves the caller's pointer unchanged.
  EXPECT_EQ(copy, h.h);
  // While the release is pending, every counted call is refused with STATE_HANDLE_RELEASING.
  EXPECT_EQ(vexa_mqtt_process(h), STATE_HANDLE_RELEASING);
  EXPECT_EQ(vexa_mqtt_recv(h), STATE_HANDLE_RELEASING);
  uint8_t x = 1;
  EXPECT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_CLEAN_SESSION, &x), STATE_HANDLE_RELEASING);
  // The ping and the internal option are counted calls too: the release may free what they use.
  EXPECT_EQ(vexa_mqtt_heartbeat(h), STATE_HANDLE_RELEASING);
  core_mqtt_process_handler_t ph = {[](void*, vexa_mqtt_event_t*, core_mqtt_process_data_t*) {}, nullptr};
  EXPECT_EQ(core_mqtt_setopt(h, CORE_MQTTOPT_APPEND_PROCESS_HANDLER, &ph), STATE_HANDLE_RELEASING);
  // Once the handler returns and the thread has finished, nothing is running any more, so the
  // second deinit frees the handle and sets h.h to null.
  blocker.release = true;
  t.join();
  EXPECT_EQ(vexa_mqtt_deinit(&h.h), 0);
  EXPECT_EQ(h.h, nullptr);
}

}  // namespace
