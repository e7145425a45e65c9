/*
 * Runs a loopback test cloud for the face SDK as child processes. start() makes the data, content
 * and store directories, writes a registry of the device and the cloud user, and launches an HTTPS
 * content server and an HTTP/2 file endpoint on port 0, learning their ports from each child's
 * "ready port=" line. start_broker() adds a TLS broker that signs clients in by that registry, and
 * start_peer() runs a cloud peer whose output peer_messages() splits by topic. config() copies the
 * ports, so it must follow those starts. Recorder forwards the SDK's person callbacks to one
 * static instance.
 */
#include "sdk_local_cloud.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include <dirent.h>

#include "downloader.h"
#include "kivu_sdk_util.h"

namespace sdk_test {

const char kProductKey[] = "pkFace01";
const char kDeviceName[] = "devFace01";
const char kDeviceSecret[] = "secretFace0123456789";
const char kCloudUser[] = "cloud";
const char kCloudPassword[] = "cloudpass";

// For output "h2_file_endpoint ready port=43121" it returns 43121; it returns 0 if the marker does
// not appear within 20 seconds.
int ready_port(const norva_test::Process& p, const std::string& word) {
  const std::string marker = word + " ready port=";
  if (!p.wait_for_output(marker, std::chrono::seconds(20))) return 0;
  std::smatch m;
  std::string out = p.output();
  if (!std::regex_search(out, m, std::regex(word + " ready port=([0-9]+)"))) return 0;
  return std::atoi(m[1].str().c_str());
}

// Port 0 lets the system pick a free port; uploads land in store_, where stored() reads them.
bool LocalCloud::start_file_endpoint(int port) {
  const auto& pki = norva_test::test_pki();
  return h2_.start({norva_test::python(), norva_test::source_dir() + "/devcloud/h2_file_endpoint.py", "--port",
                    std::to_string(port), "--cert", pki.server_crt, "--key", pki.server_key, "--registry",
                    registry_path(), "--store", store_});
}

bool LocalCloud::restart_file_endpoint() {
  h2_.stop();
  // Reuses h2_port_ so SDK configurations already built keep a valid port; fails if the new
  // process reports another port.
  return start_file_endpoint(h2_port_) && ready_port(h2_, "h2_file_endpoint") == h2_port_;
}

bool LocalCloud::start() {
  const auto& pki = norva_test::test_pki();
  data_ = dir_.file("data");
  content_ = dir_.file("content");
  store_ = dir_.file("store");
  for (const auto& d : {data_, content_, store_}) ::mkdir(d.c_str(), 0755);
  ca_pem_ = norva_test::read_file(pki.ca_crt);
  std::string registry = std::string("{\"devices\":[{\"product_key\":\"") + kProductKey + "\",\"device_name\":\"" +
                         kDeviceName + "\",\"device_secret\":\"" + kDeviceSecret + "\"}],\"cloud\":{\"username\":\"" +
                         kCloudUser + "\",\"password\":\"" + kCloudPassword + "\"}}";
  norva_test::write_file(registry_path(), registry);
  const std::string src = norva_test::source_dir();
  if (!content_srv_.start({norva_test::python(), src + "/devcloud/content_server.py", "--root", content_, "--port", "0",
                           "--cert", pki.server_crt, "--key", pki.server_key})) {
    return false;
  }
  if (!start_file_endpoint(0)) return false;
  content_port_ = ready_port(content_srv_, "content_server");
  h2_port_ = ready_port(h2_, "h2_file_endpoint");
  return content_port_ > 0 && h2_port_ > 0;
}

bool LocalCloud::start_broker() {
  norva_test::MosquittoConfig mc;
  // Only the TLS listener runs and anonymous clients are refused, so the SDK and the peer must
  // sign in with registry credentials.
  mc.plain = false;
  mc.tls = true;
  mc.allow_anonymous = false;
  mc.plugin = norva_test::binary_dir() + "/devcloud/norva_broker_plugin.so";
  mc.extra.push_back("plugin_opt_registry " + registry_path());
  broker_ = std::make_unique<norva_test::Mosquitto>(mc);
  return broker_->start();
}

bool LocalCloud::start_peer(norva_test::Process& peer, const std::vector<std::string>& subs,
                            const std::vector<std::pair<std::string, std::string>>& pubs) const {
  // mqtt_port() is 0 until start_broker succeeds, so the peer needs the broker first.
  std::vector<std::string> argv = {norva_test::python(), norva_test::source_dir() + "/tests/sdk/cloud_peer.py",
                                   "--port", std::to_string(mqtt_port()), "--ca", norva_test::test_pki().ca_crt,
                                   "--user", kCloudUser, "--password", kCloudPassword};
  for (const auto& s : subs) {
    argv.push_back("--sub");
    argv.push_back(s);
  }
  for (const auto& p : pubs) {
    argv.push_back("--pub");
    argv.push_back(p.first);
    argv.push_back(p.second);
  }
  return peer.start(argv) && peer.wait_for_output("cloud_peer ready", std::chrono::seconds(20));
}

// Each received message is an output line "MSG <topic> <payload>"; the trailing space in the
// prefix keeps topic "a/b" from matching "a/bc".
std::vector<std::string> peer_messages(const norva_test::Process& peer, const std::string& topic) {
  std::vector<std::string> out;
  std::string all = peer.output();
  const std::string prefix = "MSG " + topic + " ";
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = all.substr(pos, end - pos);
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return out;
}

void LocalCloud::put(const std::string& name, const std::string& bytes) {
  norva_test::write_file(content_ + "/" + name, bytes);
}

std::string LocalCloud::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(content_port_) + "/" + name;
}

// An empty id would name the store directory itself, so it returns "" directly.
std::string LocalCloud::stored(const std::string& store_id) const {
  if (store_id.empty()) return std::string();
  return norva_test::read_file(store_ + "/" + store_id);
}

