// Connection set-up: certificate decisions after the handshake, the
// replaceable trusted root, and connect failures with their codes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "https_test_server.h"
#include "mirova_https.h"

namespace {

using https_test::ContentServer;
// Every test reads its certificate and key paths through this accessor to the one shared test PKI.
const norva_test::Pki& pki() { return norva_test::test_pki(); }

class HttpsConnect : public ::testing::Test {
 protected:
  // Starts three TLS content servers once for the whole suite, all serving the same temporary
  // directory: good_ with the certificate the test CA accepts, other_ca_ and wrong_host_ with the
  // certificates the cases below expect verification to refuse. A failed ASSERT here only returns
  // from this function early, leaving any later server unstarted.
  static void SetUpTestSuite() {
    https_test::quiet_logs();
    dir_ = new norva_test::TempDir;
    good_ = new ContentServer;
    other_ca_ = new ContentServer;
    wrong_host_ = new ContentServer;
    ASSERT_TRUE(good_->start(dir_->path(), pki().server_crt, pki().server_key));
    ASSERT_TRUE(other_ca_->start(dir_->path(), pki().other_server_crt, pki().other_server_key));
    ASSERT_TRUE(wrong_host_->start(dir_->path(), pki().wrong_host_crt, pki().wrong_host_key));
  }
  // Deletes the servers before dir_, the directory they were started on.
  static void TearDownTestSuite() {
    delete good_;
    delete other_ca_;
    delete wrong_host_;
    delete dir_;
  }
  // Each test starts with the test CA as the trusted root; TearDown passes nullptr, which the
  // BuiltInRoot test shows brings back the built-in root, so a test that swaps the root cannot
  // affect the next one.
  void SetUp() override {
    https_set_ca_cert(norva_test::read_file(pki().ca_crt).c_str());
  }
  void TearDown() override { https_set_ca_cert(nullptr); }

  // Runs one TLS connect and closes the connection whatever the outcome, returning only the
  // connect code: 0, or an mbedTLS error such as MBEDTLS_ERR_X509_CERT_VERIFY_FAILED for other_ca_
  // with verify 1.
  static int connect(int port, int verify, const char* host = "127.0.0.1") {
    http_conn_t c;
    https_init(&c, 1, verify);
    int ret = https_connect(&c, host, std::to_string(port).c_str());
    https_close(&c);
    return ret;
  }

