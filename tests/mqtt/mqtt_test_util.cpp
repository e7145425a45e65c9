/*
 * Implements the shared MQTT test helpers. LogCapture installs a log callback that appends every
 * SDK log line to one process-wide vector, and Handle installs the POSIX port before creating a
 * client. Recorder's static callbacks copy each receive record and event into mutex-guarded
 * vectors that the test thread reads as snapshots. ScriptedPeer runs the Python scripted broker
 * and parses its "RX <hex>" output lines. aim_at_peer and after_connect prepare a Handle and a
 * peer script that together reach an accepted CONNECT, and pump_until drives vexa_mqtt_recv until
 * a condition holds. The log buffer is global, so captures share it, and a Recorder must stay
 * alive while its handle can still call the handlers.
 */
#include "mqtt_test_util.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "mqtt_handle.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace mqtt_test {

namespace {
// Guards g_log, which log_cb appends to from whatever thread the SDK logs on while LogCapture
// readers scan it.
std::mutex g_log_mutex;
// Every SDK log line since the last LogCapture was constructed, as (code, text) pairs in arrival
// order; all captures share this one vector.
std::vector<std::pair<int32_t, std::string>> g_log;

// Copies message into g_log, so the pointer only needs to stay valid for the duration of the call.
int32_t log_cb(int32_t code, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(code, message);
  return 0;
}
}  // namespace

// Handle's constructor calls this before vexa_mqtt_init so that the client is created with the
// default platform functions in place.
void install_port() { vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile); }

// Old lines are cleared before the callback is installed, so a capture sees only lines logged
// after it was constructed.
LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  vexa_state_set_logcb(log_cb);
}

// Only unhooks the callback; g_log keeps its lines until the next capture clears them.
LogCapture::~LogCapture() { vexa_state_set_logcb(nullptr); }

// True only if a single line has exactly this code and contains text; an empty text matches any
// line with that code.
bool LogCapture::contains(int32_t code, const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& l : g_log)
    if (l.first == code && l.second.find(text) != std::string::npos) return true;
  return false;
}

// Searches the concatenation of all lines, so a match may span the boundary between two lines.
bool LogCapture::contains_text(const std::string& text) const {
  return all().find(text) != std::string::npos;
}

// Joins every captured text in arrival order with no separator.
std::string LogCapture::all() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::string s;
  for (const auto& l : g_log) s += l.second;
  return s;
}

// h holds whatever vexa_mqtt_init returns, and the destructor checks it for null.
Handle::Handle() {
  install_port();
  h = vexa_mqtt_init();
}

// deinit takes &h and can clear it, so a test that already released h.h leaves nullptr here and
// this release is skipped.
Handle::~Handle() {
  if (h != nullptr) vexa_mqtt_deinit(&h);
}

// The string's own buffer is handed over, so the pointer is only valid while s lives; const is
// cast away to fit the parameter type.
int32_t Handle::set(vexa_mqtt_option_t opt, const std::string& s) {
  return vexa_mqtt_setopt(h, opt, const_cast<char*>(s.c_str()));
}

// set_value passes the address of a local of the template type, so the template argument fixes the
// width of each value. VERSION is written only when v5 is set; otherwise the client's default is
// left unchanged.
void Handle::basic(int port, bool v5) {
  set(VEXA_MQTTOPT_HOST, "127.0.0.1");
  set_value<uint16_t>(VEXA_MQTTOPT_PORT, static_cast<uint16_t>(port));
  set_value<uint32_t>(VEXA_MQTTOPT_CONNECT_TIMEOUT_MS, 2000);
  set_value<uint32_t>(VEXA_MQTTOPT_SEND_TIMEOUT_MS, 2000);
  set_value<uint32_t>(VEXA_MQTTOPT_RECV_TIMEOUT_MS, 200);
  set_value<uint32_t>(VEXA_MQTTOPT_RECONNECT_INTERVAL_MS, 100);
  set_value<uint32_t>(VEXA_MQTTOPT_HEARTBEAT_INTERVAL_MS, 60000);
  set_value<uint32_t>(VEXA_MQTTOPT_DEINIT_TIMEOUT_MS, 3000);
  if (v5) set_value<uint8_t>(VEXA_MQTTOPT_VERSION, 1);
}

