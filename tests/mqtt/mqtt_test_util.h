// Helpers shared by the MQTT client tests: the default port, a log capture,
// a handle holder, a receive-record recorder and the scripted peer.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "norva_test/support.h"
#include "vexa_mqtt_api.h"

namespace mqtt_test {

// Installs the default POSIX port (once per process).
void install_port();

// Captures SDK log lines (code, text) from the moment it is created.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(int32_t code, const std::string& text) const;
  bool contains_text(const std::string& text) const;
  std::string all() const;
};

// An MQTT handle released on destruction.
struct Handle {
  void* h = nullptr;
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator void*() const { return h; }
  int32_t set(vexa_mqtt_option_t opt, const std::string& s);
  template <typename T>
  int32_t set_value(vexa_mqtt_option_t opt, T v) { return vexa_mqtt_setopt(h, opt, &v); }
  // host 127.0.0.1, port, short time-outs, no automatic ping.
  void basic(int port, bool v5 = false);
};

// One received record, copied out of the handler call.
struct Received {
  vexa_mqtt_recv_type_t type;
  std::string topic, payload;
  uint8_t qos = 0;
  int32_t res = 0;
  uint16_t packet_id = 0;
  uint8_t reason_code = 0;
  uint16_t topic_alias_max = 0;
  std::vector<std::pair<std::string, std::string>> user_props;
};

// Records receive records and events (set it as userdata).
class Recorder {
 public:
  static void on_recv(void* handle, const vexa_mqtt_recv_t* packet, void* userdata);
  static void on_event(void* handle, const vexa_mqtt_event_t* event, void* userdata);
  void attach(Handle& h);
  std::vector<Received> of_type(vexa_mqtt_recv_type_t t) const;
  std::vector<vexa_mqtt_event_t> events() const;
  size_t count(vexa_mqtt_recv_type_t t) const { return of_type(t).size(); }
  size_t event_count(vexa_mqtt_event_type_t t) const;

 private:
  mutable std::mutex m_;
  std::vector<Received> recv_;
  std::vector<vexa_mqtt_event_t> events_;
};

// The byte-level peer of scripted_broker.py.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::vector<std::string>& steps);
  int port() const { return port_; }
  bool wait(const std::string& text, int ms = 5000) const;
  std::string output() const { return proc_.output(); }
  // Hex of the n-th received packet ("RX <hex>" lines), or "".
  std::string rx(size_t n) const;
  std::vector<std::string> rx_all() const;

 private:
  int port_;
  norva_test::Process proc_;
};

// CONNACKs that accept, without properties.
constexpr const char* kConnack3 = "send:20020000";
constexpr const char* kConnack5 = "send:2003000000";

// A handle with fixed credentials (no signing needed) aimed at the peer.
void aim_at_peer(Handle& h, Recorder& r, int port, bool v5);
// Peer steps: accept, read CONNECT, accept it, then `rest`.
std::vector<std::string> after_connect(bool v5, std::vector<std::string> rest);
std::string unhex(const std::string& hex);

// HMAC-SHA256 in upper-case hex, computed by Debian's python (independent of the SDK).
std::string hmac_sha256_hex(const std::string& key, const std::string& msg);

// Whether h holds a connection, and how many QoS 1 messages it keeps for resending.
bool is_connected(Handle& h);
size_t pending_qos1(Handle& h);

// Calls vexa_mqtt_recv until cond holds or the time runs out.
bool pump_until(void* h, const std::function<bool()>& cond, int ms = 5000);

}  // namespace mqtt_test
