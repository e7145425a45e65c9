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

struct Counters {
  std::atomic<int> echoes{0};
  std::atomic<int> replies{0};
};

// Topic handler that publishes from the receive thread.
void echo_handler(void* handle, const vexa_mqtt_recv_t* packet, void* userdata) {
  auto* c = static_cast<Counters*>(userdata);
  if (packet->type != VEXA_MQTTRECV_PUBLISH) return;
  std::string topic(packet->data.pub.topic, packet->data.pub.topic_len);
  if (topic == "/load/echo") {
    c->echoes++;
    uint8_t r[] = "reply";
    vexa_mqtt_pub(handle, const_cast<char*>("/load/reply"), r, 5, 1);
  } else {
    c->replies++;
  }
}

// Runs fn until it returns STATE_HANDLE_RELEASING or stop is set.
std::thread worker(std::atomic<bool>& stop, std::function<int32_t()> fn) {
  return std::thread([&stop, fn] {
    while (!stop.load()) {
      if (fn() == STATE_HANDLE_RELEASING) break;
    }
  });
}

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
  ASSERT_GT(vexa_mqtt_sub(h, const_cast<char*>("/load/+"), nullptr, 1, nullptr), 0);

  std::atomic<bool> stop{false};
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

  ASSERT_TRUE(norva_test::wait_until([&] { return c.replies.load() >= 200; }, std::chrono::seconds(30)));
  int32_t released = 1;
  std::thread releaser([&] {
    stop = true;
    released = vexa_mqtt_deinit(&h.h);
  });
  releaser.join();
  rx.join();
  proc.join();
  pub.join();
  EXPECT_EQ(released, 0);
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
    ASSERT_TRUE(norva_test::wait_until([&] {
      return r.event_count(VEXA_MQTTEVT_CONNECT) + r.event_count(VEXA_MQTTEVT_RECONNECT) ==
             static_cast<size_t>(restarts + 1);
    }, std::chrono::seconds(10)));
    // Subscriptions do not survive a broker restart (no persistence): renew them.
    ASSERT_GT(vexa_mqtt_sub(handle, const_cast<char*>("/load/+"), nullptr, 1, nullptr), 0);
    int before = c.replies.load();
    ASSERT_TRUE(norva_test::wait_until([&] {
      return c.replies.load() > before + 20 &&
             std::chrono::steady_clock::now() - round_start >= std::chrono::seconds(2);
    }, std::chrono::seconds(10))) << "round " << restarts;
    ASSERT_TRUE(broker.restart());
    restarts++;
  }
  ASSERT_TRUE(norva_test::wait_until([&] {
    return r.event_count(VEXA_MQTTEVT_RECONNECT) == static_cast<size_t>(restarts);
  }, std::chrono::seconds(10)));
  EXPECT_GE(restarts, 5);
  stop = true;
  rx.join();
  proc.join();
  pub.join();
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_CONNECT), 1u);
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_DISCONNECT), static_cast<size_t>(restarts));
  EXPECT_EQ(r.event_count(VEXA_MQTTEVT_RECONNECT), static_cast<size_t>(restarts));
}

}  // namespace
