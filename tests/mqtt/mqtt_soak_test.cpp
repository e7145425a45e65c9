// Chaos soak: four publishing threads (QoS 0 and 1, random sizes up to
// 64 KiB, each message numbered and checksummed), the receive and process
// threads, mosquitto behind the fault proxy and a random schedule of faults
// (stalls shorter and longer than the send time-out, cuts at random offsets,
// resets, pieces, broker restarts and, under MQTT 5, Maximum Packet Size
// changes). An independent paho subscriber checks what arrives.
//
// NORVA_SOAK_SECONDS: length of the faulty part of each run (default 20, 8
// under a sanitizer); NORVA_SOAK_SEED: the schedule. Figures go to stdout.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "mqtt_handle.h"
#include "mqtt_test_util.h"
#include "norva_test/fault_proxy.h"
#include "norva_test/mosquitto.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace {

using mqtt_test::Handle;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultSeconds = 8;
#else
constexpr int kDefaultSeconds = 20;
#endif
constexpr int kPublishers = 4;
constexpr uint32_t kMaxPayload = 64 * 1024;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

uint32_t crc32(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The framing the subscriber checks: b"S", thread, QoS, 0, seq, length, CRC-32, body.
std::vector<uint8_t> make_message(std::mt19937& rng, uint8_t thread, uint8_t qos, uint32_t seq) {
  uint32_t pick = rng() % 100;
  uint32_t size = pick < 70 ? rng() % 1024 : pick < 95 ? 1024 + rng() % 15360 : 16384 + rng() % (kMaxPayload - 16384 - 16);
  std::vector<uint8_t> m(16 + size);
  for (uint32_t i = 16; i < m.size(); i++) m[i] = static_cast<uint8_t>(rng());
  m[0] = 'S';
  m[1] = thread;
  m[2] = qos;
  put32(&m[4], seq);
  put32(&m[8], size);
  put32(&m[12], crc32(m.data() + 16, size));
  return m;
}

// Heap the MQTT module takes through its portfile.
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_heap_peak{0};
vexa_sysdep_portfile_t g_counting_port;

void* counting_malloc(uint32_t size, const char* name) {
  void* p = g_vexa_sysdep_portfile.core_sysdep_malloc(size, name);
  if (p != nullptr) {
    int64_t now = g_heap += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

void counting_free(void* p) {
  if (p != nullptr) g_heap -= static_cast<int64_t>(malloc_usable_size(p));
  g_vexa_sysdep_portfile.core_sysdep_free(p);
}

std::string status_text(int32_t status) {
  char b[16];
  std::snprintf(b, sizeof(b), "-0x%04X", static_cast<unsigned>(-status));
  return b;
}

// Lines of a broker log that tell the device broke the protocol.
int count_protocol_errors(const std::string& log) {
  int n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    n += line.find("soak-dev") != std::string::npos &&
         (line.find("protocol error") != std::string::npos || line.find("malformed") != std::string::npos ||
          line.find("oversize") != std::string::npos);
  return n;
}

int thread_count() {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct Sent {
  uint8_t qos;
  uint32_t seq;
  int32_t res;      // packet identifier, 0 or a status
  uint64_t ticket;  // taken before the call
};

// PUBACK records and connection events, as the application sees them.
struct Observer {
  std::atomic<uint64_t> ticket{0};
  std::atomic<int> disconnects{0}, reconnects{0};
  std::mutex m;
  std::map<uint16_t, std::vector<std::pair<uint64_t, int32_t>>> outcomes;  // id -> (ticket, res)

  static void on_recv(void*, const vexa_mqtt_recv_t* p, void* userdata) {
    auto* o = static_cast<Observer*>(userdata);
    if (p->type != VEXA_MQTTRECV_PUBACK) return;
    std::lock_guard<std::mutex> lock(o->m);
    o->outcomes[p->data.pub_ack.packet_id].emplace_back(++o->ticket, p->data.pub_ack.res);
  }
  static void on_event(void*, const vexa_mqtt_event_t* e, void* userdata) {
    auto* o = static_cast<Observer*>(userdata);
    if (e->type == VEXA_MQTTEVT_DISCONNECT) o->disconnects++;
    if (e->type == VEXA_MQTTEVT_RECONNECT) o->reconnects++;
  }
  // The outcome of the message that got `id` after `ticket`: the first one since.
  bool outcome(uint16_t id, uint64_t ticket, int32_t* res) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& o : outcomes[id])
      if (o.first > ticket) {
        *res = o.second;
        return true;
      }
    return false;
  }
};

// What the subscriber printed: deliveries per (thread, seq), and BAD lines.
struct Deliveries {
  std::map<std::pair<int, uint32_t>, int> count;
  int bad = 0;
  explicit Deliveries(const std::string& out) {
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
      if (word == "M") {
        int t = 0, q = 0;
        uint32_t seq = 0;
        in >> t >> seq >> q;
        count[{t, seq}]++;
      } else if (word == "BAD") {
        bad++;
      }
    }
  }
};

class MqttSoak : public ::testing::TestWithParam<bool> {};

TEST_P(MqttSoak, NothingIsCorruptedOrLostAndTheClientSettlesAfterFaults) {
  const bool v5 = GetParam();
  const std::string name = v5 ? "mqtt5" : "mqtt311";
  const int seconds = env_int("NORVA_SOAK_SECONDS", kDefaultSeconds);
  const uint32_t seed = static_cast<uint32_t>(env_int("NORVA_SOAK_SEED", static_cast<int>(std::random_device{}())));
  std::printf("soak %s: seed %u, %d s of faults (NORVA_SOAK_SEED=%u reproduces the schedule)\n", name.c_str(),
              seed, seconds, seed);

  norva_test::TempDir dir;
  norva_test::MosquittoConfig cfg;
  // The subscriber's kept session, and what it holds, survive restarts.
  const std::vector<std::string> base = {"persistence true", "persistence_location " + dir.path() + "/",
                                         "max_queued_messages 0"};
  cfg.extra = base;
  cfg.log_types = {"error", "warning", "notice"};  // what tells of a client breaking the protocol
  norva_test::Mosquitto broker(cfg);
  ASSERT_TRUE(broker.start()) << broker.output();
  int protocol_errors = 0;
  norva_test::FaultProxy proxy;
  // Small buffers in the proxy, so that a stall reaches the client's socket.
  ASSERT_TRUE(proxy.start(broker.port(), {"--max-pending", "65536", "--sockbuf", "65536"}));
  const std::string prefix = "/soak/" + name;
  norva_test::Process sub;
  ASSERT_TRUE(sub.start({norva_test::python(), norva_test::source_dir() + "/tests/mqtt/soak_subscriber.py",
                         std::to_string(broker.port()), prefix, "soak-sub-" + name}));
  ASSERT_TRUE(sub.wait_for_output("SUBSCRIBED")) << sub.output();

  // A sanitizer's runtime starts its helper thread at the first thread creation.
  std::thread([] {}).join();
  const int threads_before = thread_count();
  Handle h;
  Observer obs;
  h.basic(proxy.port(), v5);
  h.set(VEXA_MQTTOPT_CLIENTID, "soak-dev-" + name);
  h.set(VEXA_MQTTOPT_USERNAME, "soak");
  h.set(VEXA_MQTTOPT_PASSWORD, "soak");
  h.set_value<uint32_t>(VEXA_MQTTOPT_SEND_TIMEOUT_MS, 1000);
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 500);
  h.set_value<uint32_t>(VEXA_MQTTOPT_RECONNECT_INTERVAL_MS, 200);
  // Three unanswered keep-alives (6 s) end a connection: most long stalls
  // end before that, so what a send cut short leaves behind is not hidden.
  h.set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, 2000);
  h.set_value<uint32_t>(VEXA_MQTTOPT_REPUB_TIMEOUT_MS, 1500);
  h.set_value<uint32_t>(VEXA_MQTTOPT_DEINIT_TIMEOUT_MS, 10000);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_USERDATA, &obs);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(&Observer::on_recv));
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void*>(&Observer::on_event));
  auto* raw = static_cast<core_mqtt_handle_t*>(h.h);
  g_counting_port = g_vexa_sysdep_portfile;
  g_counting_port.core_sysdep_malloc = counting_malloc;
  g_counting_port.core_sysdep_free = counting_free;
  raw->sysdep = &g_counting_port;
  if (v5) {
    vexa_mqtt_conn_property_t conn{};
    conn.topic_alias_max = 10;
    ASSERT_EQ(vexa_mqtt_connect_with_prop(h, &conn), 0);
  } else {
    ASSERT_EQ(vexa_mqtt_connect(h), 0);
  }
  const int64_t heap_connected = g_heap.load();

  std::atomic<bool> stop_io{false}, stop_pub{false};
  std::thread rx([&] {
    while (!stop_io)
      if (vexa_mqtt_recv(h.h) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::thread proc([&] {
    while (!stop_io) {
      vexa_mqtt_process(h.h);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::vector<Sent>> sent(kPublishers);
  std::vector<std::thread> pubs;
  for (int t = 0; t < kPublishers; t++) {
    pubs.emplace_back([&, t] {
      std::mt19937 rng(seed + 1000u * static_cast<uint32_t>(t));
      for (uint32_t seq = 0; !stop_pub; seq++) {
        uint8_t qos = static_cast<uint8_t>(rng() % 2);
        std::vector<uint8_t> m = make_message(rng, static_cast<uint8_t>(t), qos, seq);
        std::string topic = prefix + "/t" + std::to_string(t) + "/" + std::to_string(rng() % 4);
        uint64_t ticket = ++obs.ticket;
        int32_t res = vexa_mqtt_pub(h.h, &topic[0], m.data(), static_cast<uint32_t>(m.size()), qos);
        sent[t].push_back({qos, seq, res, ticket});
        std::this_thread::sleep_for(std::chrono::milliseconds(res < 0 ? 10 : 1 + rng() % 4));
      }
    });
  }

  // The schedule.
  std::mt19937 rng(seed);
  std::map<std::string, int> faults;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const char* dirs[] = {"up", "down", "both"};
  // A stall runs its course before the next fault, so that what it leaves
  // behind shows instead of being swept away by a reset.
  auto stall = [&](const char* dir, uint32_t ms) {
    proxy.command(std::string("stall ") + dir + " " + std::to_string(ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 900));
    switch (rng() % 7) {
      case 0: {
        const char* d = dirs[rng() % 3];
        faults[std::string("stall shorter than the send time-out, ") + d]++;
        stall(d, 100 + rng() % 700);
        break;
      }
      case 1: {
        const char* d = dirs[rng() % 3];
        faults[std::string("stall longer than the send time-out, ") + d]++;
        stall(d, 2000 + rng() % 5000);
        break;
      }
      case 2: {
        const char* d = dirs[rng() % 2];
        faults[std::string("cut at a random offset, ") + d]++;
        proxy.command(std::string("cut ") + d + " " + std::to_string(rng() % 200000));
        break;
      }
      case 3:
        faults["reset"]++;
        proxy.command("reset");
        break;
      case 4:
        faults["delivery in small pieces"]++;
        proxy.command("pieces down " + std::to_string(1 + rng() % 64));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        proxy.command("pieces down 0");
        break;
      default: {
        std::vector<std::string> extra = base;
        if (v5 && rng() % 2 == 0) {
          faults["broker restart with a new max_packet_size"]++;
          extra.push_back("max_packet_size " + std::to_string(rng() % 2 ? 16384 : 40000));
        } else {
          faults["broker restart"]++;
        }
        protocol_errors += count_protocol_errors(broker.output());
        broker.config().extra = extra;
        ASSERT_TRUE(broker.restart());
        break;
      }
    }
  }
  proxy.command("clear");

  // Settled: connected, and then a quiet stretch without a loss of the
  // connection. One late loss is allowed (a send that a loaded machine held
  // past its time-out); a reconnect loop never finds the quiet stretch.
  ASSERT_TRUE(norva_test::wait_until([&] { return mqtt_test::is_connected(h); }, std::chrono::seconds(20)));
  bool quiet = false;
  for (int tries = 0; tries < 4 && !quiet; ++tries) {
    const int losses_before = obs.disconnects.load();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    quiet = obs.disconnects.load() == losses_before && mqtt_test::is_connected(h);
  }
  EXPECT_TRUE(quiet) << "the connection kept dropping without a fault";
  stop_pub = true;
  for (auto& t : pubs) t.join();
  EXPECT_TRUE(norva_test::wait_until([&] { return mqtt_test::pending_qos1(h) == 0; }, std::chrono::seconds(30)))
      << mqtt_test::pending_qos1(h) << " QoS 1 messages still unanswered";
  const int64_t heap_settled = g_heap.load();
  stop_io = true;
  rx.join();
  proc.join();

  // Every QoS 1 message that got an identifier arrives, unless it was reported failed.
  std::map<std::string, int> published, refused, outcome_kinds;
  std::set<std::pair<int, uint32_t>> must_arrive;
  std::vector<std::pair<int, uint32_t>> may_arrive_failed;
  for (int t = 0; t < kPublishers; t++) {
    for (const Sent& s : sent[t]) {
      published[s.qos ? "qos 1" : "qos 0"]++;
      if (s.res < 0) {
        refused[status_text(s.res)]++;
        continue;
      }
      if (s.qos == 0) continue;
      int32_t res = 1;
      if (!obs.outcome(static_cast<uint16_t>(s.res), s.ticket, &res)) {
        outcome_kinds["none"]++;
        must_arrive.insert({t, s.seq});
      } else if (res == 0) {
        outcome_kinds["acknowledged"]++;
        must_arrive.insert({t, s.seq});
      } else {
        outcome_kinds["reported failed"]++;
      }
    }
  }
  norva_test::wait_until([&] {
    Deliveries d(sub.output());
    for (const auto& k : must_arrive)
      if (d.count.find(k) == d.count.end()) return false;
    return true;
  }, std::chrono::seconds(30), std::chrono::milliseconds(250));
  Deliveries d(sub.output());
  int lost = 0, duplicates = 0;
  for (const auto& k : must_arrive) lost += d.count.find(k) == d.count.end();
  for (const auto& kv : d.count) duplicates += kv.second - 1;
  protocol_errors += count_protocol_errors(broker.output());
  int fault_total = 0;
  for (const auto& f : faults) fault_total += f.second;

  std::printf("soak %s figures\n  faults injected: %d\n", name.c_str(), fault_total);
  for (const auto& f : faults) std::printf("    %-50s %d\n", f.first.c_str(), f.second);
  std::printf("  publishes: qos 0 %d, qos 1 %d; refused at once:", published["qos 0"], published["qos 1"]);
  for (const auto& r : refused) std::printf(" %s x%d", r.first.c_str(), r.second);
  std::printf("\n  qos 1 with an identifier: acknowledged %d, reported failed %d, no outcome %d\n",
              outcome_kinds["acknowledged"], outcome_kinds["reported failed"], outcome_kinds["none"]);
  std::printf("  received: %zu distinct messages, duplicates %d, lost %d, corrupted %d\n", d.count.size(),
              duplicates, lost, d.bad);
  std::printf("  connection: disconnect events %d, reconnects %d, protocol errors in the broker log %d\n",
              obs.disconnects.load(), obs.reconnects.load(), protocol_errors);
  std::printf("  MQTT heap: %lld bytes connected at start, %lld settled at the end, peak %lld\n",
              static_cast<long long>(heap_connected), static_cast<long long>(heap_settled),
              static_cast<long long>(g_heap_peak.load()));
  std::fflush(stdout);

  EXPECT_EQ(d.bad, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(protocol_errors, 0);
  EXPECT_GT(outcome_kinds["acknowledged"], 0);
  EXPECT_EQ(outcome_kinds["none"], 0);
  // A fault costs the connection at most a few times; more is a reconnect loop.
  EXPECT_LE(obs.reconnects.load(), 3 * fault_total + 3);
  // Nothing held beyond the connection's own state (aliases, a read-ahead).
  EXPECT_LE(heap_settled, heap_connected + 4096);
  raw->sysdep = &g_vexa_sysdep_portfile;
  // No thread left behind (an emulator's own helper threads may come and go).
  EXPECT_LE(thread_count(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(Versions, MqttSoak, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Mqtt5" : "Mqtt311"); });

}  // namespace
