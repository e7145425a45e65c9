// MQTT client figures against one local mosquitto: the device SDK against
// libmosquitto and Paho C on the same workload. The broker runs on CPU 0,
// this process on CPU 1; clients alternate run by run and the medians of
// the runs are printed with the SDK/peer ratios.
//
//   bench_mqtt_throughput [runs=5] [messages=100000] [latency_samples=2000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clients.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the tables are printed; main replaces it with a duplicate of the original stdout.
FILE* g_out = stderr;

// Binds a loopback socket to port 0 and reads back the port the kernel assigned, then closes the
// socket so the broker can bind that number.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True when a TCP connect to the loopback port succeeds; start uses it to poll until the broker is
// ready.
bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Broker {
  pid_t pid = -1;
  std::string dir;
  BenchTarget target;

  bool start() {
    char tmpl[] = "/tmp/mqtt_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string pki = dir + "/pki";
    if (std::system(("bash " NORVA_PKI_SCRIPT " " + pki + " >/dev/null 2>&1").c_str()) != 0) return false;
    target.port = free_port();
    target.tls_port = free_port();
    target.ca_file = pki + "/ca.crt";
    target.ca_pem = slurp(target.ca_file);
    std::ofstream conf(dir + "/mosquitto.conf");
    // mosquitto started as root switches to the user named by "user"; naming root keeps it running
    // as root.
    if (geteuid() == 0) conf << "user root\n";
    conf << "per_listener_settings false\npersistence false\nlog_dest none\nallow_anonymous true\n"
         << "max_inflight_messages 0\nmax_queued_messages 0\n"
         << "listener " << target.port << " 127.0.0.1\n"
         << "listener " << target.tls_port << " 127.0.0.1\n"
         << "cafile " << pki << "/ca.crt\ncertfile " << pki << "/server.crt\nkeyfile " << pki << "/server.key\n";
    conf.close();
    pid = fork();
    if (pid == 0) {
      std::string c = dir + "/mosquitto.conf";
      execlp("taskset", "taskset", "-c", "0", "/usr/sbin/mosquitto", "-c", c.c_str(), static_cast<char*>(nullptr));
      // _exit avoids running the parent's destructors in the child, such as this Broker's, if exec
      // fails.
      _exit(127);
    }
    for (int i = 0; i < 500; i++) {
      if (listening(target.port) && listening(target.tls_port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Terminates and reaps the broker, then removes the temporary directory with its PKI and config.
  ~Broker() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// User plus system CPU of the whole process, every thread included, so library threads such as
// Paho's count too.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // Sorts a copy: {3,1,2} gives 2 and {4,1,3,2} gives (2+3)/2 = 2.5. run_row only calls it for
  // names that have at least one value.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounded nearest rank on a sorted copy. With 2000 samples, p 0.99 gives 0.99 × 1999 + 0.5 =
  // 1979.51, so index 1979; p 0.5 gives index 1000.
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Config {
  int runs = 5;
  uint32_t messages = 100000;
  uint32_t samples = 2000;
};

// The 64-byte payload used by every publish; main fills it with a to z repeating.
uint8_t g_payload[64];

// One measurement of one client; returns named figures.
using Figures = std::map<std::string, double>;

// Does 100 round trips that are not measured, then records each publish_qos1_wait in microseconds.
// A single failed sample drops the whole run as empty Figures, which run_row reports.
Figures latency(ClientKind kind, const BenchTarget& t, bool tls, const Config& cfg) {
  auto c = make_client(kind, 0);
  if (!c->connect(t, tls, 16384)) return {};
  for (int i = 0; i < 100; i++) c->publish_qos1_wait(g_payload, sizeof(g_payload));  // warm-up
  std::vector<double> us;
  us.reserve(cfg.samples);
  for (uint32_t i = 0; i < cfg.samples; i++) {
    auto a = Clock::now();
    if (!c->publish_qos1_wait(g_payload, sizeof(g_payload))) return {};
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  c->disconnect();
  return {{"p50 us", percentile(us, 0.5)}, {"p99 us", percentile(us, 0.99)}};
}

// Plain TCP only. The timing covers the whole batch, and for QoS 0 that includes the closing QoS 1
// round trip. Example: 100000 messages in 0.5 s gives 200000 msg/s. With 1.0 s of process CPU, it
// gives 10 cpu us/msg.
Figures throughput(ClientKind kind, const BenchTarget& t, int qos, const Config& cfg) {
  auto c = make_client(kind, 0);
  if (!c->connect(t, false, 16384)) return {};
  double cpu0 = cpu_seconds();
  auto a = Clock::now();
  bool ok = qos == 0 ? c->publish_qos0(cfg.messages, g_payload, sizeof(g_payload))
                     : c->publish_qos1_window(cfg.messages, 10, g_payload, sizeof(g_payload));
  double wall = std::chrono::duration<double>(Clock::now() - a).count();
  double cpu = cpu_seconds() - cpu0;
  c->disconnect();
  if (!ok) return {};
  return {{"cpu us/msg", cpu * 1e6 / cfg.messages}, {"msg/s", cfg.messages / wall}};
}

// Trims the heap, reads mallinfo2's in-use bytes, connects 8 handles and reads the bytes again;
// the growth divided by 8 is the per-handle figure. Indices start at 1 so each handle has its own
// client id. The handles are freed when cs goes out of scope.
Figures heap(ClientKind kind, const BenchTarget& t, bool tls, uint32_t frag) {
  const int n = 8;
  std::vector<std::unique_ptr<BenchClient>> cs;
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  for (int i = 0; i < n; i++) {
    cs.push_back(make_client(kind, i + 1));
    if (!cs.back()->connect(t, tls, frag)) return {};
  }
  size_t after = mallinfo2().uordblks;
  for (auto& c : cs) c->disconnect();
  return {{"bytes/handle", static_cast<double>(after - before) / n}};
}

struct Row {
  std::string name;
  std::function<Figures(ClientKind)> measure;
  std::vector<ClientKind> clients;
};

// Each run measures every client in the row's order, so the clients alternate run by run; each
// named figure is collected per client. A failed measurement adds nothing, so that median covers
// fewer runs. Ratios need Sdk listed first, because its medians are stored as they are printed and
// compared with the clients that follow.
void run_row(const Row& row, int runs) {
  std::map<ClientKind, std::map<std::string, std::vector<double>>> all;
  for (int r = 0; r < runs; r++)
    for (ClientKind k : row.clients) {
      Figures f = row.measure(k);
      if (f.empty()) std::fprintf(stderr, "  %s: %s failed in run %d\n", row.name.c_str(), client_name(k), r + 1);
      for (auto& kv : f) all[k][kv.first].push_back(kv.second);
    }
  std::fprintf(g_out, "\n%s (median of %d runs)\n", row.name.c_str(), runs);
  std::map<std::string, double> sdk;
  for (ClientKind k : row.clients) {
    std::fprintf(g_out, "  %-13s", client_name(k));
    for (auto& kv : all[k]) {
      double m = median(kv.second);
      if (k == ClientKind::Sdk) sdk[kv.first] = m;
      std::fprintf(g_out, "  %s %10.2f", kv.first.c_str(), m);
      // No ratio is printed when the SDK has no median under this name, when either value is not
      // positive, or on the SDK's own row.
      if (!sdk.count(kv.first) || sdk[kv.first] <= 0 || m <= 0 || k == ClientKind::Sdk)
        continue;
      if (k == ClientKind::SdkWithLog)
        std::fprintf(g_out, " (with log / without %.2f)", m / sdk[kv.first]);
      else
        std::fprintf(g_out, " (SDK/peer %.2f)", sdk[kv.first] / m);
    }
    std::fprintf(g_out, "\n");
    std::fflush(g_out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  // atoi gives 0 for non-numbers. Example: "bench_mqtt_throughput 3 50000" gives 3 runs of 50000
  // messages with the default 2000 latency samples.
  if (argc > 1) cfg.runs = std::atoi(argv[1]);
  if (argc > 2) cfg.messages = static_cast<uint32_t>(std::atoi(argv[2]));
  if (argc > 3) cfg.samples = static_cast<uint32_t>(std::atoi(argv[3]));
  mallopt(M_ARENA_MAX, 1);  // every thread in the main arena, so mallinfo2 sees it all
  // A write to a socket the peer has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  for (size_t i = 0; i < sizeof(g_payload); i++) g_payload[i] = static_cast<uint8_t>('a' + i % 26);

  Broker broker;
  if (!broker.start()) {
    std::fprintf(stderr, "broker did not start\n");
    return 1;
  }
  // Pins this process to CPU 1, away from the broker on CPU 0, only when at least two CPUs are
  // reported.
  if (std::thread::hardware_concurrency() >= 2) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof(set), &set);
  }
  bench_clients_global_init();
  // The port prints connection messages on standard output; the table goes
  // to a copy of it and standard output itself to /dev/null.
  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);

  const BenchTarget& t = broker.target;
  const std::vector<ClientKind> peers = {ClientKind::Sdk, ClientKind::Mosquitto, ClientKind::Paho};
  // Each row prints one table. Sdk leads every list so the ratios can be computed, and SdkWithLog
  // appears only in the plain-TCP latency row and the QoS 0 row.
  std::vector<Row> rows = {
      {"QoS 1 publish-to-PUBACK latency, one in flight, plain TCP",
       [&](ClientKind k) { return latency(k, t, false, cfg); },
       {ClientKind::Sdk, ClientKind::Mosquitto, ClientKind::Paho, ClientKind::SdkWithLog}},
      {"QoS 1 publish-to-PUBACK latency, one in flight, TLS",
       [&](ClientKind k) { return latency(k, t, true, cfg); }, peers},
      {std::to_string(cfg.messages) + " QoS 0 messages of 64 bytes", [&](ClientKind k) { return throughput(k, t, 0, cfg); },
       {ClientKind::Sdk, ClientKind::Mosquitto, ClientKind::Paho, ClientKind::SdkWithLog}},
      {std::to_string(cfg.messages) + " QoS 1 messages of 64 bytes (10 in flight)", [&](ClientKind k) { return throughput(k, t, 1, cfg); },
       {ClientKind::Sdk, ClientKind::Mosquitto, ClientKind::Paho}},
      {"Heap per connected TLS handle, max_tls_fragment 16384", [&](ClientKind k) { return heap(k, t, true, 16384); },
       peers},
      {"Heap per connected TLS handle, max_tls_fragment 4096", [&](ClientKind k) { return heap(k, t, true, 4096); },
       peers},
      {"Heap per connected plain-TCP handle", [&](ClientKind k) { return heap(k, t, false, 16384); },
       {ClientKind::Sdk, ClientKind::Mosquitto, ClientKind::Paho}},
  };
  std::fprintf(g_out, "mqtt_throughput: broker on CPU 0, clients on CPU 1, %d runs, %u messages, %u latency samples\n",
              cfg.runs, cfg.messages, cfg.samples);
  for (const Row& row : rows) run_row(row, cfg.runs);
  return 0;
}
