// Calls return within their own bounds whatever else the handle is doing;
// resends keep to their interval; the lifecycle holds at its edges; the
// keep-alive survives clock steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_handle.h"
#include "mqtt_test_util.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace {

using mqtt_test::Handle;
using mqtt_test::Recorder;
using mqtt_test::ScriptedPeer;
using mqtt_test::aim_at_peer;
using mqtt_test::after_connect;
using mqtt_test::kConnack3;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A port over the default one whose clock can be stepped and which counts
// the packets the client sends, by their first byte.
std::atomic<int64_t> g_clock_offset{0};
// Counts sent packets by their first byte. 256 entries cover every uint8_t value.
std::atomic<int> g_sent[256];

uint64_t stepped_time() {
  // Adds the offset in signed arithmetic, so a negative step moves the clock back. An offset of 0
  // gives the default time.
  return static_cast<uint64_t>(static_cast<int64_t>(g_vexa_sysdep_portfile.core_sysdep_time()) + g_clock_offset);
}

// A peer that stopped reading, with every buffer full: nothing goes out
// until the time-out passes.
std::atomic<bool> g_stalled{false};

int32_t counting_send(void* h, const uint8_t* buf, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t* addr) {
  // When stalled, the send sleeps its whole time-out and reports 0 bytes without calling the real
  // send. Only sends with a positive result are counted.
  if (g_stalled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return 0;
  }
  int32_t res = g_vexa_sysdep_portfile.core_sysdep_network_send(h, buf, len, timeout_ms, addr);
  if (res > 0) g_sent[buf[0]]++;
  return res;
}

// The test port is global because port entries are plain function pointers with no context.
vexa_sysdep_portfile_t g_test_port;

// Resets the offset, the stall flag and the counts, so each case starts unstepped with zero
// counts. It then points the handle at a copy of the default port with two functions replaced.
void use_test_port(Handle& h) {
  g_clock_offset = 0;
  g_stalled = false;
  for (auto& n : g_sent) n = 0;
  g_test_port = g_vexa_sysdep_portfile;
  g_test_port.core_sysdep_time = stepped_time;
  g_test_port.core_sysdep_network_send = counting_send;
  static_cast<core_mqtt_handle_t*>(h.h)->sysdep = &g_test_port;
}

// Called only after every background thread has joined, because they use the test port.
void restore_port(Handle& h) { static_cast<core_mqtt_handle_t*>(h.h)->sysdep = &g_vexa_sysdep_portfile; }

// ---- Calls against background activity ----

enum class Background { StalledPeer, ReconnectAwaitingConnack, BlockedReceive };
enum class Call { PubQos0, PubQos1, Sub, Heartbeat, Setopt, Process, Disconnect };

const char* name(Background b) {
  // Indexed by the enum value, so the order must match the enum declaration.
  static const char* names[] = {"stalled peer", "reconnect awaiting CONNACK", "blocked receive"};
  return names[static_cast<int>(b)];
}
const char* name(Call c) {
  static const char* names[] = {"pub QoS 0", "pub QoS 1", "sub", "heartbeat", "setopt", "process", "disconnect"};
  return names[static_cast<int>(c)];
}

int32_t make_call(void* h, Call c) {
  // The array is 2 bytes with its terminator; length 1 is passed.
  uint8_t m[] = "m";
  uint32_t keep = 30;
  switch (c) {
    case Call::PubQos0: return vexa_mqtt_pub(h, const_cast<char*>("/c"), m, 1, 0);
    case Call::PubQos1: return vexa_mqtt_pub(h, const_cast<char*>("/c"), m, 1, 1);
    case Call::Sub: return vexa_mqtt_sub(h, const_cast<char*>("/c"), nullptr, 1, nullptr);
    case Call::Heartbeat: return vexa_mqtt_heartbeat(h);
    case Call::Setopt: return vexa_mqtt_setopt(h, VEXA_MQTTOPT_KEEPALIVE_SEC, &keep);
    case Call::Process: return vexa_mqtt_process(h);
    case Call::Disconnect: return vexa_mqtt_disconnect(h);
  }
  return 0;
}

constexpr uint32_t kSendTimeoutMs = 500;
constexpr long kSlackMs = 700;  // a loaded two-core machine

