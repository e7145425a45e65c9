// Recognition result reporting: picture upload, then an "OnMatched" /
// "OnDetect" event or a property history post.
#include "kivu_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivu_sdk_util.h"
#include "norvasdk_http2.h"
#include "time_utils.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"

namespace {

// A fixed-size text field of the result record: it may fill its array
// without a terminator.
std::string field(const char* text, size_t cap) { return std::string(text, strnlen(text, cap)); }

// A malloc'ed copy of s, terminator included, for the senders that take over and free their
// payload; null when memory runs out.
char* dup_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// current_ms_int() as unsigned decimal text. It serves as the message id and as part of the cloud
// file name.
std::string now_ms_text() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(current_ms_int()));
  return buf;
}

}  // namespace

int result_trigger_event(const char* event_id, char* payload) {
  // The payload is owned from entry on, so it is freed on every return, the argument check
  // included.
  kivu::CharPtr owned(payload);
  if (!event_id || !payload) {
    MV_LOGE("result_trigger_event event_id is NULL or event_payload is NULL return -1\r\n");
    return -1;
  }
  vexa_dm_msg_t msg;
  // Zeroed so that every member not set below reaches vexa_dm_send as zero.
  std::memset(&msg, 0, sizeof msg);
  msg.type = VEXA_DMMSG_EVENT_POST;
  msg.data.event_post.event_id = const_cast<char*>(event_id);
  msg.data.event_post.params = payload;
  int32_t res = vexa_dm_send(g_dm_handle, &msg);
  MV_LOGI("result_trigger_event msg_id: %d content: %s\r\n", static_cast<int>(res), payload);
  // A negative result is logged as its magnitude in hex and still returned unchanged.
  if (res < 0) MV_LOGE("result_trigger_event vexa_dm_send failed, res = -0x%04x\r\n", static_cast<unsigned>(-res));
  return res;
}

int history_result_publish(const kivu_mv_match_result_t* result, const char* event_id, char* payload) {
  kivu::CharPtr owned(payload);
  if (!result || !event_id || !payload) {
    MV_LOGE("history_result_publish result is NULL or event_id is NULL or event_payload is NULL return -1\r\n");
    return -1;
  }
  const kivu_mv_config_t* cfg = g_kivu_mv_config;
  // snprintf cuts the topic to 126 characters when the product key and device name are long.
  char topic[127];
  std::snprintf(topic, sizeof topic, "/sys/%s/%s/thing/event/property/history/post", cfg->product_key,
                cfg->device_name);
  MV_LOGI("history_result_publish pub_topic is %s\r\n", topic);
  // The payload goes in unescaped as the event's value, so it must already be JSON text, while the
  // keys and the event id are escaped. The id is the current time, and time is the result's own
  // time_msec.
  std::string message = "{\"id\":" + now_ms_text() +
                        ",\"version\":\"1.0\",\"sys\":{\"ack\":0},\"method\":\"thing.event.property.history.post\","
                        "\"params\":[{\"identity\":{\"productKey\":\"" +
                        kivu::json_escape(cfg->product_key) + "\",\"deviceName\":\"" +
                        kivu::json_escape(cfg->device_name) + "\"},\"events\":[{\"" + kivu::json_escape(event_id) +
                        "\":{\"value\":" + payload + ",\"time\":" + std::to_string(result->time_msec) + "}}]}]}";
  MV_LOGI("history_result_publish payload is %s\r\n", message.c_str());
  // The length excludes the terminator.
  int32_t res = vexa_mqtt_pub(g_mqtt_handle, topic, reinterpret_cast<uint8_t*>(&message[0]),
                              static_cast<uint32_t>(message.size()), 0);
  // A negative publish result becomes -1, and any other result is returned unchanged.
  if (res < 0) {
    MV_LOGE("history_result_publish vexa_mqtt_pub failed, res: -0x%04X\n", static_cast<unsigned>(-res));
    return -1;
  }
  return res;
}

