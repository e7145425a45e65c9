// Test host of the data-model tests: a mosquitto broker, the cloud peer
// (dm_cloud.py) and a device made of an MQTT handle, its receive thread and
// a data-model handle whose application handler records what it gets and
// answers service calls the way an application would.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norva_test/mosquitto.h"
#include "norva_test/support.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"

namespace dm_test {

// A received record, copied out of the handler call.
struct Rec {
  int type = -1;
  std::string pk, dn, rrpc_id, service_id;
  uint64_t msg_id = 0;
  uint32_t code = 0;
  std::string text;  // params or data
  bool has_message = false;
  std::string message;
};

struct CloudMsg {
  std::string topic;
  std::string payload;
};

class Cloud {
 public:
  bool start();
  int broker_port() const { return broker_->port(); }
  // Cloud output since `mark` (a value of mark()).
  size_t mark() const { return proc_.output().size(); }
  std::vector<CloudMsg> messages(size_t since) const;
  bool wait_check(int n, std::string* failure);
  bool wait_messages(size_t since, const std::string& topic_prefix, size_t count);
  std::string output() const { return proc_.output(); }

 private:
  std::unique_ptr<norva_test::Mosquitto> broker_;
  norva_test::Process proc_;
};

class Device {
 public:
  Device(Cloud* cloud, std::string device_name) : cloud_(cloud), dn_(std::move(device_name)) {}
  ~Device();
  // Connects, attaches the data-model handle, subscribes the receive filters.
  bool start();
  void stop_receiving();
  void release_dm();
  void release_mqtt();

  // Orders the cloud to publish; with an expectation it checks the device's answer.
  int cloud_publish(const std::string& topic, const std::string& payload, const std::string& expect_topic = "",
                    const std::string& expect_payload = "");
  std::vector<Rec> records();
  bool wait_records(size_t count);

  void* mqtt = nullptr;
  void* dm = nullptr;
  const std::string pk = "pk1";
  const std::string& dn() const { return dn_; }
  std::atomic<int> subacks{0};

 private:
  static void on_dm(void* dm, const vexa_dm_recv_t* recv, void* userdata);
  static void on_mqtt(void* handle, const vexa_mqtt_recv_t* packet, void* userdata);

  Cloud* cloud_;
  std::string dn_;
  std::thread rx_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::vector<Rec> recs_;
  static std::atomic<int> next_cmd_;
};

std::string hex(const std::string& bytes);

}  // namespace dm_test
