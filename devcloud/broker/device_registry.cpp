/*
 * Loads a JSON registry of device secrets and cloud credentials, checks device sign-ins against
 * it, and finds the device a topic names. The registry object rereads its file lazily: both
 * lookups, secret() and is_cloud(), call refresh() first, and that reparses only when the file's
 * modification time has changed. check_device_login rebuilds the signed text from the user name
 * and client id and compares its HMAC-SHA256, keyed with the device secret from the registry, with
 * the password. topic_device works only on the topic string and uses no registry state.
 */
#include "device_registry.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace devcloud {

namespace {

// Lets a unique_ptr free the parse tree on every return path from refresh().
struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// Yields an empty string when the key is missing, is not a string, or obj is null, so absent
// fields read as empty.
std::string json_text(const cJSON* obj, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// Keeps empty fields. "/sys/a" gives "", "sys", "a", and an empty input gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

// mtime_ns_ starts at -1, so the first call always reads the file. If stat fails, the previous
// contents stay in use. A parse failure returns before the stored time is updated, so the next
// lookup tries again.
void DeviceRegistry::refresh() {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return;
  if (st.st_mtim.tv_sec == mtime_ && st.st_mtim.tv_nsec == mtime_ns_) return;
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_Parse(ss.str().c_str()));
  if (!root) return;  // keep the last good registry while a writer is midway
  mtime_ = st.st_mtim.tv_sec;
  mtime_ns_ = st.st_mtim.tv_nsec;
  // The map is rebuilt from scratch, so devices removed from the file stop signing in. If an entry
  // is listed twice, the later one wins. A missing "devices" array leaves the map empty.
  secrets_.clear();
  const cJSON* devices = cJSON_GetObjectItemCaseSensitive(root.get(), "devices");
  const cJSON* d = nullptr;
  cJSON_ArrayForEach(d, devices) {
    secrets_[{json_text(d, "product_key"), json_text(d, "device_name")}] = json_text(d, "device_secret");
  }
  const cJSON* cloud = cJSON_GetObjectItemCaseSensitive(root.get(), "cloud");
  // A missing "cloud" object leaves both strings empty, which turns off cloud sign-in.
  cloud_user_ = json_text(cloud, "username");
  cloud_password_ = json_text(cloud, "password");
}

std::string DeviceRegistry::secret(const std::string& product_key, const std::string& device_name) {
  refresh();
  auto it = secrets_.find({product_key, device_name});
  return it == secrets_.end() ? std::string() : it->second;
}

bool DeviceRegistry::is_cloud(const std::string& username, const std::string& password) {
  refresh();
  // The emptiness check stops an empty user name and password from matching an unset cloud
  // account.
  return !cloud_user_.empty() && username == cloud_user_ && password == cloud_password_;
}

std::string hmac_sha256_hex_upper(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &len);
  // Two upper-case hex digits per byte: a byte 0x3A becomes "3A", and a 32-byte SHA-256 digest
  // becomes 64 characters.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool check_device_login(DeviceRegistry& registry, const std::string& username,
                        const std::string& client_id, const std::string& password,
                        std::string* product_key, std::string* device_name) {
  // The split is at the first '&': "dev1&pk1" gives dn "dev1" and pk "pk1", and any later '&'
  // stays in pk.
  size_t amp = username.find('&');
  if (amp == std::string::npos) return false;
  std::string dn = username.substr(0, amp);
  std::string pk = username.substr(amp + 1);
  if (pk.empty() || dn.empty()) return false;

  // "<pk>.<dn>|k=v,...|" or the short form "|k=v,...|".
  size_t bar = client_id.find('|');
  // The id needs a '|', at least one character after it, and a final '|'. "|timestamp=5|" passes
  // with bar 0, while a lone "|" fails because its size 1 is below bar+2.
  if (bar == std::string::npos || client_id.size() < bar + 2 || client_id.back() != '|') return false;
  std::string prefix = client_id.substr(0, bar);
  std::string timestamp;
  // Takes the text between the first and the last bar and splits it on commas. Only timestamp= is
  // used, and a later one overrides an earlier one.
  for (const auto& kv : split(client_id.substr(bar + 1, client_id.size() - bar - 2), ',')) {
    if (kv.rfind("timestamp=", 0) == 0) timestamp = kv.substr(10);
  }
  if (timestamp.empty()) return false;
  std::string text;
  // For dn "d", pk "p" and timestamp "5", the short form signs
  // "clientIddeviceNamedproductKeyptimestamp5". The long form first requires the prefix to be
  // exactly "p.d".
  if (prefix.empty()) {
    text = "clientIddeviceName" + dn + "productKey" + pk + "timestamp" + timestamp;
  } else {
    if (prefix != pk + "." + dn) return false;
    text = "clientId" + pk + "." + dn + "deviceName" + dn + "productKey" + pk + "timestamp" + timestamp;
  }
  std::string secret = registry.secret(pk, dn);
  // An unknown device, or one registered with an empty secret, can never sign in.
  if (secret.empty()) return false;
  std::string expected = hmac_sha256_hex_upper(secret, text);
  // The comparison is exact and case-sensitive, so a lower-case hex password is refused.
  if (password != expected) return false;
  *product_key = pk;
  *device_name = dn;
  return true;
}

// "/sys/p/d/x" reads from index 2, "/ext/rrpc/7/sys/p/d/x" (more than six fields, "sys" at index
// 4) reads from index 5, and "/p/d/x" reads from index 1, each giving p and d.
bool topic_device(const std::string& topic, std::string* product_key, std::string* device_name) {
  std::vector<std::string> lv = split(topic, '/');
  // lv[0] is empty for a topic that starts with '/'.
  if (lv.size() < 3 || !lv[0].empty()) return false;
  size_t at = 1;
  if (lv.size() > 6 && lv[1] == "ext" && lv[2] == "rrpc" && lv[4] == "sys") {
    at = 5;
  } else if (lv[1] == "sys" || lv[1] == "ota" || lv[1] == "shadow") {
    at = 2;
    // Topics under "ota" or "shadow" name no device here.
    if (lv[1] != "sys") return false;
  }
  if (lv.size() < at + 2 || lv[at].empty() || lv[at + 1].empty()) return false;
  // MQTT wildcard segments are refused, so a filter cannot pass for a specific device.
  if (lv[at] == "+" || lv[at] == "#" || lv[at + 1] == "+" || lv[at + 1] == "#") return false;
  *product_key = lv[at];
  *device_name = lv[at + 1];
  return true;
}

}  // namespace devcloud
