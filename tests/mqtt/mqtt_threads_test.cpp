// The client driven the way the application drives it: a receive thread, a
// process thread and publishers on their own threads, a release from yet
// another thread, and broker restarts under that load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mqtt_test_util.h"
#include "norva_test/mosquitto.h"
#include "vexa_state.h"

namespace {

using mqtt_test::Handle;
using mqtt_test::Recorder;

// Passed to echo_handler as userdata; the fields are atomic because the handler runs on the
// receive thread while the test thread reads them.
struct Counters {
  std::atomic<int> echoes{0};
  std::atomic<int> replies{0};
};

// Topic handler that publishes from the receive thread.
void echo_handler(void* handle, const vexa_mqtt_recv_t* packet, void* userdata) {
  // Both topic maps route to this handler. A PUBLISH on /load/echo is counted and answered, and
  // any other topic routed here, which is /load/reply, counts as a reply.
  auto* c = static_cast<Counters*>(userdata);
  if (packet->type != VEXA_MQTTRECV_PUBLISH) return;
  std::string topic(packet->data.pub.topic, packet->data.pub.topic_len);
  if (topic == "/load/echo") {
    c->echoes++;
    uint8_t r[] = "reply";
    // Publishes at QoS 1 from inside the receive callback; 5 is the length of "reply" without its
    // NUL.
    vexa_mqtt_pub(handle, const_cast<char*>("/load/reply"), r, 5, 1);
  } else {
    c->replies++;
  }
}

// Runs fn until it returns STATE_HANDLE_RELEASING or stop is set.
std::thread worker(std::atomic<bool>& stop, std::function<int32_t()> fn) {
  // stop is captured by reference, so the caller's atomic must outlive the thread. A
  // STATE_HANDLE_RELEASING result ends the loop even if stop is never set.
  return std::thread([&stop, fn] {
    while (!stop.load()) {
      if (fn() == STATE_HANDLE_RELEASING) break;
    }
  });
}

// Heartbeat, republish and reconnect intervals are shortened after basic(), so pings, QoS 1
// resends and reconnects all happen within the test's time.
void configure(Handle& h, Recorder& r, Counters& c, int port) {
  h.basic(port);
  h.set(VEXA_MQTTOPT_USERNAME, "load");
  h.set(VEXA_MQTTOPT_PASSWORD, "load");
  h.set(VEXA_MQTTOPT_CLIENTID, "load-client");
  h.set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, 100);
  h.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, 200);
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECONNECT_INTERVAL_MS, 100);
  h.set_value<uint32_t>(VEXA_MQTTOPT_DEINIT_TIMEOUT_MS, 5000);
  r.attach(h);
  // Both topics share echo_handler and the same Counters.
  vexa_mqtt_topic_map_t m1 = {const_cast<char*>("/load/echo"), &echo_handler, &c};
  vexa_mqtt_topic_map_t m2 = {const_cast<char*>("/load/reply"), &echo_handler, &c};
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &m1);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &m2);
}

