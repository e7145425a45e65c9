/*
 * Runs a mosquitto broker for a test. The constructor picks the free loopback ports and the
 * configuration path once. Each start rewrites the configuration from cfg_, launches
 * /usr/sbin/mosquitto and waits until every chosen listener accepts TCP. The ports stay fixed
 * across stop and restart, so clients can reconnect to the same address, while edits made through
 * config() apply at the next start.
 */
#include "norva_test/mosquitto.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace norva_test {

Mosquitto::Mosquitto(MosquittoConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.plain) port_ = free_tcp_port();
  if (cfg_.tls) tls_port_ = free_tcp_port();
  // free_tcp_port can hand out the same port twice; when it does, the TLS port is drawn once more.
  if (cfg_.tls && tls_port_ == port_) tls_port_ = free_tcp_port();
  conf_ = dir_.file("mosquitto.conf");
}

Mosquitto::~Mosquitto() { stop(); }

// Single quotes keep the shell from splitting or expanding user names and passwords that contain
// spaces or $.
static std::string quote(const std::string& s) { return "'" + s + "'"; }

bool Mosquitto::write_config() {
  std::ostringstream c;
  // Running as root, mosquitto would switch to its own user and lose access
  // to the temporary folder.
  if (geteuid() == 0) c << "user root\n";
  // With per_listener_settings false, the global options below (anonymous access, password file,
  // plugin) apply to every listener.
  c << "per_listener_settings false\n"
    << "persistence false\n"
    << "log_dest stdout\n"
    << "allow_anonymous " << (cfg_.allow_anonymous ? "true" : "false") << "\n";
  for (const auto& t : cfg_.log_types) c << "log_type " << t << "\n";
  if (!cfg_.users.empty()) {
    std::string pw = dir_.file("passwd");
    // The file starts empty, and mosquitto_passwd -b adds each user to it; any failing call makes
    // start fail before the broker is launched.
    write_file(pw, "");
    for (const auto& u : cfg_.users) {
      std::string cmd = "mosquitto_passwd -b " + quote(pw) + " " + quote(u.first) + " " +
                        quote(u.second) + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    c << "password_file " << pw << "\n";
  }
  if (!cfg_.plugin.empty()) c << "plugin " << cfg_.plugin << "\n";
  for (const auto& l : cfg_.extra) c << l << "\n";
  std::string listener_lines;
  // listener_lines is emitted after each listener line, so the plain and TLS listeners get the
  // same settings.
  for (const auto& l : cfg_.listener_extra) listener_lines += l + "\n";
  if (cfg_.plain) c << "listener " << port_ << " 127.0.0.1\n" << listener_lines;
  if (cfg_.tls) {
    const Pki& pki = test_pki();
    c << "listener " << tls_port_ << " 127.0.0.1\n"
      << listener_lines
      << "cafile " << pki.ca_crt << "\n"
      << "certfile " << pki.server_crt << "\n"
      << "keyfile " << pki.server_key << "\n";
  }
  return write_file(conf_, c.str());
}

bool Mosquitto::start() {
  if (running()) return true;
  if (!write_config()) return false;
  if (!proc_.start({"/usr/sbin/mosquitto", "-c", conf_})) return false;
  // A port of 0 means that listener was not configured, so start does not wait on it.
  if (port_ && !wait_tcp_listening(port_)) return false;
  if (tls_port_ && !wait_tcp_listening(tls_port_)) return false;
  // This last check reports a broker that exited after its ports were seen listening.
  return proc_.running();
}

void Mosquitto::stop() { proc_.stop(std::chrono::seconds(3)); }

bool Mosquitto::restart() {
  stop();
  return start();
}

bool Mosquitto::running() { return proc_.running(); }

}  // namespace norva_test