  static norva_test::TempDir* dir_;
  static ContentServer* good_;
  static ContentServer* other_ca_;
  static ContentServer* wrong_host_;
};
norva_test::TempDir* HttpsConnect::dir_;
ContentServer* HttpsConnect::good_;
ContentServer* HttpsConnect::other_ca_;
ContentServer* HttpsConnect::wrong_host_;

// The by-name case requires good_'s certificate to pass for localhost as well as for the address;
// with verify 0 the same foreign and misnamed certificates connect.
TEST_F(HttpsConnect, VerificationRefusesForeignCaAndOtherHostOnlyWhenSet) {
  struct Case {
    const char* what;
    ContentServer* server;
    const char* host;
    int verify;
    int expect;
  } cases[] = {
      {"own CA, by address", good_, "127.0.0.1", 1, 0},
      {"own CA, by name", good_, "localhost", 1, 0},
      {"other CA", other_ca_, "127.0.0.1", 1, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
      {"other host name", wrong_host_, "127.0.0.1", 1, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
      {"other CA, verify clear", other_ca_, "127.0.0.1", 0, 0},
      {"other host name, verify clear", wrong_host_, "127.0.0.1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connect(c.server->port(), c.verify, c.host), c.expect);
  }
}

// Setting a root replaces the previous one rather than adding to it: once the other CA is
// installed, good_ fails while other_ca_ passes. With nullptr the built-in root does not accept
// the test server's certificate.
TEST_F(HttpsConnect, BuiltInRootIsTheDefaultAndNullRestoresIt) {
  https_set_ca_cert(nullptr);
  EXPECT_EQ(connect(good_->port(), 1), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  https_set_ca_cert(norva_test::read_file(pki().ca_crt).c_str());
  EXPECT_EQ(connect(good_->port(), 1), 0);
  https_set_ca_cert(norva_test::read_file(pki().other_ca_crt).c_str());
  EXPECT_EQ(connect(good_->port(), 1), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  EXPECT_EQ(connect(other_ca_->port(), 1), 0);
}

TEST_F(HttpsConnect, RootThatIsNotPemFailsBeforeAnyNetworkActivity) {
  https_set_ca_cert("not a certificate");
  // Port 1 would refuse: a PEM error proves the root was checked first.
  int ret = connect(1, 1);
  EXPECT_NE(ret, 0);
  EXPECT_NE(ret, MBEDTLS_ERR_NET_CONNECT_FAILED);
}

// TLS 1.0 and 1.1 are refused (the server is let down to security level 0 so
// that it offers them at all); TLS 1.2 from the same server shows the set-up.
TEST_F(HttpsConnect, ServersOfferingLessThanTls12AreRefused) {
  struct Case {
    const char* version;
    int expect;
  } cases[] = {
      {"-tls1", MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION},
      {"-tls1_1", MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION},
      {"-tls1_2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const int port = norva_test::free_tcp_port();
    norva_test::Process server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              pki().server_crt, "-key", pki().server_key, c.version, "-cipher",
                              "DEFAULT@SECLEVEL=0", "-www"}));
    // s_server prints ACCEPT once it listens, so the connect cannot race its start-up; on failure
    // its output is shown.
    ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
    EXPECT_EQ(connect(port, 1), c.expect);
  }
}

TEST_F(HttpsConnect, ConnectFailuresGiveTheirCodes) {
  // The .invalid top-level name never resolves, and a port from free_tcp_port has no listener, so
  // the two failures come from name lookup and from the TCP connect.
  EXPECT_EQ(connect(good_->port(), 1, "no-such-host.invalid"), MBEDTLS_ERR_NET_UNKNOWN_HOST);
  EXPECT_EQ(connect(norva_test::free_tcp_port(), 1), MBEDTLS_ERR_NET_CONNECT_FAILED);
}

// A failed verification leaves the socket open; https_close must close it, mark it -1 and return 0
// again on a second call, also for a connection that was initialised but never connected.
TEST_F(HttpsConnect, CloseIsHarmlessTwiceAndAfterAFailedConnect) {
  http_conn_t c;
  https_init(&c, 1, 1);
  EXPECT_EQ(https_connect(&c, "127.0.0.1", std::to_string(other_ca_->port()).c_str()),
            MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  EXPECT_GE(c.tls.ssl_fd.fd, 0);  // the socket stays for the caller to close
  EXPECT_EQ(https_close(&c), 0);
  EXPECT_EQ(c.tls.ssl_fd.fd, -1);
  EXPECT_EQ(https_close(&c), 0);

  https_init(&c, 1, 1);
  EXPECT_EQ(https_close(&c), 0);  // never connected
  EXPECT_EQ(https_close(&c), 0);
}

TEST_F(HttpsConnect, PlainAndTlsRecordsWriteAndReadRawBytes) {
  ContentServer plain;
  ASSERT_TRUE(plain.start(dir_->path()));
  ASSERT_TRUE(norva_test::write_file(dir_->file("raw.txt"), "raw body"));
  // The same write and read calls run over plain HTTP (https 0, a server started without a
  // certificate) and over TLS; Connection: close makes the server end the stream, so the read loop
  // stops at 0.
  for (auto [server, https] : {std::pair<ContentServer*, int>{&plain, 0}, {good_, 1}}) {
    SCOPED_TRACE(https);
    http_conn_t c;
    https_init(&c, static_cast<unsigned char>(https), 1);
    ASSERT_EQ(https_connect(&c, "127.0.0.1", std::to_string(server->port()).c_str()), 0);
    const std::string req = "GET /raw.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(https_write(&c, req.data(), static_cast<int>(req.size())),
              static_cast<int>(req.size()));
    std::string got;
    char buf[512];
    int n;
    while ((n = https_read(&c, buf, sizeof buf)) > 0) got.append(buf, n);
    // The body right after the blank line shows https_read hands back the raw response, headers
    // included, without parsing it.
    EXPECT_NE(got.find("\r\n\r\nraw body"), std::string::npos) << got;
    https_close(&c);
  }
}

TEST(HttpsWrite, WritesToAPeerThatLeftFailInsteadOfEndingTheProcess) {
  signal(SIGPIPE, SIG_DFL);  // the connect must install the ignore itself
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  // Port 0 in the zeroed address lets the kernel choose; getsockname reads back the chosen port.
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);

  http_conn_t c;
  https_init(&c, 0, 0);
  ASSERT_EQ(https_connect(&c, "127.0.0.1", std::to_string(ntohs(a.sin_port)).c_str()), 0);
  // Accepting and closing at once leaves the client connected to a peer that has gone.
  close(accept(lfd, nullptr, nullptr));
  close(lfd);
  char byte;
  EXPECT_EQ(https_read(&c, &byte, 1), 0);  // the peer is gone
  std::string block(65536, 'x');
  int ret = 1;
  // Early writes may still land in the socket buffer; up to 20 writes of 64 KiB give the peer's
  // reset time to arrive, and the test expects a negative return rather than the process ending on
  // SIGPIPE.
  for (int i = 0; i < 20 && ret > 0; i++) ret = https_write(&c, block.data(), static_cast<int>(block.size()));
  EXPECT_LT(ret, 0);
  https_close(&c);
}

}  // namespace