TEST(MqttThreads, ReceiveProcessPublishAndReleaseOnFourThreads) {
  norva_test::Mosquitto broker;
  ASSERT_TRUE(broker.start());
  Handle h;
  Recorder r;
  Counters c;
  configure(h, r, c, broker.port());
  ASSERT_EQ(vexa_mqtt_connect(h), 0);
  // Requires a positive result from the subscribe; /load/+ covers both the echo and the reply
  // topic.
  ASSERT_GT(vexa_mqtt_sub(h, const_cast<char*>("/load/+"), nullptr, 1, nullptr), 0);

  std::atomic<bool> stop{false};
  // The raw pointer is copied out so the lambdas never read h.h, which deinit clears.
  void* handle = h.h;
  std::thread rx = worker(stop, [handle] { return vexa_mqtt_recv(handle); });
  std::thread proc = worker(stop, [handle] {
    int32_t res = vexa_mqtt_process(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return res;
  });
  std::thread pub = worker(stop, [handle] {
    uint8_t m[] = "ping";
    int32_t res = vexa_mqtt_pub(handle, const_cast<char*>("/load/echo"), m, 4, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return res;
  });

  // Waits for 200 replies, which means at least 200 round trips from publisher to broker to
  // handler and back.
  ASSERT_TRUE(norva_test::wait_until([&] { return c.replies.load() >= 200; }, std::chrono::seconds(30)));
  int32_t released = 1;
  // stop is set before deinit, so workers leave either on stop or when their call returns
  // STATE_HANDLE_RELEASING, even if they are inside an SDK call when the release starts.
  std::thread releaser([&] {
    stop = true;
    released = vexa_mqtt_deinit(&h.h);
  });
  releaser.join();
  rx.join();
  proc.join();
  pub.join();
  EXPECT_EQ(released, 0);
  // deinit cleared the pointer, so Handle's destructor skips a second release.
  EXPECT_EQ(h.h, nullptr);
  EXPECT_GE(c.echoes.load(), 200);
}

TEST(MqttThreads, SoakWithBrokerRestartsReportsEachLossOnceAndKeepsDelivering) {
  norva_test::Mosquitto broker;
  ASSERT_TRUE(broker.start());
  Handle h;
  Recorder r;
  Counters c;
  configure(h, r, c, broker.port());
  ASSERT_EQ(vexa_mqtt_connect(h), 0);

  std::atomic<bool> stop{false};
  void* handle = h.h;
  // While the broker is down, a failing receive backs off for 20 ms instead of spinning.
  std::thread rx = worker(stop, [handle] {
    int32_t res = vexa_mqtt_recv(handle);
    if (res < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return res;
  });
  std::thread proc = worker(stop, [handle] {
    int32_t res = vexa_mqtt_process(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return res;
  });
  // Publish results are ignored and 0 is returned, so publishing carries on across disconnects
  // until stop is set.
  std::thread pub = worker(stop, [handle] {
    uint8_t m[] = "soak";
    vexa_mqtt_pub(handle, const_cast<char*>("/load/echo"), m, 4, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });

  // About 30 seconds of load, the broker restarted every two seconds.
  const auto soak = std::chrono::seconds(30);
  auto start = std::chrono::steady_clock::now();
  int restarts = 0;
  while (std::chrono::steady_clock::now() - start < soak) {
    auto round_start = std::chrono::steady_clock::now();
    // The client is connected again once the initial CONNECT plus one RECONNECT per restart so far
    // sum to restarts + 1.
    ASSERT_TRUE(norva_test::wait_until([&] {
      return r.event_count(VEXA_MQTTEVT_CONNECT) + r.event_count(VEXA_MQTTEVT_RECONNECT) ==
             static_cast<size_t>(restarts + 1);
    }, std::chrono::seconds(10)));
    // Subscriptions do not survive a broker restart (no persistence): renew them.
    ASSERT_GT(vexa_mqtt_sub(handle, const_cast<char*>("/load/+"), nullptr, 1, nullptr), 0);
    // A round needs more than 20 new replies and at least 2 s elapsed before the broker is
    // restarted, so delivery is shown after every reconnect.
    int before = c.replies.load();
    ASSERT_TRUE(norva_test::wait_until([&] {
      return c.replies.load() > before + 20 &&
             std::chrono::steady_clock::now() - round_start >= std::chrono::seconds(2);
    }, std::chrono::seconds(10))) << "round " << restarts;
    // The soak time is checked only at the top of the loop, so the last round always completes its
    // restart.
    ASSERT_TRUE(broker.restart());
    restarts++;
  }
  // Waits for the RECONNECT that follows the final restart before the workers are stopped.
  ASSERT_TRUE(norva_test::wait_until([&] {
    return r.event_count(VEXA_MQTTEVT_RECONNECT) == static_cast<size_t>(restarts);
  }, std::chrono::seconds(10)));
  EXPECT_GE(restarts, 5);
  stop = true;
  rx.join();
  proc.join();
  pub.join();
  // Each loss is reported once: exactly one CONNECT overall, with DISCONNECT and RECONNECT counts
  // both equal to the number of restarts.
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_CONNECT), 1u);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), static_cast<size_t>(restarts));
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_RECONNECT), static_cast<size_t>(restarts));
}

// A topic handler that holds the receive thread until it is let go.
struct Gate {
  // entered and finished bracket the handler's run, and open lets it return. self_remove_res
  // starts at 1, so reading 0 shows that the self-removal ran and returned 0.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  // The handle the handler passes to setopt when it removes its own map; the fixture fills it in.
  void* handle = nullptr;
  bool remove_itself = false;
  std::atomic<int32_t> self_remove_res{1};
};

void gate_handler(void* handle, const vexa_mqtt_recv_t* packet, void* userdata);

// Builds the same topic, handler and userdata on every call, so appending and removal are given
// identical maps.
vexa_mqtt_topic_map_t gate_map(Gate* g) { return {const_cast<char*>("/gate/t"), &gate_handler, g}; }