TEST(MqttBounds, EveryCallReturnsWithinItsBoundWhateverRunsInTheBackground) {
  struct RowSpec {
    Background bg;
    Call call;
    long bound_ms;  // the call's own bound
  };
  const RowSpec rows[] = {
      // Other publishers queue for the send lock: each waits at most its own time-out.
      {Background::StalledPeer, Call::PubQos0, kSendTimeoutMs},
      {Background::StalledPeer, Call::PubQos1, kSendTimeoutMs},
      {Background::StalledPeer, Call::Sub, kSendTimeoutMs},
      {Background::StalledPeer, Call::Heartbeat, kSendTimeoutMs},
      {Background::StalledPeer, Call::Disconnect, kSendTimeoutMs},
      // A reconnect holds no lock that these need while it waits for the CONNACK.
      {Background::ReconnectAwaitingConnack, Call::PubQos0, 0},
      {Background::ReconnectAwaitingConnack, Call::PubQos1, 0},
      {Background::ReconnectAwaitingConnack, Call::Setopt, 0},
      {Background::ReconnectAwaitingConnack, Call::Process, 0},
      {Background::ReconnectAwaitingConnack, Call::Heartbeat, 0},
      // Disconnect wakes the reader instead of waiting out its time-out.
      {Background::BlockedReceive, Call::Disconnect, 0},
  };
  // Each row gets a fresh peer, handle and port, so no state carries between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(name(row.call)) + " during " + name(row.bg));
    std::vector<std::string> steps;
    switch (row.bg) {
      case Background::StalledPeer: steps = after_connect(false, {"sleep:6000"}); break;
      case Background::ReconnectAwaitingConnack:
        steps = {"accept", "recv", kConnack3, "close", "accept", "recv", "sleep:3000", kConnack3, "sleep:3000"};
        break;
      case Background::BlockedReceive: steps = after_connect(false, {"sleep:6000"}); break;
    }
    ScriptedPeer peer(steps);
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), false);
    // A 4 s receive time-out keeps the reader blocked well past the slack. The 500 ms send
    // time-out is the bound for stalled sends.
    h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 4000);
    h.set_value<uint32_t>(VEXA_MQTTOPT_SEND_TIMEOUT_MS, kSendTimeoutMs);
    use_test_port(h);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> background;
    if (row.bg == Background::StalledPeer) {
      // The stall is set only after connect, so the CONNECT itself goes out normally.
      g_stalled = true;
      for (int i = 0; i < 4; i++)
        background.emplace_back([&] {
          uint8_t m[] = "m";
          while (!stop) vexa_mqtt_pub(h.h, const_cast<char*>("/bg"), m, 1, 0);
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them queue
    } else {
      // A receive loop drives the reconnect, or sits blocked in its wait.
      background.emplace_back([&] {
        while (!stop) vexa_mqtt_recv(h.h);
      });
      if (row.bg == Background::ReconnectAwaitingConnack) {
        // The second CONNECT arrived: the reconnect now waits for its CONNACK.
        ASSERT_TRUE(norva_test::wait_until([&] { return !peer.rx(1).empty(); }, std::chrono::seconds(5)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is in its wait
      }
    }
    auto start = Clock::now();
    make_call(h, row.call);
    long elapsed = ms_since(start);
    // For example, a 500 ms bound allows up to 1200 ms, and a bound of 0 allows only the 700 ms
    // slack.
    EXPECT_LE(elapsed, row.bound_ms + kSlackMs);
    // Order: stop the loops and lift the stall, so teardown sends don't sleep. Then disconnect to
    // wake a blocked reader, join, and restore the port last.
    stop = true;
    g_stalled = false;
    vexa_mqtt_disconnect(h);
    for (auto& t : background) t.join();
    restore_port(h);
  }
}

// ---- Resends ----

TEST(MqttBounds, Mqtt311ResendsAnUnacknowledgedMessageOncePerIntervalWhateverTheProcessPeriod) {
  // The peer acknowledges only after 1200 ms, so several 200 ms intervals pass unacknowledged.
  constexpr int kIntervalMs = 200, kAckAfterMs = 1200;
  for (int period_ms : {20, 150}) {
    SCOPED_TRACE("process period " + std::to_string(period_ms) + " ms");
    ScriptedPeer peer(after_connect(false, {"recv", "sleep:" + std::to_string(kAckAfterMs), "send:40020001",
                                            "sleep:3000"}));
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), false);
    h.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, kIntervalMs);
    use_test_port(h);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    // Set after connect, so only the process loop below runs at this period.
    h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, static_cast<uint32_t>(period_ms));
    uint8_t m[] = "m";
    // The first QoS 1 publish returns 1.
    ASSERT_EQ(vexa_mqtt_pub(h, const_cast<char*>("/q"), m, 1, 1), 1);
    auto start = Clock::now();
    while (r.count(VEXA_MQTTRECV_PUBACK) == 0 && ms_since(start) < 5000) {
      vexa_mqtt_process(h);
      vexa_mqtt_recv(h);  // waits up to one period
    }
    long waited = ms_since(start);
    ASSERT_EQ(r.count(VEXA_MQTTRECV_PUBACK), 1u);
    int resends = g_sent[0x3A];  // PUBLISH, QoS 1, DUP
    EXPECT_EQ(g_sent[0x32], 1);  // the first send, without DUP
    EXPECT_GE(resends, 1);       // the timed resend is kept
    // For example, a wait of 1250 ms allows at most 1250/200 + 1 = 7 resends, with either period.
    EXPECT_LE(resends, waited / kIntervalMs + 1);
    restore_port(h);
  }
}

