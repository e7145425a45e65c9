// Servers that misbehave byte by byte, over plain TCP and TLS: every answer
// is read as the framing rules say, a connection carries a second request
// only when the first answer ended exactly, ends of stream are reported at
// once, and no request outlives its deadline. Each case GETs /a, then /b on
// the same record; /b must always come back right.
#include <gtest/gtest.h>
#include <time.h>

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "downloader.h"
#include "https_test_server.h"
#include "mirova_http_request.h"
#include "posix_port.h"
#include "scripted_peer.h"

namespace {

using namespace https_test;

std::string answer(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_logs();
    https_set_ca_cert(norva_test::read_file(norva_test::test_pki().ca_crt).c_str());
  }
  void TearDown() override {
    https_set_ca_cert(nullptr);
    https_set_deadline(0);
  }
};

struct Result {
  int status;
  std::string text;  // the body, or the error text with its code
};

Result get(http_conn_t* c, const std::string& url) {
  char buf[HTTP_RBUF_SIZE * 2];
  int status = http_get(c, url.c_str(), buf, sizeof buf);
  return {status, status < 0 ? std::string(buf) : std::string(buf, c->body_len)};
}

std::string error(int code) { return "(" + std::to_string(code) + ")"; }

TEST_F(HostileServer, AnswersAreFramedByTheRulesAndOnlyCleanEndsAreReused) {
  const Script b = {request(), send(answer("b"))};
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string stale = answer("stale");
  // An answer of exactly one receive buffer, so the first read ends where
  // the answer does and the stale bytes wait in the TLS layer.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const std::string filler(HTTP_RBUF_SIZE - head.size() - 4 - 4, 'f');
  const std::string full_buffer = head + std::to_string(filler.size()) + "\r\n\r\n" + filler;
  enum Only { kBoth, kTls };
  struct Case {
    const char* what;
    Script first;  // the first connection; the next ones answer /b
    int status;    // of /a; -1: failed with `text` in its error
    std::string text;
    int connections;  // 1: /b reused the connection
    Only only = kBoth;
    long deadline_ms = 0;
  } cases[] = {
      {"two different lengths", {request(), send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 6\r\n\r\na")},
       -1, error(HTTPS_ERR_MALFORMED), 2},
      {"a length next to chunked coding",
       {request(), send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n")},
       -1, error(HTTPS_ERR_MALFORMED), 2},
      {"interim answers before the answer",
       {request(), send("HTTP/1.1 100 Continue\r\n\r\n"), pause(50),
        send("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + answer("a")), request(), send(answer("b"))},
       200, "a", 1},
      {"a field named like a status line", {request(), send(answer("a", "Http-Trace: 404\r\n")), request(), send(answer("b"))},
       200, "a", 1},
      {"the final CR LF of a chunked body late",
       {request(), send(chunked_head + "1\r\na\r\n0\r\n"), pause(300), send("\r\n"), request(), send(answer("b"))}, 200,
       "a", 1},
      {"a stale answer in the same write", {request(), send(answer("a") + stale)}, 200, "a", 2},
      {"a stale answer in a record of its own", {request(), cork(), send(answer("a")), send(stale), flush()}, 200, "a", 2},
      {"stale bytes after an answer that fills the receive buffer", {request(), send(full_buffer + stale)}, 200, filler, 2},
      {"an HTTP/1.0 answer without keep-alive",
       {request(), send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"), request(), send(answer("wrong"))}, 200, "a", 2},
      {"the close notification in the answer's segment",
       {request(), cork(), send(answer("a")), close_notify(), flush()}, 200, "a", 2, kTls},
      {"FIN mid-body", {request(), send(head + "10\r\n\r\nabc"), pause(300), fin()}, -1, error(HTTPS_ERR_TRUNCATED), 2},
      {"close notification mid-body, socket left open",
       {request(), send(head + "10\r\n\r\nabc"), pause(300), close_notify()}, -1, error(HTTPS_ERR_TRUNCATED), 2, kTls},
      {"reset mid-body", {request(), send(head + "10\r\n\r\nabc"), pause(300), reset()}, -1,
       error(MBEDTLS_ERR_NET_CONN_RESET), 2},
      {"a body trickled beyond the deadline", {request(), send(head + "40\r\n\r\n"), trickle(std::string(40, 't'), 100)},
       -1, error(HTTPS_ERR_DEADLINE), 2, kBoth, 800},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      if (c.only == kTls && !tls) continue;
      SCOPED_TRACE(std::string(c.what) + (tls ? ", TLS" : ", plain"));
      ScriptedPeer peer;
      ASSERT_TRUE(peer.start({c.first, b}, tls));
      http_conn_t conn;
      http_init(&conn, 1);
      conn.deadline_ms = c.deadline_ms;
      const auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = thread_cpu_seconds();
      Result a = get(&conn, peer.url("a"));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = thread_cpu_seconds() - cpu0;
      EXPECT_EQ(a.status, c.status) << a.text;
      if (c.status < 0) {
        EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
        EXPECT_EQ(conn.tls.ssl_fd.fd, -1);
      } else {
        EXPECT_EQ(a.text, c.text);
      }
      EXPECT_EQ(http_reusable(&conn), c.connections == 1 ? 1 : 0);
      // Ends are seen when they arrive: no read waits out its 5 s time-out,
      // and the waits do not spin.
      EXPECT_LT(secs, 3.0);
      EXPECT_LT(cpu, 0.3 + secs / 2);
      conn.deadline_ms = 0;
      Result second = get(&conn, peer.url("b"));
      EXPECT_EQ(second.status, 200) << second.text;
      EXPECT_EQ(second.text, "b");
      EXPECT_EQ(peer.connections(), c.connections);
      auto requests = peer.requests();
      EXPECT_EQ(requests.size(), 2u);
      if (requests.size() == 2) {
        EXPECT_EQ(requests[1].rfind("GET /b HTTP/1.1\r\n", 0), 0u) << requests[1];
      }
      http_close(&conn);
    }
  }
}

// Raw reads: every byte sent before the end comes first, then the end is
// reported at once, and again at once on every later read (a close
// notification leaves the socket open: waiting there would take the 5 s).
TEST_F(HostileServer, ReadsHandOverEveryByteThenReportTheEndAtOnce) {
  struct Case {
    const char* what;
    bool tls;
    Script script;
    std::vector<std::string> reads;  // bytes, or "<code>"
  } cases[] = {
      {"FIN", false, {request(), cork(), send("abc"), flush(), fin()}, {"abc", "<0>", "<0>"}},
      {"FIN without a close notification", true, {request(), send("abc"), fin()}, {"abc", "<0>", "<0>"}},
      {"close notification in the data's segment", true, {request(), cork(), send("abc"), close_notify(), flush()},
       {"abc", "<0>", "<0>"}},
      {"reset", false, {request(), send("abc"), pause(200), reset()},
       {"abc", "<" + std::to_string(MBEDTLS_ERR_NET_CONN_RESET) + ">"}},
      {"reset under TLS", true, {request(), send("abc"), pause(200), reset()},
       {"abc", "<" + std::to_string(MBEDTLS_ERR_NET_CONN_RESET) + ">"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start({c.script}, c.tls));
    http_conn_t conn;
    https_init(&conn, c.tls ? 1 : 0, 1);
    ASSERT_EQ(https_connect(&conn, "127.0.0.1", std::to_string(peer.port()).c_str()), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(https_write(&conn, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    for (size_t i = 0; i < c.reads.size(); i++) {
      char buf[64];
      const auto t0 = std::chrono::steady_clock::now();
      int n = https_read(&conn, buf, sizeof buf);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(n > 0 ? std::string(buf, n) : "<" + std::to_string(n) + ">", c.reads[i]) << "read " << i;
      if (i > 0) {
        EXPECT_LT(secs, 1.0) << "read " << i;
      }
    }
    https_close(&conn);
  }
}

// What the sync data says goes into the request line: a URL that could end
// it early is refused before anything is resolved or sent.
TEST_F(HostileServer, CraftedUrlsNeverReachTheNetwork) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.start({{request(), send(answer("a"))}}, true));
  const std::string base = peer.url("face.jpg");
  const std::string urls[] = {
      base + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /admin/reset HTTP/1.1\r\nContent-Length: 0\r\nX:",
      base + "\r\nX-Evil: 1",
      base + "\n",
      "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/face.jpg",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    http_conn_t conn;
    http_init(&conn, 1);
    char* buf = static_cast<char*>(malloc(300));
    EXPECT_EQ(http_get_grow(&conn, url.c_str(), buf, 300), -1);
    EXPECT_EQ(std::string(conn.body).rfind("socket error: HTTP - URL", 0), 0u) << conn.body;
    free(conn.body);
    http_close(&conn);
    download_chunk_t chunk{nullptr, -7};
    EXPECT_EQ(http_download(url.c_str(), &chunk), -1);
    EXPECT_EQ(chunk.memory, nullptr);
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(HostileServer, DownloadsStopAtTheProcessDeadline) {
  ScriptedPeer peer;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
  ASSERT_TRUE(peer.start({{request(), send(head), trickle(std::string(30, 't'), 100)}}, true));
  https_set_deadline(700);
  download_chunk_t chunk{nullptr, -7};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_download(peer.url("slow").c_str(), &chunk), -1);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.6);
  EXPECT_LT(secs, 2.5);
  EXPECT_EQ(chunk.memory, nullptr);

  // The default comes back with 0 and lets the same trickle finish.
  https_set_deadline(0);
  EXPECT_EQ(http_download(peer.url("slow").c_str(), &chunk), 0);
  ASSERT_NE(chunk.memory, nullptr);
  EXPECT_EQ(std::string(chunk.memory, chunk.size), std::string(30, 't'));
  free(chunk.memory);
}

// A name server that never answers: like the C library's own resolver, a
// look-up gives up after 10 s, or when the test ends.
std::mutex g_dns_mu;
std::condition_variable g_dns_cv;
bool g_dns_released = false;

int never_answers(const char*, const char*, const addrinfo*, addrinfo**) {
  std::unique_lock<std::mutex> lock(g_dns_mu);
  g_dns_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_dns_released; });
  return EAI_AGAIN;
}

TEST_F(HostileServer, ConnectsEndWithinTheDeadlineOrConnectTimeOutWhateverTheNameServerOrHandshakeDo) {
  ScriptedPeer trickler;
  // A handshake record that announces 16 KB, then a byte every 300 ms.
  ASSERT_TRUE(trickler.start({{send(std::string("\x16\x03\x03\x40\x00", 5)), trickle(std::string(40, '\0'), 300)}},
                             false));
  struct Case {
    const char* name;
    std::string url;
    bool silent_dns;
    long deadline_ms;  // 0: the default, far beyond the connect time-out
    long bound_ms;
  };
  const Case cases[] = {
      {"http, look-up never answered", "http://files.never-answers.example/a", true, 700, 700},
      {"https, look-up never answered", "https://files.never-answers.example/a", true, 700, 700},
      {"https, peer trickles the handshake", "https://127.0.0.1:" + std::to_string(trickler.port()) + "/a", false, 0,
       HTTPS_TIMEOUT_MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_dns_mu);  // look-ups of earlier cases may still wait
      g_dns_released = false;
    }
    if (c.silent_dns) core_sysdep_network_set_resolver(never_answers);
    https_set_deadline(c.deadline_ms);
    download_chunk_t chunk{nullptr, -7};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http_download(c.url.c_str(), &chunk), -1);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, c.bound_ms + 1500);
    EXPECT_EQ(chunk.memory, nullptr);
    core_sysdep_network_set_resolver(nullptr);
    std::lock_guard<std::mutex> lock(g_dns_mu);
    g_dns_released = true;
    g_dns_cv.notify_all();
  }
}

}  // namespace
