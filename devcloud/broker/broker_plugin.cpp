// Broker plugin of the local cloud: device sign-in against the registry,
// per-device topic rights, and delivery of the cloud's messages on a device's
// topics straight to that device's session, without a subscription, as the
// platform does.
//
// Configuration:  plugin /path/norva_broker_plugin.so
//                 plugin_opt_registry /path/registry.json
//                 plugin_opt_online /path/online.json   (optional)
// The online file lists the devices signed in now, rewritten at every
// sign-in and sign-out, for the operator view.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "device_registry.h"

namespace {

struct Device {
  std::string product_key;
  std::string device_name;
};

// Connections are keyed by the broker's client object, not by client id: a
// device that signs in again while its old connection is still open takes
// over the session, and the old connection's sign-out comes after the new
// sign-in under the same client id.
struct PluginState {
  std::unique_ptr<devcloud::DeviceRegistry> registry;
  std::set<const mosquitto*> cloud_clients;          // connections signed in as the cloud
  std::map<const mosquitto*, Device> devices;        // device connections
  std::map<std::string, std::string> device_session; // "<pk>/<dn>" -> client id
  // Signed-in device connections and the time of their sign-in, by
  // connection: a device that takes over its own session briefly has two.
  std::map<const mosquitto*, std::pair<Device, long>> online;
  std::string online_path;
};

PluginState* g_state = nullptr;
mosquitto_plugin_id_t* g_id = nullptr;

std::string str(const char* s) { return s ? s : ""; }

// Writes the online file whole and renames it into place, so a reader never
// sees half of it. Names are registry entries and need no JSON escaping
// beyond quotes and backslashes.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

void write_online() {
  if (g_state->online_path.empty()) return;
  std::string doc = "{\"signed_in\": [";
  const char* sep = "";
  for (const auto& [client, entry] : g_state->online) {
    const Device& d = entry.first;
    doc += sep;
    doc += "{\"product_key\": " + json_string(d.product_key) + ", \"device_name\": " + json_string(d.device_name) +
           ", \"since\": " + std::to_string(entry.second) + "}";
    sep = ", ";
  }
  doc += "]}\n";
  std::string tmp = g_state->online_path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  bool ok = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::rename(tmp.c_str(), g_state->online_path.c_str());
}

int on_basic_auth(int, void* event_data, void*) {
  auto* ev = static_cast<mosquitto_evt_basic_auth*>(event_data);
  std::string client_id = str(mosquitto_client_id(ev->client));
  std::string user = str(ev->username);
  std::string pass = str(ev->password);
  if (g_state->registry->is_cloud(user, pass)) {
    g_state->cloud_clients.insert(ev->client);
    return MOSQ_ERR_SUCCESS;
  }
  Device d;
  if (!devcloud::check_device_login(*g_state->registry, user, client_id, pass, &d.product_key,
                                    &d.device_name)) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "devcloud: refused sign-in of user '%s'", user.c_str());
    return MOSQ_ERR_AUTH;
  }
  g_state->cloud_clients.erase(ev->client);
  g_state->devices[ev->client] = d;
  g_state->device_session[d.product_key + "/" + d.device_name] = client_id;
  g_state->online[ev->client] = {d, static_cast<long>(std::time(nullptr))};
  write_online();
  mosquitto_log_printf(MOSQ_LOG_NOTICE, "devcloud: device %s/%s signed in", d.product_key.c_str(),
                       d.device_name.c_str());
  return MOSQ_ERR_SUCCESS;
}

int on_acl_check(int, void* event_data, void*) {
  auto* ev = static_cast<mosquitto_evt_acl_check*>(event_data);
  if (g_state->cloud_clients.count(ev->client)) return MOSQ_ERR_SUCCESS;
  auto it = g_state->devices.find(ev->client);
  if (it == g_state->devices.end()) return MOSQ_ERR_ACL_DENIED;
  if (ev->access == MOSQ_ACL_UNSUBSCRIBE) return MOSQ_ERR_SUCCESS;
  std::string pk, dn;
  if (!devcloud::topic_device(str(ev->topic), &pk, &dn)) return MOSQ_ERR_ACL_DENIED;
  return pk == it->second.product_key && dn == it->second.device_name ? MOSQ_ERR_SUCCESS
                                                                      : MOSQ_ERR_ACL_DENIED;
}

int on_message(int, void* event_data, void*) {
  auto* ev = static_cast<mosquitto_evt_message*>(event_data);
  if (!g_state->cloud_clients.count(ev->client)) return MOSQ_ERR_SUCCESS;
  std::string pk, dn;
  if (!devcloud::topic_device(str(ev->topic), &pk, &dn)) return MOSQ_ERR_SUCCESS;
  auto s = g_state->device_session.find(pk + "/" + dn);
  if (s != g_state->device_session.end()) {
    mosquitto_broker_publish_copy(s->second.c_str(), ev->topic, static_cast<int>(ev->payloadlen),
                                  ev->payload, ev->qos, false, nullptr);
  }
  // The copy above is the one delivery; normal routing would hand a
  // subscribed device the same message twice.
  return MOSQ_ERR_ACL_DENIED;
}

int on_disconnect(int, void* event_data, void*) {
  auto* ev = static_cast<mosquitto_evt_disconnect*>(event_data);
  std::string client_id = str(mosquitto_client_id(ev->client));
  g_state->cloud_clients.erase(ev->client);
  auto it = g_state->devices.find(ev->client);
  if (it != g_state->devices.end()) {
    std::string key = it->second.product_key + "/" + it->second.device_name;
    g_state->devices.erase(it);
    bool taken_over = false;
    for (const auto& [client, device] : g_state->devices)
      taken_over |= str(mosquitto_client_id(client)) == client_id;
    auto s = g_state->device_session.find(key);
    if (!taken_over && s != g_state->device_session.end() && s->second == client_id)
      g_state->device_session.erase(s);
  }
  if (g_state->online.erase(ev->client)) write_online();
  return MOSQ_ERR_SUCCESS;
}

}  // namespace

extern "C" {

int mosquitto_plugin_version(int count, const int* versions) {
  for (int i = 0; i < count; i++)
    if (versions[i] == 5) return 5;
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void**, struct mosquitto_opt* options,
                          int option_count) {
  std::string registry, online;
  for (int i = 0; i < option_count; i++) {
    if (std::strcmp(options[i].key, "registry") == 0) registry = str(options[i].value);
    if (std::strcmp(options[i].key, "online") == 0) online = str(options[i].value);
  }
  if (registry.empty()) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "devcloud: plugin_opt_registry is required");
    return MOSQ_ERR_INVAL;
  }
  g_id = identifier;
  g_state = new PluginState;
  g_state->registry = std::make_unique<devcloud::DeviceRegistry>(registry);
  g_state->online_path = online;
  write_online();  // nobody is signed in after a (re)start
  mosquitto_callback_register(g_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr, nullptr);
  mosquitto_callback_register(g_id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, nullptr);
  mosquitto_callback_register(g_id, MOSQ_EVT_MESSAGE, on_message, nullptr, nullptr);
  mosquitto_callback_register(g_id, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr, nullptr);
  return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_cleanup(void*, struct mosquitto_opt*, int) {
  mosquitto_callback_unregister(g_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
  mosquitto_callback_unregister(g_id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
  mosquitto_callback_unregister(g_id, MOSQ_EVT_MESSAGE, on_message, nullptr);
  mosquitto_callback_unregister(g_id, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr);
  delete g_state;
  g_state = nullptr;
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