// Copies the fields the tests inspect into an owned Received, so nothing recorded refers to the
// SDK's record after the handler returns.
void Recorder::on_recv(void*, const vexa_mqtt_recv_t* p, void* userdata) {
  auto* r = static_cast<Recorder*>(userdata);
  Received x;
  x.type = p->type;
  // Set only for PUBLISH records that carry a property block and for CONNACK; the other types
  // record no user properties.
  const vexa_mqtt_user_property_t* const* ups = nullptr;
  switch (p->type) {
    case VEXA_MQTTRECV_PUBLISH:
      x.qos = p->data.pub.qos;
      // Topic and payload are length-delimited rather than NUL-terminated, so they are copied with
      // their explicit lengths.
      x.topic.assign(p->data.pub.topic, p->data.pub.topic_len);
      x.payload.assign(reinterpret_cast<const char*>(p->data.pub.payload), p->data.pub.payload_len);
      if (p->data.pub.pub_prop) ups = p->data.pub.pub_prop->user_property;
      break;
    case VEXA_MQTTRECV_SUBACK:
      x.res = p->data.sub_ack.res;
      // For SUBACK, the granted maximum QoS is stored in qos.
      x.qos = p->data.sub_ack.max_qos;
      x.packet_id = p->data.sub_ack.packet_id;
      break;
    case VEXA_MQTTRECV_UNSUBACK: x.packet_id = p->data.unsub_ack.packet_id; break;
    case VEXA_MQTTRECV_PUBACK:
      x.packet_id = p->data.pub_ack.packet_id;
      x.reason_code = p->data.pub_ack.reason_code;
      x.res = p->data.pub_ack.res;
      break;
    case VEXA_MQTTRECV_CONNACK:
      x.reason_code = p->data.connack.reason_code;
      x.topic_alias_max = p->data.connack.property.topic_alias_max;
      ups = p->data.connack.property.user_property;
      break;
    case VEXA_MQTTRECV_DISCONNECT: x.reason_code = p->data.server_disconnect.reason_code; break;
    default: break;
  }
  // Scans all VEXA_MQTT_USER_PROPERTY_MAX slots and skips null ones, so a gap does not end the
  // scan.
  if (ups != nullptr)
    for (int i = 0; i < VEXA_MQTT_USER_PROPERTY_MAX; i++)
      if (ups[i])
        x.user_props.emplace_back(
            std::string(reinterpret_cast<const char*>(ups[i]->key.value), ups[i]->key.len),
            std::string(reinterpret_cast<const char*>(ups[i]->value.value), ups[i]->value.len));
  // Only the append is locked; x was built without touching shared state.
  std::lock_guard<std::mutex> lock(r->m_);
  r->recv_.push_back(x);
}

void Recorder::on_event(void*, const vexa_mqtt_event_t* e, void* userdata) {
  auto* r = static_cast<Recorder*>(userdata);
  std::lock_guard<std::mutex> lock(r->m_);
  r->events_.push_back(*e);
}

// Stores this recorder as userdata and registers both handlers; the function pointers are cast
// because setopt takes an untyped value.
void Recorder::attach(Handle& h) {
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_USERDATA, this);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(&Recorder::on_recv));
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_EVENT_HANDLER, reinterpret_cast<void*>(&Recorder::on_event));
}

// Returns a filtered copy taken under the lock, so callers can iterate over it while the handlers
// keep appending.
std::vector<Received> Recorder::of_type(vexa_mqtt_recv_type_t t) const {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<Received> v;
  for (const auto& x : recv_)
    if (x.type == t) v.push_back(x);
  return v;
}

std::vector<vexa_mqtt_event_t> Recorder::events() const {
  std::lock_guard<std::mutex> lock(m_);
  return events_;
}

// Counts over the snapshot returned by events(), so the lock is held only while copying.
size_t Recorder::event_count(vexa_mqtt_event_type_t t) const {
  size_t n = 0;
  for (const auto& e : events())
    if (e.type == t) n++;
  return n;
}

