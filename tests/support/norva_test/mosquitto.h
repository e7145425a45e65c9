// A local mosquitto broker for tests: generated configuration, loopback
// listeners on free ports, optional TLS (test PKI), password file and plugin.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "norva_test/support.h"

namespace norva_test {

struct MosquittoConfig {
  bool plain = true;         // plain TCP listener
  bool tls = false;          // TLS listener with test_pki() server certificate
  bool allow_anonymous = true;
  std::map<std::string, std::string> users;  // user name -> password (password file)
  std::vector<std::string> extra;            // extra configuration lines (global part)
  std::vector<std::string> listener_extra;   // lines for every listener (max_qos, ...)
  std::string plugin;                        // path of a broker plugin, or empty
  std::vector<std::string> log_types = {"all"};
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoConfig cfg = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts the broker and waits until its listeners accept connections.
  bool start();
  // Stops it (SIGTERM, then SIGKILL); the ports are kept for a later start.
  void stop();
  // stop() then start() on the same ports.
  bool restart();
  bool running();
  // The configuration; a change takes effect at the next start.
  MosquittoConfig& config() { return cfg_; }

  int port() const { return port_; }          // plain listener, 0 when none
  int tls_port() const { return tls_port_; }  // TLS listener, 0 when none
  std::string output() const { return proc_.output(); }
  const std::string& config_path() const { return conf_; }

 private:
  bool write_config();

  MosquittoConfig cfg_;
  TempDir dir_;
  Process proc_;
  std::string conf_;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace norva_test
