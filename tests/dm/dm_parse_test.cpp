// Topic levels and the JSON fields of incoming requests and replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dm_parse.h"
#include "vexa_state.h"

namespace {

// Level n is the text after the n-th '/', counted from 1. Text before the first '/' is never a
// level, so "sys/pk" has "pk" as level 1. Level 0, a level past the end and an empty level between
// two separators all give STATE_DM_TOPIC_LEVEL_MISSING.
TEST(DmTopicLevel, TakesTheTextBetweenSeparators) {
  struct Case {
    const char* topic;
    uint32_t level;
    const char* expected;  // null: level missing
  } cases[] = {
      {"/sys/pk/dn/thing/service/Reboot", 1, "sys"},
      {"/sys/pk/dn/thing/service/Reboot", 2, "pk"},
      {"/sys/pk/dn/thing/service/Reboot", 3, "dn"},
      {"/sys/pk/dn/thing/service/Reboot", 6, "Reboot"},
      {"/sys/pk/dn/thing/service/Reboot", 7, nullptr},
      {"/ext/rrpc/123/sys/pk/dn/thing/service/SyncFacePictures", 3, "123"},
      {"/ext/rrpc/123/sys/pk/dn/thing/service/SyncFacePictures", 9, "SyncFacePictures"},
      {"/sys/pk/", 2, "pk"},      // a trailing '/' closes the level
      {"/sys/pk/", 3, nullptr},   // and opens none
      {"/sys//dn", 2, nullptr},   // empty level
      {"/", 1, nullptr},
      {"", 1, nullptr},
      {"sys/pk", 1, "pk"},        // counting starts at the first '/'
      {"/a/b", 0, nullptr},
  };
  // SCOPED_TRACE puts the topic and level into any failure message, so a failing row of the table
  // can be told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " level " + std::to_string(c.level));
    const char* level = nullptr;
    uint32_t len = 0;
    int32_t res = dm_topic_level(c.topic, static_cast<uint32_t>(strlen(c.topic)), c.level, &level, &len);
    if (c.expected == nullptr) {
      // On a missing level only the result code is checked; level and len are not looked at.
      EXPECT_EQ(res, STATE_DM_TOPIC_LEVEL_MISSING);
    } else {
      ASSERT_EQ(res, STATE_SUCCESS);
      // The result is a pointer into the topic plus a length, with no terminator, so it is
      // compared through std::string(level, len).
      EXPECT_EQ(std::string(level, len), c.expected);
    }
  }
}

// With a length of 7 only "/sys/pk" is visible, so the end of the length closes level 2 just as
// the end of the string would. "dn" lies past that length, so level 3 counts as missing.
TEST(DmTopicLevel, NeverReadsPastTheGivenLength) {
  const char topic[] = "/sys/pk/dn";
  const char* level = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(dm_topic_level(topic, 7, 2, &level, &len), STATE_SUCCESS);
  EXPECT_EQ(std::string(level, len), "pk");
  EXPECT_EQ(dm_topic_level(topic, 7, 3, &level, &len), STATE_DM_TOPIC_LEVEL_MISSING);
}

// The id may be a JSON number or a string of decimal digits up to UINT64_MAX. For example,
// 18446744073709551616 is one past UINT64_MAX and is refused as out of range, as are hex, empty
// and boolean ids. A space between the key and its colon makes the id not found.
TEST(DmParseRequest, ReadsIdAndParamsOrRefuses) {
  struct Case {
    const char* payload;
    int32_t status;
    uint64_t id;
    // The expected params value is the raw JSON text of the value, whether an object, an array or
    // a number.
    const char* params;
  } cases[] = {
      {"{\"id\":\"42\",\"version\":\"1.0\",\"params\":{\"a\":{\"b\":1}}}", 0, 42, "{\"a\":{\"b\":1}}"},
      {"{\"id\":7,\"params\":[1,2]}", 0, 7, "[1,2]"},
      {"{\"id\":\"18446744073709551615\",\"params\":1}", 0, UINT64_MAX, "1"},
      {"{\"id\":\"18446744073709551616\",\"params\":1}", STATE_USER_INPUT_OUT_OF_RANGE, 0, nullptr},
      {"{\"id\":\"0x10\",\"params\":{}}", STATE_USER_INPUT_OUT_OF_RANGE, 0, nullptr},
      {"{\"id\":\"\",\"params\":{}}", STATE_USER_INPUT_OUT_OF_RANGE, 0, nullptr},
      {"{\"id\":true,\"params\":{}}", STATE_USER_INPUT_OUT_OF_RANGE, 0, nullptr},
      {"{\"params\":{}}", STATE_JSON_VALUE_NOT_FOUND, 0, nullptr},
      {"{\"id\":\"3\"}", STATE_DM_PARAMS_MISSING, 0, nullptr},
      {"{\"id\" : \"3\",\"params\":{}}", STATE_JSON_VALUE_NOT_FOUND, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    uint64_t id = 0;
    const char* params = nullptr;
    uint32_t params_len = 0;
    ASSERT_EQ(dm_parse_request(c.payload, static_cast<uint32_t>(strlen(c.payload)), &id, &params, &params_len),
              c.status);
    // The outputs are checked only for rows that expect success.
    if (c.status == STATE_SUCCESS) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(std::string(params, params_len), c.params);
    }
  }
}

// Id, code and data are required, in any order, and message is optional. The id must fit in 32
// bits: 4294967295 is accepted and 4294967296 is refused.
TEST(DmParseGenericReply, NeedsIdCodeAndDataButNotMessage) {
  dm_generic_reply_t r;
  const char ok[] = "{\"code\":200,\"data\":{\"x\":[1]},\"id\":\"5\",\"message\":\"success\"}";
  // sizeof minus one leaves the array's terminating zero out of the length.
  ASSERT_EQ(dm_parse_generic_reply(ok, sizeof(ok) - 1, &r), STATE_SUCCESS);
  EXPECT_EQ(r.msg_id, 5u);
  EXPECT_EQ(r.code, 200u);
  // data comes back as the raw JSON text of the value, with no copy made.
  EXPECT_EQ(std::string(r.data, r.data_len), "{\"x\":[1]}");
  EXPECT_EQ(std::string(r.message, r.message_len), "success");

  const char no_message[] = "{\"id\":\"4294967295\",\"code\":0,\"data\":null}";
  ASSERT_EQ(dm_parse_generic_reply(no_message, sizeof(no_message) - 1, &r), STATE_SUCCESS);
  EXPECT_EQ(r.msg_id, 4294967295u);
  // An absent message gives a null pointer and a zero length.
  EXPECT_EQ(r.message, nullptr);
  EXPECT_EQ(r.message_len, 0u);

  // Each payload lacks data, code or id, has an id past 32 bits, or has a code that is a string.
  const char* bad[] = {
      "{\"code\":200,\"id\":\"5\"}",
      "{\"code\":200,\"data\":{}}",
      "{\"id\":\"5\",\"data\":{}}",
      "{\"id\":\"4294967296\",\"code\":200,\"data\":{}}",
      "{\"id\":\"5\",\"code\":\"x\",\"data\":{}}",
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    // Only a negative result is required here, not any particular code.
    EXPECT_LT(dm_parse_generic_reply(p, static_cast<uint32_t>(strlen(p)), &r), 0);
  }
}

}  // namespace
