// The content server (devcloud/content_server.py) as a test peer, and a few
// raw TCP peers for misbehaviours it cannot show.
#pragma once

#include <string>

#include "norva_test/support.h"

namespace https_test {

class ContentServer {
 public:
  // TLS with the given certificate and key, or plain HTTP when cert is empty.
  bool start(const std::string& root, const std::string& cert = "", const std::string& key = "");
  int port() const { return port_; }
  // "https://127.0.0.1:<port>/<path>" (or http:// for a plain server).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

 private:
  norva_test::Process proc_;
  int port_ = 0;
  bool tls_ = false;
};

// A TCP listener on 127.0.0.1 that never accepts: connects complete in the
// kernel, then nothing is ever sent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Random bytes of the given length, reproducible from the seed.
std::string random_bytes(size_t n, unsigned seed);
// Hex SHA-256 of data.
std::string sha256_hex(const void* data, size_t n);

// Keeps the DEBUG lines of every read off the test output.
void quiet_logs();

}  // namespace https_test