// ---- Lifecycle ----

TEST(MqttBounds, LostHeartbeatWithReconnectOffClosesTheConnectionSoPublishesFail) {
  ScriptedPeer peer(after_connect(false, {"sleep:5000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  h.set_value<uint8_t>(VEXA_MQTTOPT_RECONNECT_ENABLED, 0);
  // With a 50 ms interval, one lost heartbeat and a peer that never answers, the connection drops
  // quickly.
  h.set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, 50);
  h.set_value<uint8_t>(VEXA_MQTTOPT_HEARTBEAT_MAX_LOST, 1);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 20);
  ASSERT_TRUE(mqtt_test::pump_until(h, [&] {
    vexa_mqtt_process(h);
    return r.event_count(VEXA_MQTTEVT_DISCONNECT) == 1;
  }));
  EXPECT_EQ(r.events().back().reason, VEXA_MQTT_DISCONNECT_HEARTBEAT);
  EXPECT_FALSE(mqtt_test::is_connected(h));
  uint8_t m[] = "m";
  // Publishing after the drop fails, and the failure adds no second DISCONNECT event.
  EXPECT_LT(vexa_mqtt_pub(h, const_cast<char*>("/t"), m, 1, 0), 0);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 1u);
}

struct BlockingTopicHandler {
  std::atomic<bool> entered{false}, release{false}, finished{false};
  // Runs as the topic handler and holds it, polling every 2 ms until release is set. userdata is
  // the handler instance.
  static void on_recv(void*, const vexa_mqtt_recv_t*, void* userdata) {
    auto* self = static_cast<BlockingTopicHandler*>(userdata);
    self->entered = true;
    while (!self->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    self->finished = true;
  }
};

TEST(MqttBounds, UnsubscribeReturnsOnlyOnceTheHandlerItRemovesHasFinished) {
  ScriptedPeer peer(after_connect(false, {"recv", "send:9003000100", "send:300500022f746d", "sleep:4000"}));
  Handle h;
  Recorder r;
  aim_at_peer(h, r, peer.port(), false);
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  BlockingTopicHandler handler;
  ASSERT_GT(vexa_mqtt_sub(h, const_cast<char*>("/t"), &BlockingTopicHandler::on_recv, 0, &handler), 0);
  // Keeps receiving until the handler has finished, so the blocked handler runs on this thread.
  std::thread rx([&] {
    while (!handler.finished) vexa_mqtt_recv(h.h);
  });
  ASSERT_TRUE(norva_test::wait_until([&] { return handler.entered.load(); }));
  std::atomic<bool> unsubscribed{false};
  std::atomic<bool> handler_done_at_return{false};
  std::thread un([&] {
    // Must block while the handler it removes is still running.
    vexa_mqtt_unsub(h.h, const_cast<char*>("/t"));
    handler_done_at_return = handler.finished.load();
    unsubscribed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(unsubscribed);  // its userdata is still in use
  handler.release = true;
  un.join();
  // rx ends once finished is true, after release.
  rx.join();
  EXPECT_TRUE(handler_done_at_return);
}

TEST(MqttBounds, ConnectReadsHostAndCredentialsWhileOptionsAreRebuilt) {
  // Nothing listens on port 1: each connect fails fast after reading the options.
  Handle h;
  h.basic(1);
  h.set(VEXA_MQTTOPT_PRODUCT_KEY, "pk");
  h.set(VEXA_MQTTOPT_DEVICE_NAME, "dn");
  std::atomic<bool> stop{false};
  // Alternates the host and rewrites the secret and extended client id with a new string on every
  // pass while connect reads them.
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      std::string v = "value-" + std::to_string(i);
      vexa_mqtt_setopt(h.h, VEXA_MQTTOPT_HOST, const_cast<char*>(i % 2 ? "127.0.0.1" : "localhost"));
      vexa_mqtt_setopt(h.h, VEXA_MQTTOPT_DEVICE_SECRET, &v[0]);
      vexa_mqtt_setopt(h.h, VEXA_MQTTOPT_EXTEND_CLIENTID, &v[0]);
    }
  });
  auto start = Clock::now();
  int connects = 0;
  while (ms_since(start) < 500) {
    // Nothing listens, so each attempt must fail. The test checks that concurrent rebuilding
    // causes no other outcome.
    EXPECT_LT(vexa_mqtt_connect(h), 0);
    connects++;
  }
  stop = true;
  writer.join();
  EXPECT_GT(connects, 0);
}

