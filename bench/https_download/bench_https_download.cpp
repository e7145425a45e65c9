// Downloads the same file from the local content server over TLS with
// http_download and with libcurl (one easy handle, so one new TLS connection,
// per download), alternating, and prints throughput and client CPU per 100 MB
// for both, with the server's CPU share to show whether it is the limit.
//
//   bench_https_download [runs=20] [size_mb=5]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <mbedtls/sha256.h>

#include "downloader.h"
#include "mirova_https.h"
#include "mirova_log.h"
#include "norva_test/support.h"

namespace {

struct Totals {
  double wall = 0, cpu = 0, server_cpu = 0, bytes = 0;
  int failures = 0;
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc/<pid>/stat.
double process_cpu_seconds(int pid) {
  std::string stat = norva_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  unsigned long ut = 0, st = 0;
  // Fields after the command: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime.
  std::sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string digest(const char* data, size_t n) {
  unsigned char d[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(data), n, d, 0);
  return std::string(reinterpret_cast<char*>(d), 32);
}

size_t curl_append(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Times one download (fetch returns the body, release frees it afterwards);
// the digest check stays outside the timing.
template <class F>
void measure(Totals* t, int server_pid, const std::string& want, F&& fetch) {
  double s0 = process_cpu_seconds(server_pid);
  double c0 = cpu_seconds();
  auto w0 = std::chrono::steady_clock::now();
  auto body = fetch();
  t->wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  t->cpu += cpu_seconds() - c0;
  t->server_cpu += process_cpu_seconds(server_pid) - s0;
  if (body.size() > 0 && digest(body.data(), body.size()) == want) {
    t->bytes += static_cast<double>(body.size());
  } else {
    t->failures++;
  }
}

void print(const char* name, const Totals& t) {
  double mb = t.bytes / 1e6;
  std::printf("  %-14s %8.1f MB/s   client CPU %6.3f s/100MB   server CPU %5.1f %% of wall   failures %d\n",
              name, mb / t.wall, t.cpu / mb * 100, 100 * t.server_cpu / t.wall, t.failures);
}

// A body handed back without a copy (malloc block or string), freed by us.
class Owned {
 public:
  Owned() = default;
  Owned(char* p, size_t n) : p_(p), n_(n) {}
  Owned(Owned&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { free(p_); }
  const char* data() const { return p_; }
  size_t size() const { return p_ ? n_ : 0; }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
};

Owned fetch_ours(const std::string& url) {
  download_chunk_t chunk{nullptr, 0};
  if (http_download(url.c_str(), &chunk) != 0) return Owned();
  return Owned(chunk.memory, static_cast<size_t>(chunk.size));
}

std::string fetch_curl(const std::string& url, const std::string& ca_file) {
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) body.clear();
  return body;
}

// Starts a content server over root (TLS when cert is given); its base URL.
std::string start_server(norva_test::Process* p, const std::string& root, const std::string& cert,
                         const std::string& key) {
  std::vector<std::string> argv = {norva_test::python(),
                                   norva_test::source_dir() + "/devcloud/content_server.py",
                                   "--root", root};
  if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  if (!p->start(argv) || !p->wait_for_output("content_server ready port=")) return "";
  std::string out = p->output();
  return std::string(cert.empty() ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(std::atoi(out.c_str() + out.find("port=") + 5));
}

// Alternating rounds of both clients against one server; prints the figures.
void compare(const char* title, const std::string& url, const std::string& ca_file, int runs,
             int server_pid, const std::string& want, Totals* ours, Totals* curl) {
  fetch_ours(url);  // warm-up each (page cache, first handshake), not counted
  fetch_curl(url, ca_file);
  for (int i = 0; i < runs; i++) {
    // Alternate which goes first so neither always meets a warmer server.
    auto a = [&] { measure(ours, server_pid, want, [&] { return fetch_ours(url); }); };
    auto b = [&] { measure(curl, server_pid, want, [&] { return fetch_curl(url, ca_file); }); };
    if (i % 2 == 0) {
      a();
      b();
    } else {
      b();
      a();
    }
  }
  std::printf("%s\n", title);
  print("http_download", *ours);
  print("libcurl", *curl);
  double mb_a = ours->bytes / 1e6, mb_b = curl->bytes / 1e6;
  std::printf("  ratio http_download/libcurl: throughput %.2f, CPU per MB %.2f\n",
              (mb_a / ours->wall) / (mb_b / curl->wall), (ours->cpu / mb_a) / (curl->cpu / mb_b));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const size_t size = (argc > 2 ? std::atoi(argv[2]) : 5) * size_t{1} << 20;
  log_set_level(LOG_LEVEL_WARN);

  const norva_test::Pki& pki = norva_test::test_pki();
  norva_test::TempDir dir;
  std::string data(size, '\0');
  unsigned x = 12345;
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const std::string want = digest(data.data(), data.size());
  if (!norva_test::write_file(dir.file("file"), data)) return 1;

  norva_test::Process tls_server, plain_server;
  const std::string tls = start_server(&tls_server, dir.path(), pki.server_crt, pki.server_key);
  const std::string plain = start_server(&plain_server, dir.path(), "", "");
  if (tls.empty() || plain.empty()) {
    std::fprintf(stderr, "content server did not start\n");
    return 1;
  }
  https_set_ca_cert(norva_test::read_file(pki.ca_crt).c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::printf("%d downloads of %zu bytes per client and scheme, alternating; a new connection "
              "each; digests checked outside the timing\n", runs, size);
  Totals a, b, c, d;
  compare("HTTPS (the figures that count)", tls + "/file", pki.ca_crt, runs, tls_server.pid(), want,
          &a, &b);
  compare("plain HTTP (same code without the TLS record layer)", plain + "/file", pki.ca_crt, runs,
          plain_server.pid(), want, &c, &d);
  curl_global_cleanup();
  return a.failures || b.failures || c.failures || d.failures ? 1 : 0;
}
