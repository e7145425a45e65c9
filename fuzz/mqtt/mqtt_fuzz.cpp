// Feeds fuzz input to the MQTT packet decoders directly (the rest of the
// input as the body of each incoming packet type), then to the client as
// the bytes a server sends: a CONNACK first, then packets read by
// vexa_mqtt_recv (PUBLISH with MQTT 5 properties, SUBACK/UNSUBACK, PUBACK,
// ...). The first input byte picks the protocol version. The network is a
// fake portfile over the input buffer.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "mqtt_codec.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

const uint8_t* g_data;
size_t g_left;
uint64_t g_clock;
int g_net;

void* f_malloc(uint32_t size, const char*) { return malloc(size); }
void f_free(void* p) { free(p); }
uint64_t f_time() { return g_clock += 7; }
void f_sleep(uint64_t) {}
void* f_net_init() { return &g_net; }
int32_t f_net_setopt(void*, core_sysdep_network_option_t, void*) { return 0; }
int32_t f_net_establish(void*) { return 0; }
int32_t f_net_recv(void*, uint8_t* buf, uint32_t len, uint32_t, core_sysdep_addr_t*) {
  size_t n = len < g_left ? len : g_left;
  memcpy(buf, g_data, n);
  g_data += n;
  g_left -= n;
  return static_cast<int32_t>(n);
}
int32_t f_net_send(void*, const uint8_t*, uint32_t len, uint32_t, core_sysdep_addr_t*) {
  return static_cast<int32_t>(len);
}
int32_t f_net_deinit(void** h) {
  *h = nullptr;
  return 0;
}
void f_rand(uint8_t* out, uint32_t len) { memset(out, 0x5A, len); }
void* f_mutex_init() {
  auto* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  pthread_mutex_init(m, nullptr);
  return m;
}
void f_lock(void* m) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)); }
void f_unlock(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }
void f_mutex_deinit(void** m) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(*m));
  free(*m);
  *m = nullptr;
}

const vexa_sysdep_portfile_t kFake = {f_malloc, f_free, f_time, f_sleep, f_net_init, f_net_setopt,
                                      f_net_establish, f_net_recv, f_net_send, f_net_deinit, f_rand,
                                      f_mutex_init, f_lock, f_unlock, f_mutex_deinit};

int32_t log_cb(int32_t, const char*) { return 0; }

volatile uint32_t g_sink;

// Reads every byte a record points at, so an overrun shows up under ASan.
void touch(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) g_sink += p[i];
}

void touch_props(vexa_mqtt_user_property_t* const* ups) {
  for (int i = 0; i < VEXA_MQTT_USER_PROPERTY_MAX; i++)
    if (ups[i]) {
      touch(ups[i]->key.value, ups[i]->key.len);
      touch(ups[i]->value.value, ups[i]->value.len);
    }
}

void on_recv(void*, const vexa_mqtt_recv_t* p, void*) {
  if (p->type == VEXA_MQTTRECV_PUBLISH) {
    touch(reinterpret_cast<const uint8_t*>(p->data.pub.topic), p->data.pub.topic_len);
    touch(p->data.pub.payload, p->data.pub.payload_len);
    if (p->data.pub.pub_prop) touch_props(p->data.pub.pub_prop->user_property);
  } else if (p->type == VEXA_MQTTRECV_CONNACK) {
    touch_props(p->data.connack.property.user_property);
    if (p->data.connack.property.assigned_clientid) g_sink += strlen(p->data.connack.property.assigned_clientid);
  }
}

void touch_general(const core_mqtt_general_property_t& p) {
  touch_props(p.user_property);
  if (p.assigned_clientid) g_sink += strlen(p.assigned_clientid);
}

// Every decoder over an exact-size copy of the body, so that a read past it
// shows up under ASan.
void decode_all(bool v5, const uint8_t* data, size_t size) {
  uint32_t len = static_cast<uint32_t>(size);
  uint8_t* body = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  memcpy(body, data, size);
  uint32_t value = 0, used = 0;
  if (core_mqtt_vbi_decode(body, len, &value, &used) == 0 && used > len) abort();
  core_mqtt_connack_t ack;
  if (core_mqtt_decode_connack(&kFake, body, len, v5, size > 0 && (body[0] & 1), &ack) == 0) {
    touch_general(ack.props);
    core_mqtt_general_property_release(&kFake, &ack.props);
  }
  for (uint8_t qos = 0; qos <= 1; qos++) {
    core_mqtt_publish_t pub;
    if (core_mqtt_decode_publish(&kFake, body, len, qos, v5, &pub) == 0) {
      touch(reinterpret_cast<const uint8_t*>(pub.topic), pub.topic_len);
      touch(pub.payload, pub.payload_len);
      touch_general(pub.props);
      core_mqtt_general_property_release(&kFake, &pub.props);
    }
  }
  uint16_t id = 0;
  uint8_t reason = 0;
  if (core_mqtt_decode_puback(body, len, v5, &id, &reason) == 0) g_sink += id + reason;
  for (bool suback : {true, false}) {
    uint32_t offset = 0;
    core_mqtt_ack_t a;
    while (core_mqtt_decode_ack(body, len, v5, suback, &offset, &a) > 0) g_sink += a.packet_id + a.code;
  }
  free(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vexa_sysdep_set_portfile(&kFake);
  vexa_state_set_logcb(log_cb);
  uint8_t version = data[0] & 1;
  decode_all(version != 0, data + 1, size - 1);
  g_data = data + 1;
  g_left = size - 1;

  void* h = vexa_mqtt_init();
  if (h == nullptr) return 0;
  char host[] = "fuzz", user[] = "u", pass[] = "p", cid[] = "c", filter[] = "/+/#";
  uint8_t off = 0;
  uint32_t ms = 10;
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_HOST, host);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_USERNAME, user);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_PASSWORD, pass);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_CLIENTID, cid);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_VERSION, &version);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECONNECT_ENABLED, &off);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_TIMEOUT_MS, &ms);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_REPUB_TIMEOUT_MS, &ms);
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_RECV_HANDLER, reinterpret_cast<void*>(&on_recv));
  vexa_mqtt_topic_map_t map = {filter, &on_recv, nullptr};
  vexa_mqtt_setopt(h, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &map);

  // Under MQTT 5 the client takes up to 4 topic aliases from the server.
  vexa_mqtt_conn_property_t conn = {};
  conn.topic_alias_max = 4;
  if ((version ? vexa_mqtt_connect_with_prop(h, &conn) : vexa_mqtt_connect(h)) == STATE_SUCCESS) {
    // QoS 1 publishes (under the CONNACK's limits) so that PUBACKs can match
    // pending nodes and the process pass has something to resend.
    uint8_t payload[] = "x";
    char topic[] = "/t/x";
    vexa_mqtt_pub(h, topic, payload, 1, 1);
    vexa_mqtt_pub(h, topic, payload, 1, 1);
    for (int i = 0; i < 64 && g_left > 0; i++) {
      if (vexa_mqtt_recv(h) < 0) break;
      vexa_mqtt_process(h);
    }
  }
  vexa_mqtt_deinit(&h);
  return 0;
}
