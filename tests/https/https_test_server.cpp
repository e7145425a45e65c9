/*
 * Test peers and helpers: ContentServer runs the content server script as a child process on port
 * 0 and reads back the port it reports, SilentListener holds a loopback listener it never accepts
 * on, and the free functions give seeded random bytes, hex SHA-256 digests and a quieter log
 * level.
 */
#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <mbedtls/sha256.h>

#include "mirova_log.h"

namespace https_test {

bool ContentServer::start(const std::string& root, const std::string& cert,
                          const std::string& key) {
  std::vector<std::string> argv = {norva_test::python(),
                                   norva_test::source_dir() + "/devcloud/content_server.py",
                                   "--root", root, "--port", "0"};
  tls_ = !cert.empty();
  if (tls_) {
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  if (!proc_.start(argv) || !proc_.wait_for_output("content_server ready port=")) return false;
  std::string out = proc_.output();
  // The ready line ends in the port, for example port=41234, which atoi after the five characters
  // of port= turns into 41234; a port of 0 or less counts as failure.
  size_t at = out.find("port=");
  port_ = std::atoi(out.c_str() + at + 5);
  return port_ > 0;
}

std::string ContentServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/" +
         path;
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // If any step fails, port_ stays 0; the backlog of 8 lets clients connect without an accept.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Only the low byte of each 32-bit draw is kept, so the same seed and length give the same
  // string.
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string sha256_hex(const void* data, size_t n) {
  unsigned char d[32];
  mbedtls_sha256_ret(static_cast<const unsigned char*>(data), n, d, 0);
  char hex[65];
  // Each call writes two digits and a terminating NUL, the last NUL landing at hex[64].
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

void quiet_logs() { log_set_level(LOG_LEVEL_WARN); }

}  // namespace https_test