// A port whose n-th mutex cannot be made.
std::atomic<int> g_mutex_calls{0};
int g_fail_at = 0;
void* failing_mutex_init() {
  // ++ makes the first call 1, so a g_fail_at of 0 never matches and only counts.
  if (++g_mutex_calls == g_fail_at) return nullptr;
  return g_vexa_sysdep_portfile.core_sysdep_mutex_init();
}

TEST(MqttBounds, InitGivesNullWhenAMutexCannotBeMade) {
  mqtt_test::install_port();
  vexa_sysdep_portfile_t port = g_vexa_sysdep_portfile;
  port.core_sysdep_mutex_init = failing_mutex_init;
  // Count the mutexes one init makes, then fail each in turn.
  g_mutex_calls = 0;
  g_fail_at = 0;
  // The installed port is a local copy, so install_port at the end must replace it before the test
  // returns.
  vexa_sysdep_set_portfile(&port);
  void* h = vexa_mqtt_init();
  ASSERT_NE(h, nullptr);
  // The number of mutexes one successful init makes; the loop then fails each one in turn.
  int made = g_mutex_calls;
  vexa_mqtt_deinit(&h);
  for (int k = 1; k <= made; k++) {
    SCOPED_TRACE("mutex " + std::to_string(k));
    g_mutex_calls = 0;
    g_fail_at = k;
    h = vexa_mqtt_init();
    if (h != nullptr) {
      // Only a failure outside the handle (shared SDK state) may leave it usable.
      auto* raw = static_cast<core_mqtt_handle_t*>(h);
      // These seven fields are every handle mutex checked. If init still succeeds, none may be
      // null.
      void* mutexes[] = {raw->data_mutex, raw->recv_mutex, raw->sub_mutex, raw->pub_mutex,
                         raw->topic_alias_mutex, raw->process_handler_mutex, raw->state_mutex};
      for (void* m : mutexes) EXPECT_NE(m, nullptr);
      vexa_mqtt_deinit(&h);
    }
  }
  mqtt_test::install_port();
}

// ---- Keep-alive under clock steps ----

TEST(MqttBounds, KeepAliveSurvivesWallClockSteps) {
  // Steps of plus or minus 1 second and plus or minus 1 hour applied to the port's clock mid-run.
  const int64_t steps_ms[] = {1000, -1000, 3600 * 1000, -3600 * 1000};
  for (int64_t step : steps_ms) {
    SCOPED_TRACE("clock step " + std::to_string(step) + " ms");
    std::vector<std::string> script;
    // The peer answers each of up to 60 received packets with the scripted reply.
    for (int i = 0; i < 60; i++) {
      script.push_back("recv");
      script.push_back("send:d000");
    }
    ScriptedPeer peer(after_connect(false, script));
    Handle h;
    Recorder r;
    aim_at_peer(h, r, peer.port(), false);
    constexpr int kIntervalMs = 100;
    h.set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, kIntervalMs);
    // With one lost heartbeat allowed, any missed reply after a step would disconnect.
    h.set_value<uint8_t>(VEXA_MQTTOPT_HEARTBEAT_MAX_LOST, 1);
    use_test_port(h);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 20);
    auto run = [&](int ms) {
      auto start = Clock::now();
      while (ms_since(start) < ms) {
        vexa_mqtt_process(h);
        vexa_mqtt_recv(h);
      }
    };
    // Runs 500 ms before the step so keep-alive is already established.
    run(500);
    size_t pongs_before = r.count(VEXA_MQTTRECV_PINGRESP);
    int pings_before = g_sent[0xC0];
    // Only the port's clock moves. The steady clock timing the loop is unaffected.
    g_clock_offset += step;
    auto after_step = Clock::now();
    run(1000);
    long ran = ms_since(after_step);
    EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), 0u);
    EXPECT_TRUE(mqtt_test::is_connected(h));
    // The keep-alive goes on after the step, and does not flood.
    EXPECT_GE(r.count(VEXA_MQTTRECV_PINGRESP) - pongs_before, 3u);
    // For example, a run of 1010 ms allows at most 1010/100 + 2 = 12 pings, so a forward step does
    // not cause a burst.
    EXPECT_LE(g_sent[0xC0] - pings_before, ran / kIntervalMs + 2);
    restore_port(h);
  }
}

}  // namespace
