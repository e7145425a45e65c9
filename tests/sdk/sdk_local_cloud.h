// The local cloud for face SDK tests: an HTTPS content server, the HTTP/2
// file endpoint and, on request, the broker, all on loopback with the test
// PKI; a face SDK configuration pointing at them; person callbacks that
// record what they receive.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivu_mv_api.h"
#include "norva_test/mosquitto.h"
#include "norva_test/support.h"

namespace sdk_test {

extern const char kProductKey[];
extern const char kDeviceName[];
extern const char kDeviceSecret[];
extern const char kCloudUser[];
extern const char kCloudPassword[];

class LocalCloud {
 public:
  LocalCloud() = default;
  // Starts the content server and the file endpoint; false when one fails.
  bool start();
  // A file served by the content server, and its URL.
  void put(const std::string& name, const std::string& bytes);
  std::string url(const std::string& name) const;
  int content_port() const { return content_port_; }
  // Connections the content server has accepted so far (one more is used to ask).
  int content_connections() const;
  // Bytes stored by the file endpoint under a store id ("" when none).
  std::string stored(const std::string& store_id) const;
  size_t stored_count() const;
  std::string registry_path() const { return dir_.file("registry.json"); }

  const std::string& data_path() const { return data_; }
  const std::string& ca_pem() const { return ca_pem_; }
  int h2_port() const { return h2_port_; }
  // Stops the file endpoint (uploads then fail).
  void stop_file_endpoint() { h2_.stop(); }
  // Starts it again on its port, with the files stored so far; false on failure.
  bool restart_file_endpoint();

  // Starts the broker (TLS, device sign-in by the registry); false on failure.
  bool start_broker();
  int mqtt_port() const { return broker_ ? broker_->tls_port() : 0; }
  // Starts the cloud peer: subscribes to `subs`, then publishes `pubs`
  // (topic, payload); its output lists what it received.
  bool start_peer(norva_test::Process& peer, const std::vector<std::string>& subs,
                  const std::vector<std::pair<std::string, std::string>>& pubs = {}) const;

  // A configuration for this cloud (handles left empty).
  kivu_mv_config_t config() const;

 private:
  bool start_file_endpoint(int port);

  norva_test::TempDir dir_;
  std::string data_, content_, store_, ca_pem_;
  norva_test::Process content_srv_, h2_;
  std::unique_ptr<norva_test::Mosquitto> broker_;
  int content_port_ = 0;
  int h2_port_ = 0;
};

// Waits for "<word> ready port=N" in a child's output; 0 on time-out.
int ready_port(const norva_test::Process& p, const std::string& word);

// Person callbacks that record their calls; results and a gate per face id.
struct Recorder {
  struct Added {
    std::string face_id, user_info, picture;
    bool zero_after_picture = false;
    bool has_picture = false;
    std::vector<std::string> features;
    bool features_null = true;
    int valid = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Added> added;
  std::vector<std::string> deleted;
  int delete_all_calls = 0;
  std::map<std::string, int> add_result;     // face id -> result (default 0)
  std::map<std::string, int> delete_result;  // face id -> result (default 0)
  int adds_allowed = -1;                     // adds beyond this count wait; -1 = none wait
  int adds_arrived = 0;

  // Lets `n` adds in total finish; -1 lets all through.
  void allow_adds(int n);
  bool wait_arrived(int n);
  void install();
  static Recorder* current;
};

// Messages the cloud peer received on a topic, in order.
std::vector<std::string> peer_messages(const norva_test::Process& peer, const std::string& topic);

// Calls a service the way the data-model receive handler does.
struct ServiceReply {
  int result = 0;
  std::string text;
  bool has_response = false;
};
ServiceReply call_service(const std::string& service, const std::string& params);

// The store id of the group file last uploaded for a group ("" when none).
std::string query_store_id(const std::string& group_id);

// Starts a sync of the description at url and waits for the job to end.
bool run_sync(const std::string& url, const char* service = "SyncFacePictures");

}  // namespace sdk_test
