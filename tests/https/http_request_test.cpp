// Requests on one connection record: keep-alive reuse, POST, and the
// streamed request in both body framings.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>

#include "https_test_server.h"
#include "mirova_http_request.h"

namespace {

using https_test::ContentServer;
const norva_test::Pki& pki() { return norva_test::test_pki(); }

// Each test gets a TLS content server serving files "a" and "b", the test CA as trusted root, and
// a fresh connection record. TearDown closes the connection and clears the root again.
class HttpRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    https_test::quiet_logs();
    https_set_ca_cert(norva_test::read_file(pki().ca_crt).c_str());
    ASSERT_TRUE(norva_test::write_file(dir_.file("a"), "first"));
    ASSERT_TRUE(norva_test::write_file(dir_.file("b"), "second"));
    ASSERT_TRUE(server_.start(dir_.path(), pki().server_crt, pki().server_key));
    http_init(&conn_, 1);
  }
  void TearDown() override {
    http_close(&conn_);
    https_set_ca_cert(nullptr);
  }
  // Returns the status and the body as one string. The body is copied by body_len, so a failed
  // request yields "-1 " with nothing after the blank.
  std::string get(const std::string& path) {
    char buf[256];
    int status = http_get(&conn_, server_.url(path).c_str(), buf, sizeof buf);
    return std::to_string(status) + " " + std::string(buf, conn_.body_len);
  }

  norva_test::TempDir dir_;
  ContentServer server_;
  http_conn_t conn_;
};

// The server's stats count one connection, so both earlier requests shared it.
TEST_F(HttpRequest, KeptAliveConnectionIsReusedForTheSameHost) {
  EXPECT_EQ(get("a"), "200 first");
  EXPECT_EQ(get("b"), "200 second");
  EXPECT_EQ(get("_stats"), "200 {\"connections\": 1}");
}

// The answer without a length is refused and the connection is closed (fd -1). The next request
// has to open a new one and succeed.
TEST_F(HttpRequest, ConnectionClosedByThePeerIsNotReused) {
  EXPECT_EQ(get("a?nolength=1"), "-1 ");
  EXPECT_EQ(conn_.tls.ssl_fd.fd, -1);
  EXPECT_EQ(get("a"), "200 first");
}

// The socket becoming readable shows the server's hang-up has arrived. The next request must
// detect that the kept connection is dead and replace it instead of failing.
TEST_F(HttpRequest, KeptAliveConnectionThePeerClosedSinceIsReplaced) {
  // A complete response without "Connection: close", then the server hangs up.
  ASSERT_TRUE(norva_test::write_file(dir_.file("once"),
                                     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nonce"));
  EXPECT_EQ(get("once?raw=1"), "200 once");
  ASSERT_GE(conn_.tls.ssl_fd.fd, 0);
  pollfd p{conn_.tls.ssl_fd.fd, POLLIN, 0};
  ASSERT_TRUE(norva_test::wait_until([&] { return poll(&p, 1, 0) == 1; }));
  EXPECT_EQ(get("a"), "200 first");
}

TEST_F(HttpRequest, PostSendsJsonAndReadsTheAnswer) {
  char buf[256];
  const char* json = "{\"id\":\"7\",\"params\":{}}";
  EXPECT_EQ(http_post(&conn_, server_.url("echo").c_str(), json, buf, sizeof buf), 200);
  EXPECT_STREQ(buf, json);
}

// A 1000-byte body does not fit the request, so it is refused with its error text in buf before
// anything is sent.
TEST_F(HttpRequest, CutRequestsAreRefusedNotSent) {
  char buf[256];
  std::string big(1000, 'x');
  EXPECT_EQ(http_post(&conn_, server_.url("echo").c_str(), big.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(std::string(buf).rfind("socket error: HTTP - request too long", 0), 0u) << buf;
}

// The same 11-byte body is sent with chunked framing and then with a fixed length, on one
// connection record. The echo server must return it whole both times.
TEST_F(HttpRequest, StreamedRequestSendsItsBodyInBothFramings) {
  for (int chunked : {1, 0}) {
    SCOPED_TRACE(chunked);
    ASSERT_EQ(http_open(&conn_, server_.url("upload").c_str()), 0);
    strcpy(conn_.request.method, "POST");
    strcpy(conn_.request.content_type, "application/octet-stream");
    conn_.request.chunked = static_cast<unsigned char>(chunked);
    conn_.request.content_length = 11;
    ASSERT_EQ(http_write_header(&conn_), 0);
    EXPECT_EQ(http_write(&conn_, "hello ", 6), 6);
    EXPECT_EQ(http_write(&conn_, "world", 5), 5);
    EXPECT_EQ(http_write_end(&conn_), chunked ? 5 : 4);
    char buf[64];
    EXPECT_EQ(http_read_chunked(&conn_, buf, sizeof buf), 200);
    EXPECT_STREQ(buf, "hello world");
  }
}

// The free port is used to get a refused connection. http_strerror must still report that
// failure's text after http_open has returned.
TEST_F(HttpRequest, StreamedFailureKeepsItsCodeForStrerror) {
  std::string refused = "https://127.0.0.1:" + std::to_string(norva_test::free_tcp_port()) + "/";
  EXPECT_EQ(http_open(&conn_, refused.c_str()), -1);
  char text[128];
  http_strerror(text, sizeof text);
  EXPECT_STREQ(text, "NET - The connection to the given server / port failed");
}

// A missing connection, URL or buffer, or a zero-length write, each returns -1.
TEST_F(HttpRequest, NullArgumentsFail) {
  char buf[16];
  EXPECT_EQ(http_get(nullptr, "https://h/", buf, sizeof buf), -1);
  EXPECT_EQ(http_get(&conn_, nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(http_get(&conn_, "https://h/", nullptr, 0), -1);
  EXPECT_EQ(http_post(nullptr, "https://h/", "{}", buf, sizeof buf), -1);
  EXPECT_EQ(http_write(&conn_, "x", 0), -1);
}

}  // namespace