void gate_handler(void*, const vexa_mqtt_recv_t* packet, void* userdata) {
  auto* g = static_cast<Gate*>(userdata);
  if (packet->type != VEXA_MQTTRECV_PUBLISH) return;
  g->entered = true;
  // Removal is attempted from inside the handler, before it blocks on open.
  if (g->remove_itself) {
    vexa_mqtt_topic_map_t m = gate_map(g);
    g->self_remove_res = vexa_mqtt_setopt(g->handle, VEXA_MQTTOPT_REMOVE_TOPIC_MAP, &m);
  }
  // Holds the receive thread until open is set, for at most 10 s.
  norva_test::wait_until([g] { return g->open.load(); }, std::chrono::seconds(10));
  g->finished = true;
}

// Connects h with the gate's map, subscribed, and a receive thread running.
class GatedHandler : public ::testing::Test {
 protected:
  // The gate's map is appended before connecting, the topic is subscribed at QoS 0, and rx then
  // calls vexa_mqtt_recv until stop so deliveries reach gate_handler.
  void SetUp() override {
    ASSERT_TRUE(broker.start());
    h.basic(broker.port());
    h.set(VEXA_MQTTOPT_USERNAME, "load");
    h.set(VEXA_MQTTOPT_PASSWORD, "load");
    h.set(VEXA_MQTTOPT_CLIENTID, "gate-client");
    gate.handle = h.h;
    vexa_mqtt_topic_map_t m = gate_map(&gate);
    ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &m), 0);
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
    ASSERT_GT(vexa_mqtt_sub(h, const_cast<char*>("/gate/t"), nullptr, 0, nullptr), 0);
    rx = std::thread([this] {
      while (!stop) vexa_mqtt_recv(h.h);
    });
  }
  // The gate is opened before stopping, so a handler that is still blocked returns and rx can be
  // joined.
  void TearDown() override {
    gate.open = true;
    stop = true;
    if (rx.joinable()) rx.join();
  }
  // After this returns, the receive thread is held inside gate_handler.
  void deliver() {
    uint8_t m[] = "x";
    ASSERT_GE(vexa_mqtt_pub(h, const_cast<char*>("/gate/t"), m, 1, 0), 0);
    ASSERT_TRUE(norva_test::wait_until([this] { return gate.entered.load(); }, std::chrono::seconds(5)));
  }
  // Called from the test thread, not from the receive thread that runs the handler.
  int32_t remove_map() {
    vexa_mqtt_topic_map_t m = gate_map(&gate);
    return vexa_mqtt_setopt(h, VEXA_MQTTOPT_REMOVE_TOPIC_MAP, &m);
  }

  norva_test::Mosquitto broker;
  Handle h;
  Gate gate;
  std::atomic<bool> stop{false};
  std::thread rx;
};

TEST_F(GatedHandler, RemovingATopicMapWaitsUntilItsRunningHandlerReturns) {
  ASSERT_NO_FATAL_FAILURE(deliver());
  std::atomic<bool> removed{false};
  std::atomic<bool> finished_when_removed{false};
  std::atomic<int32_t> res{1};
  // remove_map runs on its own thread because it is expected to block; finished is sampled as soon
  // as it returns.
  std::thread remover([&] {
    res = remove_map();
    finished_when_removed = gate.finished.load();
    removed = true;
  });
  // While the handler runs, the owner of its userdata must not be told it may free it.
  EXPECT_FALSE(norva_test::wait_until([&] { return removed.load(); }, std::chrono::milliseconds(300)));
  gate.open = true;
  remover.join();
  EXPECT_EQ(res.load(), 0);
  EXPECT_TRUE(finished_when_removed.load());
}

// With a 100 ms release time-out, removal returns STATE_MQTT_DEINIT_TIMEOUT while the handler is
// still blocked, and the handler is left running until TearDown opens the gate.
TEST_F(GatedHandler, RemovalGivesUpAfterTheReleaseTimeOut) {
  ASSERT_EQ(h.set_value<uint32_t>(VEXA_MQTTOPT_DEINIT_TIMEOUT_MS, 100), 0);
  ASSERT_NO_FATAL_FAILURE(deliver());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(remove_map(), STATE_MQTT_DEINIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));  // a millisecond clock
  EXPECT_FALSE(gate.finished.load());
}

// The gate is open before delivery, so the handler does not block, and its own removal call must
// return 0 instead of waiting for itself.
TEST_F(GatedHandler, AHandlerRemovingItsOwnMapIsNotKeptWaiting) {
  gate.remove_itself = true;
  gate.open = true;
  ASSERT_NO_FATAL_FAILURE(deliver());
  ASSERT_TRUE(norva_test::wait_until([&] { return gate.finished.load(); }, std::chrono::seconds(5)));
  EXPECT_EQ(gate.self_remove_res.load(), 0);
}

}  // namespace
