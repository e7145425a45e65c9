/*
 * Splits topics into levels and pulls decimal ids and JSON field views out of data-model payloads
 * for the receive handlers. dm_topic_level counts slashes, and dm_parse_uint turns digits into a
 * bounded 64-bit value. The two payload parsers find fields with core_json_value and run ids and
 * codes through dm_parse_uint. Results point into the caller's topic or payload, so they live only
 * as long as those bytes.
 */
#include "dm_parse.h"

#include "core_string.h"
#include "vexa_state.h"

extern "C" {

// Example: "/sys/pk/dn/thing" (16 bytes) with n = 2. The second '/' is at index 4, so the level
// runs from 5 up to the '/' at 7, giving "pk" of length 2. For "/a/" with n = 2 no second
// separator is found, because index 2 is the last character.
int32_t dm_topic_level(const char *topic, uint32_t topic_len, uint32_t n, const char **level, uint32_t *level_len) {
  if (topic == nullptr || level == nullptr || level_len == nullptr) return STATE_USER_INPUT_NULL;
  if (n == 0) return STATE_DM_TOPIC_LEVEL_MISSING;
  uint32_t seen = 0;
  uint32_t start = 0;
  bool found = false;
  // A '/' in the last position ends the topic, it opens no level.
  for (uint32_t i = 0; i + 1 < topic_len; i++) {
    if (topic[i] == '/' && ++seen == n) {
      start = i + 1;
      found = true;
      break;
    }
  }
  if (!found) return STATE_DM_TOPIC_LEVEL_MISSING;
  uint32_t end = start;
  while (end < topic_len && topic[end] != '/') end++;
  // An empty level names nothing: as good as missing.
  if (end == start) return STATE_DM_TOPIC_LEVEL_MISSING;
  *level = topic + start;
  *level_len = end - start;
  return STATE_SUCCESS;
}

int32_t dm_parse_uint(const char *text, uint32_t len, uint64_t max, uint64_t *out) {
  if (text == nullptr || out == nullptr) return STATE_USER_INPUT_NULL;
  if (len == 0 || len > 20) return STATE_USER_INPUT_OUT_OF_RANGE;
  uint64_t value = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return STATE_USER_INPUT_OUT_OF_RANGE;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // value * 10 + digit stays within 64 bits only when value <= (UINT64_MAX - digit) / 10. With
    // value 1844674407370955161, digit 5 passes (the result is UINT64_MAX) and digit 6 is
    // rejected.
    if (value > (UINT64_MAX - digit) / 10) return STATE_USER_INPUT_OUT_OF_RANGE;
    value = value * 10 + digit;
  }
  if (value > max) return STATE_USER_INPUT_OUT_OF_RANGE;
  *out = value;
  return STATE_SUCCESS;
}

// msg_id is written only after both fields are found. Any failing status of the params lookup is
// reported as STATE_DM_PARAMS_MISSING.
int32_t dm_parse_request(const char *payload, uint32_t len, uint64_t *msg_id, const char **params,
                         uint32_t *params_len) {
  if (payload == nullptr || msg_id == nullptr || params == nullptr || params_len == nullptr) {
    return STATE_USER_INPUT_NULL;
  }
  const char *id = nullptr;
  uint32_t id_len = 0;
  int32_t res = core_json_value(payload, len, "id", 2, &id, &id_len);
  if (res < 0) return res;
  uint64_t value = 0;
  if ((res = dm_parse_uint(id, id_len, UINT64_MAX, &value)) < 0) return res;
  if (core_json_value(payload, len, "params", 6, params, params_len) < 0) return STATE_DM_PARAMS_MISSING;
  *msg_id = value;
  return STATE_SUCCESS;
}

int32_t dm_parse_generic_reply(const char *payload, uint32_t len, dm_generic_reply_t *out) {
  if (payload == nullptr || out == nullptr) return STATE_USER_INPUT_NULL;
  const char *value = nullptr;
  uint32_t value_len = 0;
  uint64_t number = 0;
  int32_t res;
  if ((res = core_json_value(payload, len, "id", 2, &value, &value_len)) < 0 ||
      (res = dm_parse_uint(value, value_len, UINT32_MAX, &number)) < 0) {
    return res;
  }
  // The cast loses nothing because the maximum passed was UINT32_MAX. out->msg_id is already set
  // if a later field fails, so out is meaningful only on success.
  out->msg_id = static_cast<uint32_t>(number);
  if ((res = core_json_value(payload, len, "code", 4, &value, &value_len)) < 0 ||
      (res = dm_parse_uint(value, value_len, UINT32_MAX, &number)) < 0) {
    return res;
  }
  out->code = static_cast<uint32_t>(number);
  if (core_json_value(payload, len, "data", 4, &out->data, &out->data_len) < 0) return STATE_DM_DATA_MISSING;
  if (core_json_value(payload, len, "message", 7, &out->message, &out->message_len) < 0) {
    out->message = nullptr;
    out->message_len = 0;
  }
  return STATE_SUCCESS;
}

}  // extern "C"
