// Fuzzes the data-model receive handlers with arbitrary topics and payloads.
// Input: handler selector (1 byte), topic length (1 byte), topic, payload.
// Topic and payload are copied into blocks of their exact size so that any
// read past them is caught.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core_dm.h"
#include "posix_port.h"
#include "vexa_dm_api.h"
#include "vexa_sysdep.h"

namespace {

// Volatile, so the sums in touch cannot be optimised away and every byte really gets read.
volatile uint32_t g_sink;

// Reads each of the len bytes. With a len of 0 nothing is read, so a null pointer with a zero
// length passes.
void touch(const void* p, uint32_t len) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; i++) sum += b[i];
  g_sink = g_sink + sum;
}

void touch_str(const char* s) {
  // Null fields are skipped rather than passed to strlen.
  if (s != nullptr) touch(s, static_cast<uint32_t>(strlen(s)));
}

// Reads everything the record says is there.
void on_recv(void*, const vexa_dm_recv_t* r, void*) {
  touch_str(r->product_key);
  touch_str(r->device_name);
  switch (r->type) {
    case VEXA_DMRECV_GENERIC_REPLY:
      touch(r->data.generic_reply.data, r->data.generic_reply.data_len);
      // The message is optional, so it is read only when present.
      if (r->data.generic_reply.message != nullptr) touch(r->data.generic_reply.message, r->data.generic_reply.message_len);
      break;
    case VEXA_DMRECV_PROPERTY_SET:
      touch(r->data.property_set.params, r->data.property_set.params_len);
      break;
    case VEXA_DMRECV_ASYNC_SERVICE_INVOKE:
      touch_str(r->data.async_service_invoke.service_id);
      touch(r->data.async_service_invoke.params, r->data.async_service_invoke.params_len);
      break;
    case VEXA_DMRECV_SYNC_SERVICE_INVOKE:
      touch_str(r->data.sync_service_invoke.rrpc_id);
      touch_str(r->data.sync_service_invoke.service_id);
      touch(r->data.sync_service_invoke.params, r->data.sync_service_invoke.params_len);
      break;
    case VEXA_DMRECV_RAW_DATA_REPLY:
    case VEXA_DMRECV_RAW_DATA:
      touch(r->data.raw_data.data, r->data.raw_data.data_len);
      break;
    case VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE:
      touch_str(r->data.raw_service_invoke.rrpc_id);
      touch(r->data.raw_service_invoke.data, r->data.raw_service_invoke.data_len);
      break;
    default:
      // Any record type not listed here traps, so the fuzzer reports an unexpected type as a
      // crash.
      __builtin_trap();
  }
}

void* dm_handle() {
  // Built only once, on first use: the port is set before init, and no MQTT handle is attached.
  static void* dm = [] {
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    void* h = vexa_dm_init();
    vexa_dm_setopt(h, VEXA_DMOPT_RECV_HANDLER, reinterpret_cast<void*>(on_recv));
    return h;
  }();
  return dm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The selector byte picks a handler from the table, taken modulo its count.
  const dm_recv_topic_t& target = g_dm_recv_topics[data[0] % DM_RECV_TOPIC_COUNT];
  size_t topic_len = data[1];
  // Clamped to the bytes that remain. For example, size 5 with data[1] 200 gives a topic of 3
  // bytes and an empty payload.
  if (topic_len > size - 2) topic_len = size - 2;
  std::vector<char> topic(data + 2, data + 2 + topic_len);
  std::vector<uint8_t> payload(data + 2 + topic_len, data + size);
  // Asks for capacity equal to size, so a read past the end leaves the allocation.
  topic.shrink_to_fit();
  payload.shrink_to_fit();

  vexa_mqtt_recv_t packet;
  memset(&packet, 0, sizeof(packet));
  packet.type = VEXA_MQTTRECV_PUBLISH;
  // Empty parts are passed as null with a zero length.
  packet.data.pub.topic = topic.empty() ? nullptr : topic.data();
  packet.data.pub.topic_len = static_cast<uint16_t>(topic_len);
  packet.data.pub.payload = payload.empty() ? nullptr : payload.data();
  packet.data.pub.payload_len = static_cast<uint32_t>(payload.size());
  // The data-model handle arrives as userdata, and the MQTT handle is null.
  target.handler(nullptr, &packet, dm_handle());
  return 0;
}
