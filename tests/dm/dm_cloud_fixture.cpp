/*
 * Runs the host for the data-model tests. Cloud starts a broker and the cloud peer script, then
 * reads the script's output. In that output, "MSG " lines carry a topic and a hex payload, and
 * "CHECK n " lines carry the verdict on a numbered command. Device connects an MQTT handle to the
 * broker, attaches a data-model handle, calls vexa_mqtt_recv on its own thread and subscribes the
 * data-model filters. Commands reach the cloud as JSON on /test/cloud/cmd, with payloads
 * hex-encoded both ways so binary bytes survive. on_dm records each delivered message under mu_
 * and answers property sets, service calls and raw calls.
 */
#include "dm_cloud_fixture.h"

#include <sstream>

#include "posix_port.h"
#include "vexa_sysdep.h"

namespace dm_test {

// Shared by all devices, so command numbers stay distinct for the whole run. This matters because
// wait_check searches the cumulative cloud output for the first matching CHECK line.
std::atomic<int> Device::next_cmd_{1};

// Lowercase, two digits per byte: "\x01\xff" becomes "01ff".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex. The i + 1 bound drops a trailing odd digit, and std::stoi throws on a pair that is
// not hex.
static std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

bool Cloud::start() {
  broker_ = std::make_unique<norva_test::Mosquitto>();
  if (!broker_->start()) return false;
  // start succeeds only if the script prints READY in time.
  proc_.start({norva_test::python(), norva_test::source_dir() + "/tests/dm/dm_cloud.py", "127.0.0.1",
               std::to_string(broker_->port())});
  return proc_.wait_for_output("READY");
}

std::vector<CloudMsg> Cloud::messages(size_t since) const {
  std::vector<CloudMsg> out;
  // since is an offset into the cumulative output, as returned by mark(), so output from earlier
  // tests is skipped.
  std::istringstream in(proc_.output().substr(since));
  std::string line;
  while (std::getline(in, line)) {
    // Only lines that begin with "MSG " are messages; READY, CHECK and other lines are skipped.
    if (line.rfind("MSG ", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    CloudMsg m;
    std::string h;
    fields >> m.topic >> h;
    m.payload = unhex(h);
    out.push_back(m);
  }
  return out;
}

bool Cloud::wait_check(int n, std::string* failure) {
  // The trailing space keeps "CHECK 1" from matching "CHECK 12".
  std::string key = "CHECK " + std::to_string(n) + " ";
  if (!proc_.wait_for_output(key, std::chrono::seconds(10))) {
    *failure = "no answer seen by the cloud";
    return false;
  }
  std::string out = proc_.output();
  size_t at = out.find(key);
  // The verdict is the rest of that line up to its newline.
  std::string rest = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  if (rest == "OK") return true;
  *failure = "cloud got: " + unhex(rest.substr(5));
  return false;
}

bool Cloud::wait_messages(size_t since, const std::string& topic_prefix, size_t count) {
  return norva_test::wait_until(
      [&] {
        size_t n = 0;
        // Counts only messages whose topic starts with the prefix, so a prefix of "/" counts every
        // message.
        for (const auto& m : messages(since)) n += m.topic.rfind(topic_prefix, 0) == 0 ? 1 : 0;
        return n >= count;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(20));
}

// The receive filters of the data-model module: the test host subscribes to
// them itself, the module only registers its handlers.
static const char* const kFilters[] = {
    "/sys/+/+/thing/event/+/post_reply",           "/sys/+/+/thing/service/property/set",
    "/sys/+/+/thing/service/+",                    "/ext/rrpc/+/sys/+/+/thing/service/+",
    "/sys/+/+/thing/model/down_raw",               "/sys/+/+/thing/model/up_raw_reply",
    "/ext/rrpc/+/sys/+/+/thing/model/down_raw",    "/sys/+/+/thing/property/desired/get_reply",
    "/sys/+/+/thing/property/desired/delete_reply", "/sys/+/+/thing/event/property/batch/post_reply",
};

bool Device::start() {
  // Installs the POSIX portfile before any handle is created.
  vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  mqtt = vexa_mqtt_init();
  if (mqtt == nullptr) return false;
  uint16_t port = static_cast<uint16_t>(cloud_->broker_port());
  // Each vexa_mqtt_recv call waits at most 200 ms, so the receive loop notices running_ turning
  // false soon after stop_receiving.
  uint32_t recv_timeout = 200;
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_HOST, const_cast<char*>("127.0.0.1"));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_PORT, &port);
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_PRODUCT_KEY, const_cast<char*>(pk.c_str()));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_DEVICE_NAME, const_cast<char*>(dn_.c_str()));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_DEVICE_SECRET, const_cast<char*>("secret"));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_RECV_TIMEOUT_MS, &recv_timeout);
  // on_mqtt only counts SUBACKs, which is how start knows the filters are acknowledged.
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(on_mqtt));
  vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_USERDATA, this);
  if (vexa_mqtt_connect(mqtt) != 0) return false;

  dm = vexa_dm_init();
  if (dm == nullptr) return false;
  // A data-model handle without its MQTT handle cannot send, so a failure here fails start.
  if (vexa_dm_setopt(dm, VEXA_DMOPT_MQTT_HANDLE, mqtt) != 0) return false;
  vexa_dm_setopt(dm, VEXA_DMOPT_RECV_HANDLER, reinterpret_cast<void*>(on_dm));
  vexa_dm_setopt(dm, VEXA_DMOPT_USERDATA, this);

  running_ = true;
  // The thread starts before subscribing so that SUBACKs are received while start waits for them.
  rx_ = std::thread([this] {
    while (running_) vexa_mqtt_recv(mqtt);
  });
  for (const char* f : kFilters) {
    if (vexa_mqtt_sub(mqtt, const_cast<char*>(f), nullptr, 0, nullptr) < 0) return false;
  }
  // Ten filters, so ten SUBACKs mean every subscription is active before a test publishes.
  return norva_test::wait_until([&] { return subacks.load() == 10; });
}

