// A fault-injecting, latency-shaping TCP proxy (tests/support/fault_proxy.py)
// between a client under test and its peer, driven from a test.
#pragma once

#include <string>

#include "norva_test/support.h"

namespace norva_test {

class FaultProxy {
 public:
  FaultProxy() = default;
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Starts the proxy in front of 127.0.0.1:target_port; extra arguments go to
  // its command line (for example {"--sockbuf", "16384"}).
  bool start(int target_port, const std::vector<std::string>& extra = {});
  // The port clients connect to.
  int port() const { return port_; }
  // Sends one control command ("stall both 3000", "reset", "stats", ...) and
  // returns the reply line ("ok ..." or "err ..."; "" if the proxy is gone).
  std::string command(const std::string& line);
  // True when the command was accepted.
  bool ok(const std::string& line) { return command(line).rfind("ok", 0) == 0; }
  // Waits until exactly `n` connections are open through the proxy (commands
  // such as cut and drop act on open connections only).
  bool wait_active(int n, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void stop();

 private:
  Process proc_;
  int port_ = -1;
  int control_fd_ = -1;
};

}  // namespace norva_test
