// A sync of many faces with pictures from the local content server through
// the latency-shaping proxy, timed from the service call to status 0, for
// several prefetch windows N; beside it curl fetching the same pictures
// (one process, --parallel --parallel-max N, kept-alive connections), curl
// fetching the description alone, and the physical limit
// max(bytes / cap, ceil(faces / N) x RTT) + 4 RTT.
//
//   bench_sync_wan [--faces 2000] [--size 51200] [--rtts 0,10,50]
//                  [--windows 1,4,8] [--cap-mbit 50] [--cap-rtt 50] [--no-curl]
//
// --cap-mbit 0 skips the capped run. Pictures and the description go through
// the proxy; the group file upload goes straight to the file endpoint. Lines
// of figures begin with "BENCH" (the upload client prints its own lines).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/gcm.h>

#include "norva_test/fault_proxy.h"
#include "sdk_local_cloud.h"

// Handed to posix_spawnp so curl inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int faces = 2000;
  int size = 50 * 1024;
  std::vector<int> rtts = {0, 10, 50};
  std::vector<int> windows = {1, 4, 8};
  int cap_mbit = 50;
  int cap_rtt = 50;
  bool curl = true;
};

// Faces added and picture bytes seen during one sync, compared in sync_once with the expected
// totals.
std::atomic<long> g_added{0}, g_bytes{0};

int count_add(kivu_person_t* p, void*) {
  ++g_added;
  g_bytes += p->pic_size;
  return 0;
}
int ok_delete(const char*, void*) { return 0; }
int ok_delete_all(void*) { return 0; }

// who is RUSAGE_SELF for this process with every thread, or RUSAGE_CHILDREN for children that have
// been waited for, such as curl.
double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// "0,10,50" gives {0,10,50}. atoi yields 0 for a non-numeric item, a trailing comma ends the list,
// and empty text gives an empty list.
std::vector<int> int_list(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p;) {
    out.push_back(std::atoi(p));
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  return out;
}

// Every option except --no-curl takes the next argument as its value. A missing value or an
// unknown option fails, as do a face count or size of 0 or less, or an empty window list.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--no-curl") {
      o->curl = false;
      continue;
    }
    if (!v) return false;
    ++i;
    if (a == "--faces") o->faces = std::atoi(v);
    else if (a == "--size") o->size = std::atoi(v);
    else if (a == "--rtts") o->rtts = int_list(v);
    else if (a == "--windows") o->windows = int_list(v);
    else if (a == "--cap-mbit") o->cap_mbit = std::atoi(v);
    else if (a == "--cap-rtt") o->cap_rtt = std::atoi(v);
    else return false;
  }
  return o->faces > 0 && o->size > 0 && !o->windows.empty();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Bytes per CPU second that mbedTLS's AES-256-GCM decrypts on this machine:
// the bulk cipher the content server and the downloader agree on. CPU time,
// not wall time, so that other load on the machine does not count.
double gcm_rate() {
  // Decrypts 8 MiB four times, 32 MiB in all, and divides by this thread's CPU time; the tag is
  // produced but not checked. Example: 32 MiB in 0.1 s is about 335 MB/s.
  std::vector<unsigned char> in(8 << 20, 0x5a), out(in.size());
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key, 256);
  double c0 = thread_cpu_seconds();
  int rounds = 4;
  for (int r = 0; r < rounds; ++r) {
    mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_DECRYPT, in.size(), iv, sizeof iv, nullptr, 0, in.data(),
                              out.data(), sizeof tag, tag);
  }
  double s = thread_cpu_seconds() - c0;
  mbedtls_gcm_free(&g);
  return rounds * static_cast<double>(in.size()) / s;
}

struct Run {
  // wall stays -1 when no time was produced; num then prints "-".
  double wall = -1, cpu = 0;
  bool ok = false;
};

// One sync of the description at url with a window of n; wall time from the
// service call to status 0 and the CPU of this process (all its threads).
Run sync_once(const std::string& url, int faces, long bytes) {
  // Resets the counters, calls the SyncFacePictures service and requires exactly the reply
  // {"SyncPicStatus": 0}. It then polls get_deploy_status every 2 ms, for up to two hours, until
  // it reads 0. ok needs every face added and the summed pic_size equal to faces × size.
  g_added = 0;
  g_bytes = 0;
  Run r;
  double c0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto reply = sdk_test::call_service("SyncFacePictures", "{\"FacePicURL\": \"" + url + "\"}");
  if (reply.text != "{\"SyncPicStatus\": 0}") return r;
  if (!norva_test::wait_until([] { return get_deploy_status() == 0; }, std::chrono::hours(2),
                              std::chrono::milliseconds(2))) {
    return r;
  }
  r.wall = since(t0);
  r.cpu = cpu_seconds(RUSAGE_SELF) - c0;
  r.ok = g_added == faces && g_bytes == bytes;
  return r;
}

