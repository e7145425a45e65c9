// The upload requests against a standard HTTP/2 server that knows nothing of
// the platform (Debian's nghttpd, echoing what is posted): it must accept
// the connection (ALPN "h2") and every request (":authority"), and an
// interim 100 answer before the final one must not end a request.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h2_conn_internal.h"
#include "norva_test/support.h"
#include "posix_port.h"
#include "vexa_http2_api.h"
#include "vexa_state.h"

namespace {

// Runs nghttpd with the test server key and certificate and keeps its verbose output, which
// received() later parses to see what the server got.
class Nghttpd {
 public:
  bool start() {
    const auto& pki = norva_test::test_pki();
    port_ = norva_test::free_tcp_port();
    // start() succeeds only once the process runs and the port accepts TCP connections; "-v" makes
    // the server log each received header, and "--echo-upload" makes it send posted bodies back.
    return proc_.start({"nghttpd", "-a", "127.0.0.1", "--echo-upload", "-v", std::to_string(port_), pki.server_key,
                        pki.server_crt}) &&
           norva_test::wait_tcp_listening(port_);
  }
  int port() const { return port_; }
  std::string output() const { return proc_.output(); }

  // The header lines the server received on a stream, in order ("name: value").
  std::vector<std::string> received(int stream_id) const {
    std::vector<std::string> out;
    std::istringstream in(proc_.output());
    // The tag ends in ") ", so asking for stream 1 does not also collect lines of stream 11; a
    // line "... recv (stream_id=1) :method: POST" yields ":method: POST". The whole log is
    // rescanned on each call.
    std::string tag = "recv (stream_id=" + std::to_string(stream_id) + ") ";
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(tag);
      if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
  }

 private:
  norva_test::Process proc_;
  int port_ = 0;
};

struct HandleDeleter {
  // The deleter receives the handle's address because deinit takes a pointer to the handle;
  // unique_ptr calls it only for a non-null handle.
  void operator()(http2_handle_t* h) const { vexa_http2_deinit(&h); }
};
using Handle = std::unique_ptr<http2_handle_t, HandleDeleter>;

TEST(H2StandardServer, AcceptsTheConnectionAndEveryUploadRequest) {
  // Both tests install the port file before any handle is made.
  vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  Nghttpd server;
  ASSERT_TRUE(server.start()) << server.output();
  std::string ca = norva_test::read_file(norva_test::test_pki().ca_crt);
  Handle h(vexa_http2_init());
  ASSERT_TRUE(h);
  uint16_t port = static_cast<uint16_t>(server.port());
  uint8_t no_ping = 0;
  vexa_sysdep_network_cred_t cred{};
  cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
  // 16384 is the default HTTP/2 maximum frame payload size.
  cred.max_tls_fragment = 16384;
  cred.x509_server_cert = ca.c_str();
  cred.x509_server_cert_len = static_cast<uint32_t>(ca.size());
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_HOST, const_cast<char*>("127.0.0.1"));
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_PORT, &port);
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_PRODUCT_KEY, const_cast<char*>("pk1"));
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_NAME, const_cast<char*>("dev1"));
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_SECRET, const_cast<char*>("s3cret"));
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_ENABLE, &no_ping);
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_CRED, &cred);
  ASSERT_EQ(vexa_http2_connect(h.get()), 0);
  std::atomic<int32_t> pumped{1};
  // recv runs on its own thread and reads every response the requests below wait for. It loops
  // until recv returns a negative value, which the join after vexa_http2_disconnect relies on.
  std::thread pump([&] {
    int32_t r;
    while ((r = vexa_http2_recv(h.get())) >= 0) {
    }
    pumped = r;
  });

  // The generic requests of the upload; the data stream id is ours, since
  // this server hands none out. "expect: 100-continue" makes it answer 100
  // before 200.
  http2_stream_t s{};
  s.handle = h.get();
  s.path = "c/iot/sys/thing/file/upload";
  s.data_stream_id = const_cast<char*>("ds1");
  http2_header_t expect = {"expect", "100-continue"};
  http2_header_list_t extra = {&expect, 1};
  // 300000 bytes is larger than the 65535-byte initial flow-control windows, so both directions
  // must wait for window updates.
  std::string body(300000, 'b');  // echoed back: more than the initial windows
  EXPECT_EQ(vexa_http2_open_stream(&s, &extra), 0) << server.output();
  // The expect header makes the server send 100 first, so status must end as the final 200 after
  // each step, not the interim answer.
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(vexa_http2_send_data(&s, reinterpret_cast<const uint8_t*>(body.data()),
                                 static_cast<uint32_t>(body.size()), &extra),
            0);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(vexa_http2_close_stream(&s, nullptr), 0);
  EXPECT_EQ(s.status, 200);
  vexa_http2_disconnect(h.get());
  pump.join();

  // The platform's headers, unchanged and in their order, with ":authority"
  // added after its pseudo-headers.
  std::string authority = ":authority: 127.0.0.1:" + std::to_string(server.port());
  // Client streams take odd ids in increasing order, so open, send and close use streams 1, 3 and
  // 5.
  std::vector<std::string> open = server.received(1);
  std::vector<std::string> want = {":scheme: https",
                                   ":method: POST",
                                   ":path: /stream/open/c/iot/sys/thing/file/upload",
                                   authority,
                                   "x-auth-name: devicename",
                                   "x-auth-param-client-id: pk1.dev1",
                                   "x-auth-param-signmethod: hmacsha256",
                                   "x-auth-param-product-key: pk1",
                                   "x-auth-param-device-name: dev1"};
  ASSERT_GE(open.size(), want.size() + 1) << server.output();
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(open[i], want[i]);
  EXPECT_EQ(open[want.size()].rfind("x-auth-param-sign: ", 0), 0u) << open[want.size()];
  std::vector<std::string> close = server.received(5);
  std::vector<std::string> want_close = {":scheme: https",        ":method: POST",
                                         ":path: /stream/close/c/iot/sys/thing/file/upload",
                                         authority,               "x-data-stream-id: ds1",
                                         "x-sdk-version: 400",    "x-sdk-version-name: 4.0.0",
                                         "x-sdk-platform: c",     "content-length: 0"};
  // The close request is compared as a whole, so any extra, missing or reordered header fails.
  EXPECT_EQ(close, want_close);
}

// The port is left out of the authority only when it is 443, and an IPv6 host is put in brackets,
// as the cases show.
TEST(H2Authority, NamesTheHostAndAPortOtherThan443) {
  vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  struct Case {
    const char* host;
    uint16_t port;
    const char* want;
  } cases[] = {{"files.example", 443, "files.example"},
               {"127.0.0.1", 8443, "127.0.0.1:8443"},
               {"::1", 8443, "[::1]:8443"},
               {"::1", 443, "[::1]"}};
  for (const Case& c : cases) {
    Handle h(vexa_http2_init());
    uint16_t port = c.port;
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_HOST, const_cast<char*>(c.host));
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PORT, &port);
    // The authority is built from host and port alone; no connection is made.
    ASSERT_EQ(_http2_make_authority(h.get()), 0);
    EXPECT_STREQ(h->authority, c.want);
  }
}

}  // namespace
