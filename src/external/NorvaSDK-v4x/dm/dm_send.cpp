// vexa_dm_send: topics and payloads of the ten message types.
#include <string.h>

#include "core_diag.h"
#include "core_dm.h"
#include "core_global.h"
#include "core_guard.h"
#include "core_mqtt.h"
#include "core_string.h"
#include "vexa_state.h"

namespace {

// The id is quoted text, params is inserted as given so it must already be JSON, and ack is the
// bare digit 1 or 0. For example, id 7, params {"a":1} and post_reply 1 give
// {"id":"7","version":"1.0","params":{"a":1},"sys":{"ack":1}}.
const char kRequestFmt[] = "{\"id\":\"%s\",\"version\":\"1.0\",\"params\":%s,\"sys\":{\"ack\":%s}}";
// code is a bare number and data is inserted as given, so data must already be JSON text.
const char kReplyFmt[] = "{\"id\":\"%s\",\"code\":%s,\"data\":%s}";

struct Target {
  dm_handle_t *dm;
  void *mqtt;
  const char *topic;
};

int32_t _dm_publish(const Target &t, const uint8_t *payload, uint32_t len) {
  return vexa_mqtt_pub(t.mqtt, const_cast<char *>(t.topic), const_cast<uint8_t *>(payload), len, 0);
}

// Takes a fresh id from core_global_sorel_id_next and reports the request diagnostic (direction 0)
// before publishing, so a failed publish still leaves that record. On success it returns the id
// instead of STATE_SUCCESS, so the caller can match it against the msg_id of a later generic
// reply.
int32_t _dm_send_request(const Target &t, const char *params) {
  if (params == nullptr) return STATE_DM_PARAMS_MISSING;
  const vexa_sysdep_portfile_t *s = t.dm->sysdep;
  int32_t id = 0;
  core_global_sorel_id_next(s, &id);
  dm_diag(s, 0, static_cast<uint32_t>(id));
  // Twelve bytes hold any int32_t in decimal: "-2147483648" is eleven characters plus the NUL.
  char id_text[12] = {0};
  core_int2str(id, id_text, nullptr);
  const char *args[] = {id_text, params, t.dm->post_reply.load() != 0 ? "1" : "0"};
  char *payload = nullptr;
  int32_t res = core_sprintf(s, &payload, kRequestFmt, args, 3, DM_MODULE_NAME);
  if (res < 0) return res;
  core::block<char> hold(s, payload);
  res = _dm_publish(t, reinterpret_cast<const uint8_t *>(payload), static_cast<uint32_t>(strlen(payload)));
  return res == STATE_SUCCESS ? id : res;
}

int32_t _dm_send_reply(const Target &t, uint64_t msg_id, uint32_t code, const char *data) {
  if (data == nullptr) return STATE_DM_DATA_MISSING;
  const vexa_sysdep_portfile_t *s = t.dm->sysdep;
  // Twenty-one bytes hold the twenty digits of UINT64_MAX plus the NUL; eleven hold the ten digits
  // of UINT32_MAX plus the NUL.
  char id_text[21] = {0};
  char code_text[11] = {0};
  core_uint642str(msg_id, id_text, nullptr);
  core_uint2str(code, code_text, nullptr);
  const char *args[] = {id_text, code_text, data};
  char *payload = nullptr;
  int32_t res = core_sprintf(s, &payload, kReplyFmt, args, 3, DM_MODULE_NAME);
  if (res < 0) return res;
  core::block<char> hold(s, payload);
  return _dm_publish(t, reinterpret_cast<const uint8_t *>(payload), static_cast<uint32_t>(strlen(payload)));
}

// Checks the type's own fields and builds its topic.
int32_t _dm_topic(const dm_handle_t *dm, const vexa_dm_msg_t *msg, const char *pk, const char *dn, char **topic) {
  const char *fmt = nullptr;
  // pk and dn fill the first two placeholders unless a case reorders them, and count is how many
  // args the format uses. Example: a sync service reply with rrpc id r1, pk, dn and service s
  // gives /ext/rrpc/r1/sys/pk/dn/thing/service/s, the same topic shape as the request it answers.
  const char *args[4] = {pk, dn, nullptr, nullptr};
  uint8_t count = 2;
  switch (msg->type) {
    case VEXA_DMMSG_PROPERTY_POST:
      fmt = "/sys/%s/%s/thing/event/property/post";
      break;
    case VEXA_DMMSG_EVENT_POST:
      if (msg->data.event_post.event_id == nullptr) return STATE_DM_EVENT_ID_MISSING;
      fmt = "/sys/%s/%s/thing/event/%s/post";
      args[2] = msg->data.event_post.event_id;
      count = 3;
      break;
    case VEXA_DMMSG_PROPERTY_SET_REPLY:
      fmt = "/sys/%s/%s/thing/service/property/set_reply";
      break;
    case VEXA_DMMSG_ASYNC_SERVICE_REPLY:
      if (msg->data.async_service_reply.service_id == nullptr) return STATE_DM_SERVICE_ID_MISSING;
      fmt = "/sys/%s/%s/thing/service/%s_reply";
      args[2] = msg->data.async_service_reply.service_id;
      count = 3;
      break;
    case VEXA_DMMSG_SYNC_SERVICE_REPLY:
      if (msg->data.sync_service_reply.rrpc_id == nullptr) return STATE_DM_RRPC_ID_MISSING;
      if (msg->data.sync_service_reply.service_id == nullptr) return STATE_DM_SERVICE_ID_MISSING;
      fmt = "/ext/rrpc/%s/sys/%s/%s/thing/service/%s";
      args[0] = msg->data.sync_service_reply.rrpc_id;
      args[1] = pk;
      args[2] = dn;
      args[3] = msg->data.sync_service_reply.service_id;
      count = 4;
      break;
    case VEXA_DMMSG_RAW_DATA:
      fmt = "/sys/%s/%s/thing/model/up_raw";
      break;
    case VEXA_DMMSG_RAW_SERVICE_REPLY:
      if (msg->data.raw_service_reply.rrpc_id == nullptr) return STATE_DM_RRPC_ID_MISSING;
      fmt = "/ext/rrpc/%s/sys/%s/%s/thing/model/down_raw";
      args[0] = msg->data.raw_service_reply.rrpc_id;
      args[1] = pk;
      args[2] = dn;
      count = 3;
      break;
    case VEXA_DMMSG_GET_DESIRED:
      fmt = "/sys/%s/%s/thing/property/desired/get";
      break;
    case VEXA_DMMSG_DELETE_DESIRED:
      fmt = "/sys/%s/%s/thing/property/desired/delete";
      break;
    case VEXA_DMMSG_PROPERTY_BATCH_POST:
      fmt = "/sys/%s/%s/thing/event/property/batch/post";
      break;
    default:
      return STATE_USER_INPUT_OUT_OF_RANGE;
  }
  return core_sprintf(dm->sysdep, topic, fmt, args, count, DM_MODULE_NAME);
}

}  // namespace

