// Upload throughput and client CPU of the HTTP/2 upload against the local file
// endpoint, next to curl --http2 posting the same bytes to the same server.
//
//   bench_h2_upload [rounds=10] [MiB=20]
//
// Each round uploads the buffer once through norvasdk_http2_upload and once
// with curl (open, send and close requests, as three curl runs), alternating.
// Client CPU is this process's CPU for the SDK and the curl children's CPU for
// curl. The python endpoint's own CPU is measured too: when it is busy for
// most of the wall time it caps both clients, and CPU per MB decides.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/gcm.h>

#include "core_sha256.h"
#include "kivu_mv_types.h"
#include "norvasdk_http2.h"

extern char** environ;

namespace {

const char* kPk = "benchpk";
const char* kDn = "benchdev";
const char* kDs = "bench-secret";

// Monotonic wall-clock seconds; only differences between two readings are used.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system CPU seconds for RUSAGE_SELF or RUSAGE_CHILDREN; the children figure grows only
// once a child has been reaped by waitpid, which run() does before returning.
double rusage_s(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, from /proc.
double proc_cpu_s(pid_t pid) {
  // A missing process gives an empty string, so rfind fails and the function returns 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')'.
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  // Skipping ") " leaves field 3 (state) first, which is why the counter starts at 3; fields 14
  // and 15 are utime and stime in clock ticks.
  std::istringstream ss(stat.substr(p + 2));
  std::string f;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && ss >> f; i++) {
    if (i == 14) ut = std::stod(f);
    if (i == 15) st = std::stod(f);
  }
  // Ticks to seconds: with 100 ticks per second, 250 + 50 ticks give 3.0 s.
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv with stdout and stderr to /dev/null; returns the exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the value of the first header line whose name matches case-insensitively and is followed
// directly by ':', trimmed of leading spaces and trailing CR, LF and spaces; "X-File-Store-Id:
// 42\r" gives "42", and an absent header gives "".
std::string header(const std::string& headers, const std::string& name) {
  std::istringstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      return v;
    }
  }
  return "";
}

// Owns the python file endpoint; pid stays -1 until a spawn succeeds, and port is what the
// endpoint reports once it is listening.
struct Server {
  pid_t pid = -1;
  int port = 0;
  bool start(const std::string& src, const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Port 0 lets the endpoint pick a free port, which it announces on stdout as "ready port=N".
    std::vector<std::string> args = {"/usr/bin/python3", src + "/devcloud/h2_file_endpoint.py",
                                     "--cert", dir + "/pki/server.crt", "--key", dir + "/pki/server.key",
                                     "--registry", dir + "/registry.json", "--store", dir + "/store", "--port", "0"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // posix_spawn does not search PATH, hence the absolute interpreter path.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that fgets reaches EOF if the endpoint exits before
    // printing the ready line; port then stays 0 and start returns false.
    close(fds[1]);
    if (rc != 0) return false;
    FILE* out = fdopen(fds[0], "r");
    char line[512];
    while (fgets(line, sizeof(line), out) != nullptr) {
      const char* p = strstr(line, "ready port=");
      if (p != nullptr) {
        port = atoi(p + strlen("ready port="));
        break;
      }
    }
    // Keep draining its output so it never blocks on a full pipe.
    if (fork() == 0) {
      while (fgets(line, sizeof(line), out) != nullptr) {
      }
      _exit(0);
    }
    fclose(out);
    return port > 0;
  }
  // SIGTERM then waitpid, so the endpoint is gone before the temporary directory is removed at the
  // end of main.
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// CPU of the SDK's TLS record encryption alone (the cipher suite the local
// endpoint picks with it, AES-256-GCM, in 16 KiB records), per 100 MB.
double gcm_cpu_per_100mb(const std::string& data) {
  // The key is 1 followed by 31 zero bytes and the IV stays zero; only the CPU time is of
  // interest, the ciphertext is discarded.
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  unsigned char key[32] = {1};
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
  std::vector<unsigned char> out(16384);
  unsigned char iv[12] = {0}, tag[16];
  double c0 = rusage_s(RUSAGE_SELF);
  // A whole 20 MiB buffer makes 1280 full 16 KiB records; a final short record takes the
  // remainder.
  for (size_t off = 0; off < data.size(); off += 16384) {
    size_t n = std::min<size_t>(16384, data.size() - off);
    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, n, iv, sizeof(iv), nullptr, 0,
                              reinterpret_cast<const unsigned char*>(data.data()) + off, out.data(), sizeof(tag), tag);
  }
  double cpu = rusage_s(RUSAGE_SELF) - c0;
  mbedtls_gcm_free(&gcm);
  // Seconds per 100 MB: 0.1 s over 20 MiB (20.97 MB) gives 0.1 / 20.97 * 100 ≈ 0.477 s.
  return cpu / (static_cast<double>(data.size()) / 1e6) * 100;
}

// Sums over all rounds; bytes grows by the full size every round, failed or not.
struct Totals {
  double bytes = 0, wall = 0, cpu = 0, server_cpu = 0;
  int failures = 0;
};

void report(const char* name, const Totals& t) {
  double mb = t.bytes / 1e6;
  // The ceiling is bytes over server CPU, the rate the endpoint could reach if it were never idle;
  // busy is server CPU as a share of wall time.
  printf("%-5s %8.1f MB  %7.2f s  %7.1f MB/s  client CPU %6.3f s = %6.3f s/100MB  server CPU %6.2f s (%3.0f%% busy, ceiling %6.1f MB/s)%s\n",
         name, mb, t.wall, mb / t.wall, t.cpu, t.cpu / mb * 100, t.server_cpu, 100 * t.server_cpu / t.wall,
         mb / t.server_cpu, t.failures ? "  FAILURES" : "");
}

}  // namespace

