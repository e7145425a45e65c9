// http_download end to end against the content server: bodies of every
// framing arrive byte-identical, and every failure gives -1, leaves the
// chunk alone and releases the connection.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "downloader.h"
#include "https_test_server.h"
#include "mirova_http_request.h"
#include "mirova_log.h"

namespace {

using https_test::ContentServer;
const norva_test::Pki& pki() { return norva_test::test_pki(); }

// Counts the entries of /proc/self/fd, including "." and ".." and the directory's own descriptor;
// the counts are only compared before and after, so these extras cancel.
int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

class Download : public ::testing::Test {
 protected:
  // Random files of 0 bytes, 1 byte, exactly HTTP_RBUF_SIZE, 300000 bytes and 5 MiB (5 << 20 =
  // 5242880) are written once. A TLS server and a plain one serve the same directory.
  static void SetUpTestSuite() {
    https_test::quiet_logs();
    dir_ = new norva_test::TempDir;
    for (auto [name, size] : {std::pair<const char*, size_t>{"empty", 0},
                              {"one", 1},
                              {"rbuf", HTTP_RBUF_SIZE},
                              {"big", 5u << 20},
                              {"mid", 300000}}) {
      ASSERT_TRUE(norva_test::write_file(dir_->file(name), https_test::random_bytes(size, 7)));
    }
    tls_ = new ContentServer;
    plain_ = new ContentServer;
    ASSERT_TRUE(tls_->start(dir_->path(), pki().server_crt, pki().server_key));
    ASSERT_TRUE(plain_->start(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete dir_;
  }
  // Each test trusts the test CA; TearDown resets the trust with nullptr.
  void SetUp() override { https_set_ca_cert(norva_test::read_file(pki().ca_crt).c_str()); }
  void TearDown() override { https_set_ca_cert(nullptr); }

  static std::string file_digest(const std::string& name) {
    std::string data = norva_test::read_file(dir_->file(name));
    return https_test::sha256_hex(data.data(), data.size());
  }

  static norva_test::TempDir* dir_;
  static ContentServer* tls_;
  static ContentServer* plain_;
};
norva_test::TempDir* Download::dir_;
ContentServer* Download::tls_;
ContentServer* Download::plain_;

TEST_F(Download, BodiesArriveByteIdentical) {
  struct Case {
    const char* what;
    std::string url;
    const char* file;
  } cases[] = {
      {"0 bytes", tls_->url("empty"), "empty"},
      {"1 byte", tls_->url("one"), "one"},
      {"one receive buffer", tls_->url("rbuf"), "rbuf"},
      {"5 MiB", tls_->url("big"), "big"},
      {"5 MiB by name", tls_->url("big", "localhost"), "big"},
      {"many chunks", tls_->url("mid?chunk=1000"), "mid"},
      {"chunks of odd sizes", tls_->url("mid?chunk=4093"), "mid"},
      {"5 MiB in chunks", tls_->url("big?chunk=65536"), "big"},
      {"plain HTTP", plain_->url("mid"), "mid"},
      {"plain HTTP, chunked", plain_->url("rbuf?chunk=7"), "rbuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // size starts at -1, so the digest comparison fails if http_download does not set it.
    download_chunk_t chunk{nullptr, -1};
    ASSERT_EQ(http_download(c.url.c_str(), &chunk), 0);
    ASSERT_NE(chunk.memory, nullptr);
    // The body is expected to have a NUL just past its end, so memory holds size + 1 bytes; for
    // the empty file this is memory[0].
    EXPECT_EQ(chunk.memory[chunk.size], '\0');
    EXPECT_EQ(https_test::sha256_hex(chunk.memory, chunk.size), file_digest(c.file));
    free(chunk.memory);
  }
}

TEST_F(Download, FailuresGiveSocketErrorTextAndReleaseEverything) {
  ASSERT_TRUE(norva_test::write_file(dir_->file("garbled"),
                                     "HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\nbody"));
  ContentServer other_ca;
  ASSERT_TRUE(other_ca.start(dir_->path(), pki().other_server_crt, pki().other_server_key));
  https_test::SilentListener silent;
  const std::string refused = "https://127.0.0.1:" + std::to_string(norva_test::free_tcp_port());
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  // All expected codes are negative, so 1 marks the cases where only -1 and the "socket error: "
  // prefix are checked.
  const int any = 1;  // any negative code
  struct Case {
    const char* what;
    std::string url;
    int code;
    bool slow;  // takes the 5 s time-out
  } cases[] = {
      {"unknown host", "https://no-such-host.invalid/x", MBEDTLS_ERR_NET_UNKNOWN_HOST, false},
      {"refused port", refused + "/x", MBEDTLS_ERR_NET_CONNECT_FAILED, false},
      {"handshake never answered", silent_url, MBEDTLS_ERR_SSL_TIMEOUT, true},
      {"certificate of another CA", other_ca.url("one"), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
       false},
      {"peer closes mid-body", tls_->url("big?cut=100000"), any, false},
      {"plain peer closes mid-body", plain_->url("big?cut=100000"), HTTPS_ERR_TRUNCATED, false},
      {"peer stalls mid-body", tls_->url("mid?stall=1000"), MBEDTLS_ERR_SSL_TIMEOUT, true},
      {"no length, no chunking", tls_->url("mid?nolength=1"), HTTPS_ERR_NO_LENGTH, false},
      {"malformed head", tls_->url("garbled?raw=1"), HTTPS_ERR_MALFORMED, false},
      {"authority beyond the work buffer", "https://" + std::string(1100, 'a') + "/x",
       HTTPS_ERR_BAD_URL, false},
  };
  // Every case ends with http_close, so after all of them the descriptor count must match this
  // one.
  const int fds_before = open_fds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_conn_t conn;
    http_init(&conn, 1);
    auto t0 = std::chrono::steady_clock::now();
    // On failure the error text is read from conn.body, which the test frees.
    int ret = http_get_grow(&conn, c.url.c_str(), static_cast<char*>(malloc(300)), 300);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ret, -1);
    // A descriptor of -1 shows the socket was closed even on failure.
    EXPECT_EQ(conn.tls.ssl_fd.fd, -1);
    std::string text(conn.body);
    EXPECT_EQ(text.rfind("socket error: ", 0), 0u) << text;
    if (c.code != any) {
      EXPECT_NE(text.find("(" + std::to_string(c.code) + ")"), std::string::npos) << text;
    }
    // Slow cases must take the 5 s time-out, between 4.5 and 9 s; the others must finish within 4
    // s.
    if (c.slow) {
      EXPECT_GT(secs, 4.5);
      EXPECT_LT(secs, 9.0);
    } else {
      EXPECT_LT(secs, 4.0);
    }
    free(conn.body);
    http_close(&conn);
  }
  EXPECT_EQ(open_fds(), fds_before);

  // The downloader itself: -1 and the chunk untouched (the fast cases).
  for (const auto& c : cases) {
    if (c.slow) continue;
    SCOPED_TRACE(c.what);
    download_chunk_t chunk{nullptr, -7};
    EXPECT_EQ(http_download(c.url.c_str(), &chunk), -1);
    EXPECT_EQ(chunk.memory, nullptr);
    EXPECT_EQ(chunk.size, -7);
  }
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(Download, StatusOtherThan200Fails) {
  download_chunk_t chunk{nullptr, -7};
  EXPECT_EQ(http_download(tls_->url("missing").c_str(), &chunk), -1);
  EXPECT_EQ(chunk.memory, nullptr);

  http_conn_t conn;
  http_init(&conn, 1);
  char* buf = static_cast<char*>(malloc(8));
  // http_get_grow returns the 404 status with its body text, where http_download gives -1.
  EXPECT_EQ(http_get_grow(&conn, tls_->url("missing").c_str(), buf, 8), 404);
  EXPECT_STREQ(conn.body, "not found\n");
  free(conn.body);
  http_close(&conn);
}

// Pictures are binary and large: the log gets the URL and the size. A URL
// that carries line ends gets them escaped, so it cannot forge log lines.
TEST_F(Download, LogsTheUrlAndSizeNeverTheBodyOrRawControlBytes) {
  ASSERT_TRUE(norva_test::write_file(dir_->file("marked"), "BODY-MARKER-7f3a"));
  // The url-and-size line is logged at INFO; quiet_logs restores the level afterwards.
  log_set_level(LOG_LEVEL_INFO);
  testing::internal::CaptureStderr();
  download_chunk_t chunk{nullptr, 0};
  EXPECT_EQ(http_download(tls_->url("marked").c_str(), &chunk), 0);
  // This download fails, but its log line must show the CR LF as \x0D\x0A.
  EXPECT_EQ(http_download((tls_->url("marked") + "\r\nX-Forged: 1").c_str(), &chunk), -1);
  std::string log = testing::internal::GetCapturedStderr();
  https_test::quiet_logs();
  free(chunk.memory);
  EXPECT_EQ(log.find("BODY-MARKER"), std::string::npos) << log;
  // 16 is the length of "BODY-MARKER-7f3a".
  EXPECT_NE(log.find("http_download url: " + tls_->url("marked") + " size: 16 "), std::string::npos) << log;
  EXPECT_EQ(log.find("\nX-Forged"), std::string::npos) << log;
  EXPECT_NE(log.find("marked\\x0D\\x0AX-Forged: 1"), std::string::npos) << log;
}

TEST_F(Download, NullArgumentsFail) {
  download_chunk_t chunk{nullptr, 0};
  // A null URL or a null chunk gives -1.
  EXPECT_EQ(http_download(nullptr, &chunk), -1);
  EXPECT_EQ(http_download(tls_->url("one").c_str(), nullptr), -1);
}

}  // namespace