// Checks run in this order: null input, type range, attached MQTT handle, then product key and
// device name. Each of the last two is taken from the message when set and otherwise from the MQTT
// handle. The topic is built before the payload, so a missing event, service or rrpc id fails
// before any message id is drawn.
extern "C" int32_t vexa_dm_send(void *dm_handle, const vexa_dm_msg_t *msg) {
  auto *dm = static_cast<dm_handle_t *>(dm_handle);
  if (dm == nullptr || msg == nullptr) return STATE_USER_INPUT_NULL;
  if (static_cast<uint32_t>(msg->type) >= VEXA_DMMSG_MAX) return STATE_USER_INPUT_OUT_OF_RANGE;
  void *mqtt = dm->mqtt_handle.load();
  if (mqtt == nullptr) return STATE_DM_MQTT_HANDLE_MISSING;
  const char *pk = msg->product_key != nullptr ? msg->product_key : core_mqtt_get_product_key(mqtt);
  if (pk == nullptr) return STATE_USER_INPUT_PRODUCT_KEY_MISSING;
  const char *dn = msg->device_name != nullptr ? msg->device_name : core_mqtt_get_device_name(mqtt);
  if (dn == nullptr) return STATE_USER_INPUT_DEVICE_NAME_MISSING;

  char *topic = nullptr;
  int32_t res = _dm_topic(dm, msg, pk, dn, &topic);
  if (res < 0) return res;
  core::block<char> hold(dm->sysdep, topic);
  Target t{dm, mqtt, topic};
  // Request types return the new message id; reply and raw types return the publish status.
  switch (msg->type) {
    case VEXA_DMMSG_PROPERTY_POST:
      return _dm_send_request(t, msg->data.property_post.params);
    case VEXA_DMMSG_EVENT_POST:
      return _dm_send_request(t, msg->data.event_post.params);
    case VEXA_DMMSG_GET_DESIRED:
      return _dm_send_request(t, msg->data.get_desired.params);
    case VEXA_DMMSG_DELETE_DESIRED:
      return _dm_send_request(t, msg->data.delete_desired.params);
    case VEXA_DMMSG_PROPERTY_BATCH_POST:
      return _dm_send_request(t, msg->data.property_batch_post.params);
    case VEXA_DMMSG_PROPERTY_SET_REPLY: {
      const auto &r = msg->data.property_set_reply;
      return _dm_send_reply(t, r.msg_id, r.code, r.data);
    }
    case VEXA_DMMSG_ASYNC_SERVICE_REPLY: {
      const auto &r = msg->data.async_service_reply;
      return _dm_send_reply(t, r.msg_id, r.code, r.data);
    }
    case VEXA_DMMSG_SYNC_SERVICE_REPLY: {
      const auto &r = msg->data.sync_service_reply;
      return _dm_send_reply(t, r.msg_id, r.code, r.data);
    }
    // Raw types publish the caller's bytes unchanged, with no JSON wrapper and no message id.
    case VEXA_DMMSG_RAW_DATA:
      return _dm_publish(t, msg->data.raw_data.data, msg->data.raw_data.data_len);
    case VEXA_DMMSG_RAW_SERVICE_REPLY:
      return _dm_publish(t, msg->data.raw_service_reply.data, msg->data.raw_service_reply.data_len);
    default:
      return STATE_USER_INPUT_OUT_OF_RANGE;
  }
}