int main(int argc, char** argv) {
  // MiB is shifted into bytes, so 20 gives 20 << 20 = 20971520 bytes.
  int rounds = argc > 1 ? atoi(argv[1]) : 10;
  size_t size = (argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 20) << 20;
  std::string src = NORVA_SOURCE_DIR;
  char tmpl[] = "/tmp/bench_h2_upload.XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place and returns tmpl.
  std::string dir = mkdtemp(tmpl);
  if (run({"bash", src + "/devcloud/pki/make_pki.sh", dir + "/pki"}) != 0) {
    fprintf(stderr, "cannot make the test PKI\n");
    return 1;
  }
  // The registry holds the one device the SDK and curl both authenticate as.
  std::ofstream(dir + "/registry.json") << "{\"devices\": [{\"product_key\": \"" << kPk << "\", \"device_name\": \""
                                        << kDn << "\", \"device_secret\": \"" << kDs << "\"}]}";
  Server server;
  if (!server.start(src, dir)) {
    fprintf(stderr, "cannot start the file endpoint\n");
    return 1;
  }

  std::string data(size, '\0');
  // A deterministic byte pattern; it is also written to body.bin so that curl posts the same
  // bytes, and both uploads are checked against data.
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string data_file = dir + "/body.bin";
  std::ofstream(data_file, std::ios::binary) << data;
  std::string ca = slurp(dir + "/pki/ca.crt");

  kivu_mv_config_t cfg;
  // Zeroing leaves every field not set below at zero.
  memset(&cfg, 0, sizeof(cfg));
  cfg.product_key = kPk;
  cfg.device_name = kDn;
  cfg.device_secret = kDs;
  cfg.http2_url = "files.invalid";
  cfg.http2_host = "127.0.0.1";
  // The connection goes to loopback on the port the endpoint announced.
  cfg.http2_port = static_cast<uint16_t>(server.port);
  cfg.ca_cert = ca.c_str();

  // The signed text is "clientId" + product key + "." + device name, then "deviceName" + device
  // name, then "productKey" + product key, keyed with the device secret.
  std::string text = std::string("clientId") + kPk + "." + kDn + "deviceName" + kDn + "productKey" + kPk;
  uint8_t digest[32];
  core_hmac_sha256(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                   reinterpret_cast<const uint8_t*>(kDs), static_cast<uint32_t>(strlen(kDs)), digest);
  char sign[65] = {0};
  // Each snprintf writes two uppercase hex digits and a NUL that the next one overwrites, giving
  // 64 characters plus the terminator.
  for (int i = 0; i < 32; i++) snprintf(sign + 2 * i, 3, "%02X", digest[i]);
  std::string base = "https://127.0.0.1:" + std::to_string(server.port) + "/stream/";
  std::string suffix = "/c/iot/sys/thing/file/upload";
  std::string hdr = dir + "/headers.txt";

  // The SDK's frame trace and log lines go to /dev/null, as they would to a
  // log device; writing them is part of its cost.
  fflush(stdout);
  // The real stdout and stderr are saved so that they can be restored after each SDK run and for
  // the final report.
  int saved_out = dup(1), saved_err = dup(2);
  int devnull = open("/dev/null", O_WRONLY);

  Totals sdk, curl;
  for (int r = 0; r < rounds; r++) {
    // Only the SDK call runs with stdout and stderr on /dev/null; curl's output is discarded by
    // run() itself.
    dup2(devnull, 1);
    dup2(devnull, 2);
    http2_upload_req_t req{};
    req.data = reinterpret_cast<const uint8_t*>(data.data());
    req.size = static_cast<uint32_t>(size);
    req.file_name = "bench.bin";
    // The SDK runs in this process, so its cost is RUSAGE_SELF; the endpoint's CPU is read from
    // /proc around the same interval.
    double w0 = now_s(), c0 = rusage_s(RUSAGE_SELF), s0 = proc_cpu_s(server.pid);
    int rc = norvasdk_http2_upload(&cfg, &req);
    sdk.wall += now_s() - w0;
    sdk.cpu += rusage_s(RUSAGE_SELF) - c0;
    sdk.server_cpu += proc_cpu_s(server.pid) - s0;
    // Buffered SDK output is flushed while the descriptors still point to /dev/null, so none of it
    // reaches the terminal later.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    // An upload counts only if it returned 0, named a store id, and the stored file equals the
    // buffer byte for byte.
    bool ok = rc == 0 && req.store_id != nullptr && slurp(dir + "/store/" + req.store_id) == data;
    sdk.failures += ok ? 0 : 1;
    sdk.bytes += static_cast<double>(size);
    // The caller frees store_id.
    free(req.store_id);

    w0 = now_s();
    // curl runs in reaped children, so its cost is the growth of RUSAGE_CHILDREN; the wall time
    // includes starting three curl processes.
    c0 = rusage_s(RUSAGE_CHILDREN);
    s0 = proc_cpu_s(server.pid);
    std::vector<std::string> common = {"curl", "-s", "--http2", "--cacert", dir + "/pki/ca.crt", "-X", "POST",
                                       "-D", hdr, "-o", "/dev/null"};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> a = common;
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
    // The open request carries the device authentication headers; its response headers supply the
    // stream id and upload id that send and close must echo.
    bool cok = run(with({base + "open" + suffix, "-H", "x-auth-name: devicename", "-H",
                         std::string("x-auth-param-client-id: ") + kPk + "." + kDn, "-H",
                         "x-auth-param-signmethod: hmacsha256", "-H", std::string("x-auth-param-product-key: ") + kPk,
                         "-H", std::string("x-auth-param-device-name: ") + kDn, "-H",
                         std::string("x-auth-param-sign: ") + sign, "-H", "x-file-name: bench.bin", "-H",
                         "x-file-overwrite: 1", "-H", "content-length: 0"})) == 0;
    std::string h = slurp(hdr);
    std::string ds = header(h, "x-data-stream-id"), up = header(h, "x-file-upload-id");
    // An empty "content-type:" makes curl drop that header; because of the && chain, send and
    // close are skipped once a step fails.
    cok = cok && run(with({base + "send" + suffix, "-H", "x-data-stream-id: " + ds, "-H", "x-file-upload-id: " + up,
                           "-H", "content-type:", "--data-binary", "@" + data_file})) == 0;
    cok = cok && run(with({base + "close" + suffix, "-H", "x-data-stream-id: " + ds, "-H",
                           "x-file-upload-id: " + up, "-H", "content-length: 0"})) == 0;
    curl.wall += now_s() - w0;
    curl.cpu += rusage_s(RUSAGE_CHILDREN) - c0;
    curl.server_cpu += proc_cpu_s(server.pid) - s0;
    // The close response names the stored file, checked against the buffer like the SDK's.
    std::string id = header(slurp(hdr), "x-file-store-id");
    cok = cok && !id.empty() && slurp(dir + "/store/" + id) == data;
    curl.failures += cok ? 0 : 1;
    curl.bytes += static_cast<double>(size);
  }
  close(devnull);
  close(saved_out);
  close(saved_err);

  printf("HTTP/2 upload of %zu MiB x %d rounds to the local file endpoint (loopback, TLS 1.2)\n", size >> 20, rounds);
  report("sdk", sdk);
  report("curl", curl);
  double sdk_mb = sdk.bytes / 1e6, curl_mb = curl.bytes / 1e6;
  // Ratios are SDK over curl: 0.5 in the MB/s column means half curl's throughput, 0.5 in the CPU
  // column means half curl's CPU per MB.
  printf("ratio sdk/curl: MB/s %.2f, CPU per MB %.2f (below 1 means the SDK needs less)\n",
         (sdk_mb / sdk.wall) / (curl_mb / curl.wall), (sdk.cpu / sdk_mb) / (curl.cpu / curl_mb));
  double gcm = 0;
  // The mean of three measurements, each taken over the whole buffer.
  for (int i = 0; i < 3; i++) gcm += gcm_cpu_per_100mb(data) / 3;
  printf("of which the TLS library's AES-256-GCM alone: %.3f s/100MB\n", gcm);
  // Above 80% busy for either client, the endpoint rather than the client limits throughput.
  if (sdk.server_cpu / sdk.wall > 0.8 || curl.server_cpu / curl.wall > 0.8)
    printf("the python endpoint is the bottleneck (busy most of the time): compare CPU per MB\n");
  run({"rm", "-rf", dir});
  // The exit status is nonzero if any round of either client failed.
  return sdk.failures + curl.failures == 0 ? 0 : 1;
}