// curl fetching every URL listed in config_path, n at a time, in one process.
Run curl_once(const std::string& config_path, int n) {
  // Spawns one curl that reads url and output pairs from the config file and keeps up to n
  // HTTP/1.1 transfers running, verifying against the test CA. Its CPU is only counted in
  // RUSAGE_CHILDREN after waitpid.
  std::string max = std::to_string(n);
  std::string ca = norva_test::test_pki().ca_crt;
  std::vector<const char*> argv = {"curl", "--silent", "--show-error", "--fail", "--http1.1", "--cacert",
                                   ca.c_str(), "--parallel", "--parallel-immediate", "--parallel-max",
                                   max.c_str(), "--config", config_path.c_str(), nullptr};
  Run r;
  double c0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  pid_t pid = 0;
  // If the spawn fails, the Run comes back with wall -1 and ok false.
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.wall = since(t0);
  r.cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Jiffies of the whole machine, from /proc/stat.
struct CpuTimes {
  double idle = 0, total = 0;
  // Share of jiffies spent idle between two samples, for example 300 idle of 400 total is 0.75; 0
  // when the total did not grow.
  double idle_since(const CpuTimes& before) const {
    return total > before.total ? (idle - before.idle) / (total - before.total) : 0;
  }
};

CpuTimes machine_cpu() {
  CpuTimes t;
  std::string stat = norva_test::read_file("/proc/stat");
  double v[8] = {0};
  // Parses the first eight fields of the aggregate "cpu" line (user, nice, system, idle, iowait,
  // irq, softirq, steal); if they do not all parse, both sums stay 0.
  if (std::sscanf(stat.c_str(), "cpu %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7]) == 8) {
    t.idle = v[3] + v[4];  // idle and iowait
    for (double x : v) t.total += x;
  }
  return t;
}

std::string num(double x) {
  char b[32];
  // A negative value, such as a Run's default wall of -1, prints as "-".
  std::snprintf(b, sizeof b, x >= 0 ? "%.2f" : "-", x);
  return b;
}

// "-" unless both values are positive, so failed runs and a missing N = 1 time show no ratio.
std::string ratio(double a, double b) { return a > 0 && b > 0 ? num(a / b) : "-"; }

struct Scenario {
  int rtt_ms;
  int cap_mbit;  // 0 = none
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, &opt)) {
    std::fprintf(stderr,
                 "usage: bench_sync_wan [--faces N] [--size BYTES] [--rtts MS,..] [--windows N,..] "
                 "[--cap-mbit M] [--cap-rtt MS] [--no-curl]\n");
    return 2;
  }
  sdk_test::LocalCloud cloud;
  if (!cloud.start()) {
    std::printf("local cloud did not start\n");
    return 1;
  }
  norva_test::FaultProxy proxy;
  if (!proxy.start(cloud.content_port())) {
    std::printf("proxy did not start\n");
    return 1;
  }
  // Pictures and the description are fetched through the proxy's port, so they see its delay and
  // rate settings.
  const std::string base = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/";

  std::string adds, curl_config;
  std::string pic(static_cast<size_t>(opt.size), '\0');
  for (int i = 0; i < opt.faces; ++i) {
    // Each picture's bytes depend on the face index i as well as the offset k.
    for (size_t k = 0; k < pic.size(); ++k) pic[k] = static_cast<char>(k * 13 + i);
    std::string name = "wan" + std::to_string(i) + ".jpg";
    cloud.put(name, pic);
    adds += std::string(i ? "," : "") + "{\"faceId\":\"w" + std::to_string(i) + "\",\"faceMd5\":\"m" +
            std::to_string(i) + "\",\"faceUrl\":\"" + base + name + "\"}";
    // curl gets the same picture URLs through the proxy, each written to /dev/null.
    curl_config += "url = \"" + base + name + "\"\noutput = \"/dev/null\"\n";
  }
  cloud.put("wan.json", "{\"groupId\":\"wan\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}");
  const std::string pictures_config = cloud.data_path() + "/../curl_pictures.cfg";
  const std::string desc_config = cloud.data_path() + "/../curl_desc.cfg";
  norva_test::write_file(pictures_config, curl_config);
  norva_test::write_file(desc_config, "url = \"" + base + "wan.json\"\noutput = \"/dev/null\"\n");

  register_add_person(count_add, nullptr);
  register_delete_person(ok_delete, nullptr);
  register_delete_all(ok_delete_all, nullptr);
  kivu_mv_config_t cfg = cloud.config();
  cfg.cfg_log.lvl = 3;  // errors only
  cfg.mqtt_handle = &cfg;
  cfg.dm_handle = &cfg;
  if (kivu_mv_init(&cfg) != 1) {
    std::printf("kivu_mv_init failed\n");
    return 1;
  }

  // Expected total picture bytes, for example 2000 × 51200 = 102 400 000 (102.4 MB); used by the
  // completeness check and by the limit.
  const long bytes = static_cast<long>(opt.faces) * opt.size;
  const double gcm = gcm_rate();
  std::printf("BENCH sync_wan: %d faces x %d B = %.1f MB of pictures through the proxy; mbedTLS AES-256-GCM here %.0f MB/s "
              "a core (those bytes cost about %.2f s of one core to decrypt)\n",
              opt.faces, opt.size, bytes / 1e6, gcm / 1e6, bytes / gcm);
  std::printf("BENCH %6s %6s %3s | %7s %7s %7s %7s | %7s %7s %7s %7s | %6s %6s %5s\n", "rtt_ms", "cap", "N", "ours_s",
              "curl_s", "desc_s", "limit_s", "vs_N1", "/curl", "/c+desc", "lim/us", "cpu_us", "cpu_c", "idle");

  std::vector<Scenario> scenarios;
  // One uncapped scenario for each RTT, plus one capped scenario at cap_rtt when cap_mbit is above
  // 0.
  for (int rtt : opt.rtts) scenarios.push_back({rtt, 0});
  if (opt.cap_mbit > 0) scenarios.push_back({opt.cap_rtt, opt.cap_mbit});
  bool all_ok = true;
  for (const Scenario& sc : scenarios) {
    proxy.ok("clear");
    // The RTT is split across the two directions: 50 ms gives 25 up and 25 down, and 15 ms gives 7
    // up and 8 down.
    proxy.ok("delay up " + std::to_string(sc.rtt_ms / 2));
    proxy.ok("delay down " + std::to_string(sc.rtt_ms - sc.rtt_ms / 2));
    // Example: 50 Mbit/s is 6 250 000 bytes per second.
    const double cap = sc.cap_mbit * 1e6 / 8;  // bytes per second
    if (sc.cap_mbit > 0) proxy.ok("rate both " + std::to_string(static_cast<long>(cap)));
    Run desc;
    // The description-only fetch runs once per scenario and is shared by every window.
    if (opt.curl) desc = curl_once(desc_config, 1);
    double n1 = -1;
    for (int n : opt.windows) {
      cfg.picture_prefetch = n;
      ::unlink((cloud.data_path() + "/s_wan").c_str());
      CpuTimes m0 = machine_cpu();
      Run ours = sync_once(base + "wan.json", opt.faces, bytes);
      double idle = machine_cpu().idle_since(m0);
      // n1 is only set when the window list contains 1; otherwise vs_N1 prints "-".
      if (n == 1) n1 = ours.wall;
      Run curl;
      if (opt.curl) curl = curl_once(pictures_config, n);
      const double rtt = sc.rtt_ms / 1000.0;
      // Example with 2000 faces, N 8 and RTT 50 ms: 250 × 0.05 s = 12.5 s. The 50 Mbit cap makes
      // 102.4 MB take 16.38 s, which is larger and wins. Adding 4 RTT (0.2 s) gives 16.58 s.
      double limit = std::ceil(static_cast<double>(opt.faces) / n) * rtt;
      if (cap > 0) limit = std::max(limit, bytes / cap);
      limit += 4 * rtt;
      char cap_text[16] = "-";
      if (sc.cap_mbit > 0) std::snprintf(cap_text, sizeof cap_text, "%dMbit", sc.cap_mbit);
      std::printf("BENCH %6d %6s %3d | %7s %7s %7s %7.2f | %7s %7s %7s %7s | %6.2f %6s %4.0f%%%s%s\n", sc.rtt_ms,
                  cap_text, n, num(ours.wall).c_str(), num(curl.wall).c_str(), num(desc.wall).c_str(), limit,
                  ratio(n1, ours.wall).c_str(), ratio(ours.wall, curl.wall).c_str(),
                  ratio(ours.wall, curl.wall + desc.wall).c_str(), ratio(limit, ours.wall).c_str(), ours.cpu,
                  num(curl.wall > 0 ? curl.cpu : -1).c_str(), 100 * idle, ours.ok ? "" : "  SYNC INCOMPLETE",
                  !opt.curl || (curl.ok && desc.ok) ? "" : "  CURL FAILED");
      std::fflush(stdout);
      // The exit code is 1 if any sync was incomplete or, when curl runs, any curl fetch failed.
      all_ok = all_ok && ours.ok && (!opt.curl || (curl.ok && desc.ok));
    }
  }
  std::printf(
      "BENCH ours_s: service call to status 0 (description, pictures, callbacks, group file upload); curl_s: the\n"
      "BENCH pictures by curl --parallel --parallel-max N; desc_s: the description alone by curl (a new connection);\n"
      "BENCH limit_s: max(bytes / cap, ceil(faces / N) x RTT) + 4 RTT. vs_N1: time of N = 1 (one picture at a time,\n"
      "BENCH a new connection each) / this time; /curl, /c+desc: ours over curl_s, over curl_s + desc_s (below 1:\n"
      "BENCH faster); lim/us: 1 = at the limit. cpu_us: CPU s of this program (every thread); cpu_c: of curl;\n"
      "BENCH idle: share of the machine's CPU left idle during our run (servers, proxy, other load included).\n");
  kivu_mv_deinit();
  return all_ok ? 0 : 1;
}