void Device::stop_receiving() {
  running_ = false;
  // Joins only once; a second call finds the thread no longer joinable.
  if (rx_.joinable()) rx_.join();
}

void Device::release_dm() {
  // vexa_dm_deinit sets dm to null, as the tests check, so a second call does nothing.
  if (dm != nullptr) vexa_dm_deinit(&dm);
}

void Device::release_mqtt() {
  // The receive thread must stop before the handle it calls is freed.
  stop_receiving();
  if (mqtt != nullptr) vexa_mqtt_deinit(&mqtt);
}

Device::~Device() {
  // Stops the thread first, then releases dm before the MQTT handle it is attached to.
  stop_receiving();
  release_dm();
  release_mqtt();
}

int Device::cloud_publish(const std::string& topic, const std::string& payload, const std::string& expect_topic,
                          const std::string& expect_payload) {
  int n = next_cmd_++;
  // Payloads go as hex so arbitrary bytes pass through the JSON; topics are inserted as they are.
  std::string cmd = "{\"n\":" + std::to_string(n) + ",\"topic\":\"" + topic + "\",\"hex\":\"" + hex(payload) + "\"";
  // Without an expected topic the cloud only publishes, and no verdict is awaited.
  if (!expect_topic.empty()) {
    cmd += ",\"expect_topic\":\"" + expect_topic + "\",\"expect_hex\":\"" + hex(expect_payload) + "\"";
  }
  cmd += "}";
  vexa_mqtt_pub(mqtt, const_cast<char*>("/test/cloud/cmd"), reinterpret_cast<uint8_t*>(cmd.data()),
                static_cast<uint32_t>(cmd.size()), 0);
  // The number returned here identifies the CHECK line that wait_check looks for.
  return n;
}

std::vector<Rec> Device::records() {
  // Returns a copy, so callers can read it without holding mu_ while the handler appends.
  std::lock_guard<std::mutex> l(mu_);
  return recs_;
}

bool Device::wait_records(size_t count) {
  return norva_test::wait_until([&] { return records().size() >= count; });
}

void Device::on_mqtt(void*, const vexa_mqtt_recv_t* packet, void* userdata) {
  // Runs on the receive thread, while start and tests read subacks from other threads.
  if (packet->type == VEXA_MQTTRECV_SUBACK) static_cast<Device*>(userdata)->subacks++;
}