// Starts the scripted broker with the free port followed by the step strings as arguments, then
// blocks until it prints READY so the client connects only after the peer is listening.
ScriptedPeer::ScriptedPeer(const std::vector<std::string>& steps) {
  port_ = norva_test::free_tcp_port();
  std::vector<std::string> argv = {norva_test::python(),
                                   norva_test::source_dir() + "/tests/mqtt/scripted_broker.py",
                                   std::to_string(port_)};
  argv.insert(argv.end(), steps.begin(), steps.end());
  proc_.start(argv);
  proc_.wait_for_output("READY");
}

bool ScriptedPeer::wait(const std::string& text, int ms) const {
  return proc_.wait_for_output(text, std::chrono::milliseconds(ms));
}

// Collects rx(0), rx(1), and so on until the first empty result; each call rereads the whole
// output.
std::vector<std::string> ScriptedPeer::rx_all() const {
  std::vector<std::string> all;
  for (size_t i = 0; !rx(i).empty(); i++) all.push_back(rx(i));
  return all;
}

// Returns the text after the n-th "RX " up to its newline. For example, output "RX 10ab\nRX 30\n"
// gives "10ab" for n=0, "30" for n=1 and "" for n=2.
std::string ScriptedPeer::rx(size_t n) const {
  std::string out = proc_.output();
  size_t pos = 0, seen = 0;
  while ((pos = out.find("RX ", pos)) != std::string::npos) {
    size_t end = out.find('\n', pos);
    if (seen++ == n) return out.substr(pos + 3, end - pos - 3);
    pos = end;
  }
  return "";
}

// Credentials and client id are set after basic(), and the recorder is attached last, so the
// handlers are in place before any connect.
void aim_at_peer(Handle& h, Recorder& r, int port, bool v5) {
  h.basic(port, v5);
  h.set(VEXA_MQTTOPT_USERNAME, "user");
  h.set(VEXA_MQTTOPT_PASSWORD, "pass");
  h.set(VEXA_MQTTOPT_CLIENTID, "cid");
  r.attach(h);
}

// The peer accepts the socket, reads one packet, answers with the CONNACK constant for the chosen
// protocol version, then runs rest, which is appended in order.
std::vector<std::string> after_connect(bool v5, std::vector<std::string> rest) {
  std::vector<std::string> steps = {"accept", "recv", v5 ? kConnack5 : kConnack3};
  steps.insert(steps.end(), rest.begin(), rest.end());
  return steps;
}

// Decodes each pair of hex digits into one byte, and a trailing odd digit is dropped: "4142F"
// yields "AB". A pair that is not hex makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes a small Python script to a temporary directory, runs it through popen with key and msg as
// shell arguments, and keeps the first output line with trailing CR/LF stripped. Returns "" if
// popen fails or the script prints nothing.
std::string hmac_sha256_hex(const std::string& key, const std::string& msg) {
  norva_test::TempDir dir;
  std::string script = dir.file("h.py");
  norva_test::write_file(script,
                         "import hmac,hashlib,sys\n"
                         "print(hmac.new(sys.argv[1].encode(),sys.argv[2].encode(),"
                         "hashlib.sha256).hexdigest().upper())\n");
  std::string cmd = std::string(norva_test::python()) + " " + script + " '" + key + "' '" + msg + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  // 128 bytes holds the 64 hex characters of a SHA-256 digest plus the newline.
  char buf[128] = {0};
  if (fgets(buf, sizeof(buf), f) == nullptr) buf[0] = 0;
  pclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Casts the public void* back to the core handle to ask whether it holds a connection.
bool is_connected(Handle& h) { return core_mqtt_is_connected(static_cast<core_mqtt_handle_t*>(h.h)); }

// Counts the entries of pub_list while holding pub_mutex, so the receive and process threads
// cannot change the list during the count.
size_t pending_qos1(Handle& h) {
  auto* raw = static_cast<core_mqtt_handle_t*>(h.h);
  core_mqtt_lock lock(raw, raw->pub_mutex);
  size_t n = 0;
  CORE_MQTT_LIST_FOR_EACH_SAFE(pos, next, &raw->pub_list) n++;
  return n;
}

// cond is checked before each recv, so this returns true at once if cond already holds. The
// deadline is checked only between calls, and a recv that has already started is not cut short, so
// the total time can exceed ms.
bool pump_until(void* h, const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    vexa_mqtt_recv(h);
  }
  return true;
}

}  // namespace mqtt_test
