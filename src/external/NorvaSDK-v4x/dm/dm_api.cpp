// Data-model handle: creation, options, attaching to an MQTT handle, release.
#include <new>

#include "core_dm.h"
#include "core_global.h"
#include "core_mqtt.h"
#include "vexa_state.h"

// Each entry is appended to the MQTT handle with the data-model handle as userdata by _dm_attach,
// and removed by vexa_dm_deinit with the same topic, handler and userdata. dm_recv_generic_reply
// serves all four reply topics; each other handler serves one topic.
const dm_recv_topic_t g_dm_recv_topics[DM_RECV_TOPIC_COUNT] = {
    {"/sys/+/+/thing/event/+/post_reply", dm_recv_generic_reply},
    {"/sys/+/+/thing/service/property/set", dm_recv_property_set},
    {"/sys/+/+/thing/service/+", dm_recv_async_service_invoke},
    {"/ext/rrpc/+/sys/+/+/thing/service/+", dm_recv_sync_service_invoke},
    {"/sys/+/+/thing/model/down_raw", dm_recv_raw_data},
    {"/sys/+/+/thing/model/up_raw_reply", dm_recv_raw_data_reply},
    {"/ext/rrpc/+/sys/+/+/thing/model/down_raw", dm_recv_raw_sync_service_invoke},
    {"/sys/+/+/thing/property/desired/get_reply", dm_recv_generic_reply},
    {"/sys/+/+/thing/property/desired/delete_reply", dm_recv_generic_reply},
    {"/sys/+/+/thing/event/property/batch/post_reply", dm_recv_generic_reply},
};

namespace {

// The MQTT handle tells its process handlers when it is being released; from
// then on the data-model handle must not touch it.
void _dm_core_mqtt_process_handler(void *context, vexa_mqtt_event_t *, core_mqtt_process_data_t *data) {
  // Every other process event is ignored. Once the pointer is cleared, vexa_dm_send returns
  // STATE_DM_MQTT_HANDLE_MISSING and vexa_dm_deinit skips removing the maps and the handler.
  if (data == nullptr || data->type != CORE_MQTTPROC_TYPE_HANDLE_RELEASED) return;
  static_cast<dm_handle_t *>(context)->mqtt_handle.store(nullptr);
}

// Stores the handle before appending anything, then appends the ten maps in table order and stops
// at the first negative status; maps already appended and the stored handle stay in place. The
// process handler is appended only after all ten maps.
int32_t _dm_attach(dm_handle_t *dm, void *mqtt) {
  dm->mqtt_handle.store(mqtt);
  for (const auto &t : g_dm_recv_topics) {
    vexa_mqtt_topic_map_t map = {const_cast<char *>(t.topic), t.handler, dm};
    int32_t res = vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_APPEND_TOPIC_MAP, &map);
    if (res < 0) return res;
  }
  core_mqtt_process_handler_t notification = {_dm_core_mqtt_process_handler, dm};
  return core_mqtt_setopt(mqtt, CORE_MQTTOPT_APPEND_PROCESS_HANDLER, &notification);
}

}  // namespace

extern "C" {

// Returns null when no complete portfile is registered or the allocation fails. The handle is
// constructed in portfile memory, so vexa_dm_deinit must run the destructor and free it through
// the same portfile. post_reply starts at 1, so requests ask for an acknowledgement until it is
// changed.
void *vexa_dm_init(void) {
  const vexa_sysdep_portfile_t *sysdep = vexa_sysdep_get_portfile();
  if (sysdep == nullptr) return nullptr;
  void *mem = sysdep->core_sysdep_malloc(sizeof(dm_handle_t), DM_MODULE_NAME);
  if (mem == nullptr) return nullptr;
  auto *dm = new (mem) dm_handle_t{};
  dm->sysdep = sysdep;
  dm->mqtt_handle.store(nullptr);
  dm->recv_handler.store(nullptr);
  dm->userdata.store(nullptr);
  dm->post_reply.store(1);
  core_global_init(sysdep);
  return dm;
}

// Every option needs non-null data. For the MQTT and receive-handler options, data is the value
// itself (the handle or the function pointer); for POST_REPLY it points to one byte, where any
// nonzero value gives ack 1.
int32_t vexa_dm_setopt(void *dm_handle, vexa_dm_option_t option, void *data) {
  auto *dm = static_cast<dm_handle_t *>(dm_handle);
  if (dm == nullptr || data == nullptr) return STATE_USER_INPUT_NULL;
  switch (option) {
    case VEXA_DMOPT_MQTT_HANDLE:
      return _dm_attach(dm, data);
    case VEXA_DMOPT_RECV_HANDLER:
      dm->recv_handler.store(reinterpret_cast<vexa_dm_recv_handler_t>(data));
      return STATE_SUCCESS;
    case VEXA_DMOPT_USERDATA:
      dm->userdata.store(data);
      return STATE_SUCCESS;
    case VEXA_DMOPT_POST_REPLY:
      dm->post_reply.store(*static_cast<uint8_t *>(data));
      return STATE_SUCCESS;
    default:
      return STATE_USER_INPUT_OUT_OF_RANGE;
  }
}

// The caller's pointer is cleared first and the removal statuses are ignored. The portfile is read
// out before the destructor because the handle's memory is gone after the free. core_global_deinit
// pairs with the core_global_init in vexa_dm_init.
int32_t vexa_dm_deinit(void **dm_handle) {
  if (dm_handle == nullptr || *dm_handle == nullptr) return STATE_USER_INPUT_NULL;
  auto *dm = static_cast<dm_handle_t *>(*dm_handle);
  *dm_handle = nullptr;
  void *mqtt = dm->mqtt_handle.load();
  if (mqtt != nullptr) {
    // Either may fail when the MQTT handle is on its way out; nothing to do then.
    core_mqtt_process_handler_t notification = {_dm_core_mqtt_process_handler, dm};
    core_mqtt_setopt(mqtt, CORE_MQTTOPT_REMOVE_PROCESS_HANDLER, &notification);
    for (const auto &t : g_dm_recv_topics) {
      vexa_mqtt_topic_map_t map = {const_cast<char *>(t.topic), t.handler, dm};
      vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_REMOVE_TOPIC_MAP, &map);
    }
  }
  const vexa_sysdep_portfile_t *sysdep = dm->sysdep;
  dm->~dm_handle_t();
  sysdep->core_sysdep_free(dm);
  core_global_deinit(sysdep);
  return STATE_SUCCESS;
}

}  // extern "C"
