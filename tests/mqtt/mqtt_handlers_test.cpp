// Handlers may call the handle: every record and event reaches its handler
// with no lock of the handle held, so a call made from inside returns within
// its own bound. A deadlock ends the run through the watchdog rather than
// hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "mqtt_test_util.h"
#include "vexa_state.h"

namespace {

using mqtt_test::Handle;
using mqtt_test::ScriptedPeer;
using mqtt_test::after_connect;
using mqtt_test::kConnack5;
using Clock = std::chrono::steady_clock;

// Runs f on its own thread; a call that never returns fails the whole run
// at once, since its thread cannot be joined.
void within_or_abort(const std::string& what, int ms, const std::function<void()>& f) {
  // The packaged task makes the future ready when f returns or throws.
  std::packaged_task<void()> task(f);
  auto done = task.get_future();
  std::thread t(std::move(task));
  // On a time-out the process ends at once through _Exit. A std::thread still running cannot be
  // joined, and destroying it while joinable would call terminate. _Exit runs no destructors or
  // exit handlers, so nothing blocks on the stuck thread, and it does not flush, which is why
  // every stream is flushed first.
  if (done.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %d ms (deadlock)\n", what.c_str(), ms);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
}

// Record names the record or event whose handler makes the call, and Call names the handle
// function it calls. The test runs every pair of the two.
enum class Record { ConnackOnConnect, ConnackOnReconnect, Publish, Puback, Suback, ConnectEvent };
enum class Call { PubQos1, Sub, Unsub, Setopt, Disconnect, Process, Heartbeat };

// The names are indexed by enum value, so the arrays must keep the enum order.
const char* name(Record r) {
  static const char* names[] = {"CONNACK on connect", "CONNACK on reconnect", "PUBLISH", "PUBACK", "SUBACK",
                                "connect event"};
  return names[static_cast<int>(r)];
}
const char* name(Call c) {
  static const char* names[] = {"pub QoS 1", "sub", "unsub", "setopt", "disconnect", "process", "heartbeat"};
  return names[static_cast<int>(c)];
}

// The bound a call from a handler must keep: the send time-out set below,
// with room for a loaded machine.
constexpr int kSendTimeoutMs = 500;
constexpr int kCallBoundMs = kSendTimeoutMs + 1500;

// Holds the state of one record and call pair. It is shared with the handlers through the userdata
// option and read by the test after the watchdog returns.
struct Row {
  Record record;
  Call call;
  // The handle that the handler calls into, copied from the test's Handle before connect.
  void* h = nullptr;
  // Counts the CONNACK records, so the reconnect case can wait for the second one.
  int connacks = 0;
  std::atomic<bool> fired{false};
  // Stays at -1 until the call has finished, so a call that never ran fails the check that it is 0
  // or more.
  std::atomic<long> elapsed_ms{-1};

  // Times one call. Its return value is ignored, because only how long it took is under test.
  void run_call() {
    auto start = Clock::now();
    uint8_t m[] = "m";
    uint32_t recv_ms = 300;
    switch (call) {
      case Call::PubQos1: vexa_mqtt_pub(h, const_cast<char*>("/x"), m, 1, 1); break;
      case Call::Sub: vexa_mqtt_sub(h, const_cast<char*>("/s"), nullptr, 1, nullptr); break;
      case Call::Unsub: vexa_mqtt_unsub(h, const_cast<char*>("/s")); break;
      case Call::Setopt: vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_TIMEOUT_MS, &recv_ms); break;
      case Call::Disconnect: vexa_mqtt_disconnect(h); break;
      case Call::Process: vexa_mqtt_process(h); break;
      case Call::Heartbeat: vexa_mqtt_heartbeat(h); break;
    }
    elapsed_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  void fire() {
    // exchange lets only the first matching record run the call, even when several matching
    // records arrive.
    if (!fired.exchange(true)) run_call();
  }

  static void on_recv(void*, const vexa_mqtt_recv_t* p, void* userdata) {
    auto* row = static_cast<Row*>(userdata);
    switch (row->record) {
      case Record::ConnackOnConnect:
        if (p->type == VEXA_MQTTRECV_CONNACK) row->fire();
        break;
      case Record::ConnackOnReconnect:
        // The second CONNACK comes only after the peer has closed the first connection and the
        // client has reconnected.
        if (p->type == VEXA_MQTTRECV_CONNACK && ++row->connacks == 2) row->fire();
        break;
      case Record::Publish:
        if (p->type == VEXA_MQTTRECV_PUBLISH) row->fire();
        break;
      case Record::Puback:
        if (p->type == VEXA_MQTTRECV_PUBACK) row->fire();
        break;
      case Record::Suback:
        if (p->type == VEXA_MQTTRECV_SUBACK) row->fire();
        break;
      // The connect event arrives through on_event, not through this record handler.
      case Record::ConnectEvent: break;
    }
  }
  static void on_event(void*, const vexa_mqtt_event_t* e, void* userdata) {
    auto* row = static_cast<Row*>(userdata);
    if (row->record == Record::ConnectEvent && e->type == VEXA_MQTTEVT_CONNECT) row->fire();
  }
};

// Each script makes the peer produce the record under test. The reconnect script closes after the
// first CONNACK and accepts again; the PUBACK and SUBACK scripts first read the client's request
// and then answer it.
std::vector<std::string> peer_steps(Record r) {
  switch (r) {
    case Record::ConnackOnReconnect:
      return {"accept", "recv", kConnack5, "close", "accept", "recv", kConnack5, "sleep:4000"};
    case Record::Publish: return after_connect(true, {"send:300600022f74006d", "sleep:4000"});
    case Record::Puback: return after_connect(true, {"recv", "send:40020001", "sleep:4000"});
    case Record::Suback: return after_connect(true, {"recv", "send:900400010000", "sleep:4000"});
    default: return after_connect(true, {"sleep:4000"});
  }
}

TEST(MqttHandlers, EveryRecordAndEventHandlerMayCallTheHandleAndTheCallReturnsWithinItsBound) {
  const Record records[] = {Record::ConnackOnConnect, Record::ConnackOnReconnect, Record::Publish,
                            Record::Puback, Record::Suback, Record::ConnectEvent};
  const Call calls[] = {Call::PubQos1, Call::Sub, Call::Unsub, Call::Setopt,
                        Call::Disconnect, Call::Process, Call::Heartbeat};
  for (Record record : records) {
    for (Call call : calls) {
      std::string what = std::string(name(call)) + " from the " + name(record) + " handler";
      SCOPED_TRACE(what);
      ScriptedPeer peer(peer_steps(record));
      Handle h;
      h.basic(peer.port(), true);
      h.set(VEXA_MQTTOPT_USERNAME, "user");
      h.set(VEXA_MQTTOPT_PASSWORD, "pass");
      h.set(VEXA_MQTTOPT_CLIENTID, "cid");
      h.set_value<uint32_t>(VEXA_MQTTOPT_SEND_TIMEOUT_MS, kSendTimeoutMs);
      Row row;
      row.record = record;
      row.call = call;
      row.h = h.h;
      ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_USERDATA, &row), 0);
      ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(&Row::on_recv)), 0);
      ASSERT_EQ(vexa_mqtt_setopt(h, VEXA_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void*>(&Row::on_event)), 0);
      within_or_abort(what, 10000, [&] {
        // If the connect fails, the lambda returns early and the ASSERT on row.fired reports the
        // failure.
        if (vexa_mqtt_connect(h.h) != 0) return;
        uint8_t m[] = "m";
        // PUBACK and SUBACK only come back after the client has sent its own publish or subscribe.
        if (record == Record::Puback) vexa_mqtt_pub(h.h, const_cast<char*>("/q"), m, 1, 1);
        if (record == Record::Suback) vexa_mqtt_sub(h.h, const_cast<char*>("/s"), nullptr, 1, nullptr);
        auto end = Clock::now() + std::chrono::seconds(5);
        while (!row.fired && Clock::now() < end) vexa_mqtt_recv(h.h);
      });
      // The peer's output is printed to show what was exchanged when no handler fired.
      ASSERT_TRUE(row.fired) << peer.output();
      EXPECT_GE(row.elapsed_ms, 0);
      // The time is measured inside the handler, so it covers only the nested call and not the
      // receive that surrounds it.
      EXPECT_LE(row.elapsed_ms, kCallBoundMs);
    }
  }
}

}  // namespace
