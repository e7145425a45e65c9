// The device registry of the local cloud: a JSON file
//   {"cloud": {"username": "...", "password": "..."},
//    "devices": [{"product_key": "...", "device_name": "...", "device_secret": "..."}]}
// re-read whenever its modification time changes, so devices can be added
// while the broker runs.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <utility>

namespace devcloud {

class DeviceRegistry {
 public:
  explicit DeviceRegistry(std::string path) : path_(std::move(path)) {}
  // Secret of a device, or empty when unknown.
  std::string secret(const std::string& product_key, const std::string& device_name);
  bool is_cloud(const std::string& username, const std::string& password);

 private:
  void refresh();
  std::string path_;
  time_t mtime_ = 0;
  long mtime_ns_ = -1;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  std::string cloud_user_, cloud_password_;
};

// Checks a device sign-in: user name "<dn>&<pk>", a client id carrying the
// signing parameters, and the upper-case hex HMAC-SHA256 password.
// Returns the product key and device name on success.
bool check_device_login(DeviceRegistry& registry, const std::string& username,
                        const std::string& client_id, const std::string& password,
                        std::string* product_key, std::string* device_name);

// The device a topic addresses: "/sys/<pk>/<dn>/...", "/ext/rrpc/<id>/sys/<pk>/<dn>/..."
// or "/<pk>/<dn>/...". False when the topic names no device.
bool topic_device(const std::string& topic, std::string* product_key, std::string* device_name);

std::string hmac_sha256_hex_upper(const std::string& key, const std::string& text);

}  // namespace devcloud
