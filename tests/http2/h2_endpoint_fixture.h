// Shared pieces of the HTTP/2 upload tests: the local file endpoint started
// on a free loopback port, a configuration record pointing at it, an
// independent CRC-64/ECMA-182 and a capture of the face SDK log (stderr).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kivu_mv_types.h"
#include "norva_test/support.h"

namespace h2test {

inline const char* kProductKey = "pk1";
inline const char* kDeviceName = "dev1";
inline const char* kDeviceSecret = "s3cret";

class Endpoint {
 public:
  // Starts the endpoint; extra flags make it misbehave. secret is what the
  // registry holds for the test device.
  bool start(const std::vector<std::string>& extra = {}, const std::string& secret = kDeviceSecret) {
    const auto& pki = norva_test::test_pki();
    return start_with(pki.server_crt, pki.server_key, extra, secret);
  }
  bool start_with(const std::string& cert, const std::string& key, const std::vector<std::string>& extra = {},
                  const std::string& secret = kDeviceSecret) {
    std::string reg = dir_.file("registry.json");
    norva_test::write_file(reg, std::string("{\"devices\": [{\"product_key\": \"") + kProductKey +
                                    "\", \"device_name\": \"" + kDeviceName + "\", \"device_secret\": \"" +
                                    secret + "\"}]}");
    port_ = norva_test::free_tcp_port();
    std::vector<std::string> argv = {norva_test::python(),
                                     norva_test::source_dir() + "/devcloud/h2_file_endpoint.py",
                                     "--cert", cert, "--key", key,
                                     "--registry", reg, "--store", dir_.file("store"),
                                     "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return proc_.start(argv) && proc_.wait_for_output("h2_file_endpoint ready port=");
  }
  int port() const { return port_; }
  std::string registry_path() const { return dir_.file("registry.json"); }
  std::string stored(const std::string& store_id) const { return norva_test::read_file(dir_.file("store/" + store_id)); }
  bool has_stored(const std::string& store_id) const { return access(dir_.file("store/" + store_id).c_str(), F_OK) == 0; }
  std::string output() const { return proc_.output(); }
  const std::string& dir() const { return dir_.path(); }

 private:
  norva_test::TempDir dir_;
  norva_test::Process proc_;
  int port_ = 0;
};

// A configuration record for the test device at 127.0.0.1:port, trusting the test CA.
class Config {
 public:
  explicit Config(int port, const char* host = "127.0.0.1") {
    ca_ = norva_test::read_file(norva_test::test_pki().ca_crt);
    std::memset(&cfg_, 0, sizeof(cfg_));
    cfg_.http2_url = "files.invalid";
    cfg_.product_key = kProductKey;
    cfg_.device_name = kDeviceName;
    cfg_.device_secret = kDeviceSecret;
    cfg_.http2_port = static_cast<uint16_t>(port);
    cfg_.http2_host = host;
    cfg_.ca_cert = ca_.c_str();
  }
  kivu_mv_config_t* get() { return &cfg_; }

 private:
  std::string ca_;
  kivu_mv_config_t cfg_;
};

// CRC-64/ECMA-182 (poly 0x42F0E1EBA9EA3693, init 0, no reflection, no xor out).
inline uint64_t crc64_ecma(const std::string& data) {
  static uint64_t table[256];
  static bool made = [] {
    for (int i = 0; i < 256; i++) {
      uint64_t c = static_cast<uint64_t>(i) << 56;
      for (int k = 0; k < 8; k++) c = (c & (1ULL << 63)) ? (c << 1) ^ 0x42F0E1EBA9EA3693ULL : c << 1;
      table[i] = c;
    }
    return true;
  }();
  (void)made;
  uint64_t crc = 0;
  for (unsigned char b : data) crc = table[((crc >> 56) ^ b) & 0xFF] ^ (crc << 8);
  return crc;
}

// Deterministic bytes that differ from upload to upload.
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Collects what the face SDK logs (stderr) while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.file("stderr.txt")) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores stderr and returns what was written.
  std::string text() {
    restore();
    return norva_test::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  norva_test::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace h2test