extern "C" int upload_match_result(const kivu_mv_match_result_t* result) {
  if (!result) {
    MV_LOGE("upload_match_result param is invalid\r\n");
    return -1;
  }
  // is_realtime picks the path: 1 sends a live event, 0 a history post, and the history post needs
  // the result's own time.
  if (result->is_realtime > 1 || result->is_realtime < 0) {
    MV_LOGE("upload_match_result param is_realtime is invalid return -1\r\n");
    return -1;
  }
  if (result->is_realtime == 0 && result->time_msec == 0) {
    MV_LOGE("upload_match_result is_realtime is 0, time_msec must greater than 0 return -1\r\n");
    return -1;
  }
  // This acquire load pairs with the release store made when the face SDK stops.
  if (__atomic_load_n(&g_flag_is_running, __ATOMIC_ACQUIRE) != 1) {
    MV_LOGE("upload_match_result sdk is not running return -1\r\n");
    return -1;
  }
  if (!g_dm_handle || !g_mqtt_handle) {
    MV_LOGE("upload_match_result dm_handle is NULL or g_mqtt_handle is NULL return -1\r\n");
    return -1;
  }
  // Only is_matched exactly 1 counts as a match. Any other value reports a detection.
  const bool matched = result->is_matched == 1;
  // These fixed arrays may fill up without a terminator, so they are read only up to their size.
  const std::string device_id = field(result->device_id, sizeof result->device_id);
  const std::string user_pic_id = field(result->user_pic_id, sizeof result->user_pic_id);
  const std::string pic_name = result->pic_name ? result->pic_name : "";
  // Example: device d1, picture u7, time 123 and name a.jpg give m_d1_u7_123_a.jpg when matched,
  // and d_d1_123_a.jpg otherwise.
  std::string cloud_name = matched ? "m_" + device_id + "_" + user_pic_id + "_" + now_ms_text() + "_" + pic_name
                                   : "d_" + device_id + "_" + now_ms_text() + "_" + pic_name;

  kivu::CharPtr store_id;
  // Without picture data or a name nothing is uploaded, store_id stays empty and the report fails
  // below.
  if (result->pic_data && result->pic_name) {
    MV_LOGI("upload_match_result uploading.....\r\n");
    http2_upload_req_t req;
    std::memset(&req, 0, sizeof req);
    req.data = const_cast<uint8_t*>(result->pic_data);
    req.file_name = &cloud_name[0];
    req.size = result->pic_len;
    // The upload's return value is not looked at. Success is judged only by whether it set
    // req.store_id, which is then owned and freed here.
    norvasdk_http2_upload(g_kivu_mv_config, &req);
    store_id.reset(req.store_id);
  }
  if (!store_id) {
    MV_LOGE("upload_match_result after http2 upload cloud_store_id is NULL return -1 please check upload log\r\n");
    return -1;
  }
  std::string payload;
  if (matched) {
    // user_info is escaped reading at most its array size, since it may lack a terminator.
    payload = "{\"UserPicID\": \"" + kivu::json_escape(user_pic_id.c_str()) + "\", \"FaceMatchedPicStorID\": \"" +
              kivu::json_escape(store_id.get()) + "\", \"Similarity\": " + std::to_string(result->similarity) +
              ", \"UserInfo\": \"" + kivu::json_escape(result->user_info, sizeof result->user_info) + "\"}";
  } else {
    MV_LOGI("payload_on_detected cloud_file_name: %s\r\n", store_id.get());
    payload = "{\"StoreID\": \"" + kivu::json_escape(store_id.get()) + "\"}";
  }
  // The store id is already in the payload text, so it is freed before the send.
  store_id.reset();
  const char* event = matched ? "OnMatched" : "OnDetect";
  // Both senders take over and free a malloc'ed payload, so the text is copied out of the string.
  char* owned = dup_text(payload);
  if (!owned) return -1;
  int res = result->is_realtime == 1 ? result_trigger_event(event, owned)
                                     : history_result_publish(result, event, owned);
  MV_LOGI("upload_match_result upload_result %d\r\n", res);
  // Any negative result becomes -1, and every success becomes 0.
  return res < 0 ? -1 : 0;
}