// Records the message and answers it as an application would: property sets
// and service calls with code 200 and their params as data, raw calls with
// "R" and their data. The broker also hands the device its own answers (it
// subscribed to the same filters); a raw answer is recognised by its "R".
void Device::on_dm(void* dm, const vexa_dm_recv_t* recv, void* userdata) {
  auto* self = static_cast<Device*>(userdata);
  Rec r;
  r.type = recv->type;
  r.pk = recv->product_key != nullptr ? recv->product_key : "";
  r.dn = recv->device_name != nullptr ? recv->device_name : "";
  // Zero-initialised so that reply fields no case sets stay null.
  vexa_dm_msg_t reply{};
  reply.product_key = recv->product_key;
  reply.device_name = recv->device_name;
  std::string params;
  std::string raw;
  // Only cases that set answer send a reply, after the record is stored.
  bool answer = false;
  switch (recv->type) {
    case VEXA_DMRECV_GENERIC_REPLY: {
      const auto& g = recv->data.generic_reply;
      r.msg_id = g.msg_id;
      r.code = g.code;
      r.text.assign(g.data, g.data_len);
      r.has_message = g.message != nullptr;
      if (g.message != nullptr) r.message.assign(g.message, g.message_len);
      break;
    }
    case VEXA_DMRECV_PROPERTY_SET: {
      const auto& p = recv->data.property_set;
      r.msg_id = p.msg_id;
      r.text.assign(p.params, p.params_len);
      reply.type = VEXA_DMMSG_PROPERTY_SET_REPLY;
      // The reply data is "{}" whatever params arrived.
      reply.data.property_set_reply = {p.msg_id, 200, const_cast<char*>("{}")};
      answer = true;
      break;
    }
    case VEXA_DMRECV_ASYNC_SERVICE_INVOKE: {
      const auto& a = recv->data.async_service_invoke;
      r.msg_id = a.msg_id;
      r.service_id = a.service_id;
      r.text.assign(a.params, a.params_len);
      // params keeps the text alive in this frame, because the reply points into it until
      // vexa_dm_send returns.
      params = r.text;
      reply.type = VEXA_DMMSG_ASYNC_SERVICE_REPLY;
      reply.data.async_service_reply = {a.msg_id, a.service_id, 200, params.data()};
      answer = true;
      break;
    }
    case VEXA_DMRECV_SYNC_SERVICE_INVOKE: {
      const auto& s = recv->data.sync_service_invoke;
      r.msg_id = s.msg_id;
      r.rrpc_id = s.rrpc_id;
      r.service_id = s.service_id;
      r.text.assign(s.params, s.params_len);
      params = r.text;
      reply.type = VEXA_DMMSG_SYNC_SERVICE_REPLY;
      reply.data.sync_service_reply = {s.msg_id, s.rrpc_id, s.service_id, 200, params.data()};
      answer = true;
      break;
    }
    case VEXA_DMRECV_RAW_DATA_REPLY:
    case VEXA_DMRECV_RAW_DATA:
      r.text.assign(reinterpret_cast<const char*>(recv->data.raw_data.data), recv->data.raw_data.data_len);
      break;
    case VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE: {
      const auto& s = recv->data.raw_service_invoke;
      r.rrpc_id = s.rrpc_id;
      r.text.assign(reinterpret_cast<const char*>(s.data), s.data_len);
      // Returns before recording, so echoed answers never show up in records.
      if (!r.text.empty() && r.text[0] == 'R') return;  // our own answer, echoed
      raw = "R" + r.text;
      reply.type = VEXA_DMMSG_RAW_SERVICE_REPLY;
      reply.data.raw_service_reply = {s.rrpc_id, reinterpret_cast<uint8_t*>(raw.data()),
                                      static_cast<uint32_t>(raw.size())};
      answer = true;
      break;
    }
    default:
      break;
  }
  {
    std::lock_guard<std::mutex> l(self->mu_);
    self->recs_.push_back(r);
  }
  // Sent after mu_ is released, so the lock is not held while publishing.
  if (answer) vexa_dm_send(dm, &reply);
}

}  // namespace dm_test