int LocalCloud::content_connections() const {
  download_chunk_t chunk{nullptr, 0};
  // The stats request is itself a connection to the content server; -1 on download failure or when
  // "connections" is not a number.
  if (http_download(url("_stats").c_str(), &chunk) != 0) return -1;
  // Parsing with the length avoids relying on a terminating zero; the parsed tree keeps its own
  // copies, so the buffer is freed right after.
  kivu::JsonPtr j(cJSON_ParseWithLength(chunk.memory, static_cast<size_t>(chunk.size)));
  std::free(chunk.memory);
  const cJSON* n = cJSON_GetObjectItem(j.get(), "connections");
  return cJSON_IsNumber(n) ? n->valueint : -1;
}

size_t LocalCloud::stored_count() const {
  size_t n = 0;
  DIR* d = opendir(store_.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

kivu_mv_config_t LocalCloud::config() const {
  kivu_mv_config_t c;
  std::memset(&c, 0, sizeof c);
  // The ".invalid" hosts never resolve; callers such as the Report suite override public_instance
  // and mqtt_url.
  c.public_instance = 1;
  c.mqtt_url = "mqtt.invalid";
  c.http2_url = "h2.invalid";
  c.product_key = kProductKey;
  c.device_name = kDeviceName;
  c.device_secret = kDeviceSecret;
  c.data_path = data_.c_str();
  c.update_mode = 1;
  c.cfg_log.lvl = 0;
  c.cfg_log.dst = 0;
  c.cfg_log.log_path = data_.c_str();
  c.cfg_log.max_size_log_mb = 10;
  // The c_str() pointers into data_ and ca_pem_ stay valid only while this LocalCloud lives and
  // those strings stay unchanged.
  c.http2_port = static_cast<uint16_t>(h2_port_);
  c.http2_host = "127.0.0.1";
  c.ca_cert = ca_pem_.c_str();
  c.mqtt_port = static_cast<uint16_t>(mqtt_port());
  return c;
}

// The callbacks get only an unused void*, so they reach the recorder through this pointer set by
// install(); one Recorder is active at a time.
Recorder* Recorder::current = nullptr;

namespace {

// Records under mu and counts the arrival, wakes wait_arrived, then blocks while its arrival
// number exceeds adds_allowed: with adds_allowed 2 the third add waits until allow_adds(3) or
// allow_adds(-1). The result comes from add_result, default 0.
int rec_add(kivu_person_t* p, void*) {
  Recorder* r = Recorder::current;
  std::unique_lock<std::mutex> lock(r->mu);
  Recorder::Added a;
  a.face_id = p->face_id;
  a.user_info = p->user_info;
  a.valid = p->valid;
  a.has_picture = p->pic_data != nullptr;
  if (p->pic_data) {
    a.picture.assign(reinterpret_cast<const char*>(p->pic_data), p->pic_size);
    a.zero_after_picture = p->pic_data[p->pic_size] == 0;
  }
  a.features_null = p->features == nullptr;
  for (int i = 0; i < p->feature_num; ++i) a.features.push_back(p->features[i]);
  r->added.push_back(a);
  int me = ++r->adds_arrived;
  r->cv.notify_all();
  r->cv.wait(lock, [r, me] { return r->adds_allowed < 0 || me <= r->adds_allowed; });
  auto it = r->add_result.find(a.face_id);
  return it == r->add_result.end() ? 0 : it->second;
}

int rec_delete(const char* face_id, void*) {
  Recorder* r = Recorder::current;
  std::lock_guard<std::mutex> lock(r->mu);
  r->deleted.push_back(face_id);
  auto it = r->delete_result.find(face_id);
  return it == r->delete_result.end() ? 0 : it->second;
}

int rec_delete_all(void*) {
  Recorder* r = Recorder::current;
  std::lock_guard<std::mutex> lock(r->mu);
  ++r->delete_all_calls;
  return 0;
}

}  // namespace

void Recorder::allow_adds(int n) {
  std::lock_guard<std::mutex> lock(mu);
  adds_allowed = n;
  cv.notify_all();
}

bool Recorder::wait_arrived(int n) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), [&] { return adds_arrived >= n; });
}

void Recorder::install() {
  current = this;
  register_add_person(rec_add, nullptr);
  register_delete_person(rec_delete, nullptr);
  register_delete_all(rec_delete_all, nullptr);
}

ServiceReply call_service(const std::string& service, const std::string& params) {
  ServiceReply r;
  char* response = nullptr;
  uint32_t len = 0;
  // The handler may allocate a response; it is copied by len and freed here.
  r.result = face_event_handler(static_cast<int32_t>(service.size()), service.c_str(),
                                static_cast<int32_t>(params.size()), params.c_str(), &response, &len);
  if (response) {
    r.has_response = true;
    r.text.assign(response, len);
    std::free(response);
  }
  return r;
}

std::string query_store_id(const std::string& group_id) {
  auto r = call_service("QueryAddedUserInfo", "{\"GroupID\": \"" + group_id + "\"}");
  kivu::JsonPtr j(cJSON_Parse(r.text.c_str()));
  const char* s = kivu::member_text(j.get(), "StoreID");
  return s ? s : "";
}

bool run_sync(const std::string& url, const char* service) {
  ServiceReply r = call_service(service, "{\"FacePicURL\": \"" + url + "\"}");
  // Accepts only this exact reply text, then waits up to 60 seconds for the deploy status to
  // return to 0.
  if (r.result != 0 || r.text != "{\"SyncPicStatus\": 0}") return false;
  return norva_test::wait_until([] { return get_deploy_status() == 0; }, std::chrono::seconds(60));
}

}  // namespace sdk_test
