// Result reporting against the local broker and file endpoint, checked by a
// cloud peer that subscribes to the device's event topics.
#include <cinttypes>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kivu_sdk_util.h"
#include "sdk_local_cloud.h"
#include "time_utils.h"

namespace {

using sdk_test::LocalCloud;
using sdk_test::peer_messages;

// For "OnMatched" this yields "/sys/<product key>/<device name>/thing/event/OnMatched/post", which
// falls under the peer's "/thing/event/#" subscription.
std::string event_topic(const std::string& event) {
  return std::string("/sys/") + sdk_test::kProductKey + "/" + sdk_test::kDeviceName + "/thing/event/" + event + "/post";
}

// Zeroing first leaves user_pic_id, user_info, similarity and time_msec empty or 0 unless a test
// sets them. pic_data points into the caller's string, so the picture must outlive the upload;
// using size() keeps embedded zero bytes.
kivu_mv_match_result_t make_result(int realtime, int matched, const std::string& picture) {
  kivu_mv_match_result_t r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.device_id, "device_id");
  r.is_realtime = realtime;
  r.is_matched = matched;
  r.pic_data = reinterpret_cast<const uint8_t*>(picture.data());
  r.pic_len = static_cast<uint32_t>(picture.size());
  r.pic_name = "test_pic";
  return r;
}

class Report : public ::testing::Test {
 protected:
  // Order matters: config() reads the broker's port, so the cloud, the broker and the subscribed
  // peer must be up before it, and the SDK is initialised last.
  static void SetUpTestSuite() {
    cloud_ = new LocalCloud();
    ASSERT_TRUE(cloud_->start());
    ASSERT_TRUE(cloud_->start_broker());
    peer_ = new norva_test::Process();
    ASSERT_TRUE(cloud_->start_peer(*peer_, {std::string("/sys/") + sdk_test::kProductKey + "/" +
                                            sdk_test::kDeviceName + "/thing/event/#"}));
    cfg_ = cloud_->config();
    // Overrides the unresolvable defaults from config() so the SDK connects to the local broker.
    cfg_.public_instance = 0;
    cfg_.mqtt_url = "127.0.0.1";
    ASSERT_EQ(0, norvasdk_init(&cfg_));
    // The handles exist only after norvasdk_init, so they are copied in between the two inits;
    // kivu_mv_init signals success with 1, norvasdk_init with 0.
    cfg_.mqtt_handle = g_mqtt_handle;
    cfg_.dm_handle = g_dm_handle;
    ASSERT_EQ(1, kivu_mv_init(&cfg_));
  }
  static void TearDownTestSuite() {
    kivu_mv_deinit();
    norvasdk_deinit();
    delete peer_;
    delete cloud_;
  }
  // Fails early if an earlier test left the SDK stopped.
  void SetUp() override { ASSERT_EQ(1, g_flag_is_running); }

  // Waits for the n-th message on a topic and parses it.
  kivu::JsonPtr message(const std::string& topic, size_t n) {
    std::vector<std::string> got;
    // Re-reads the peer's whole output on each poll; n counts messages over that whole output, not
    // just this test's, so tests sharing a topic must add the earlier count.
    bool ok = norva_test::wait_until([&] { return (got = peer_messages(*peer_, topic)).size() >= n; },
                                     std::chrono::seconds(20));
    if (!ok) return nullptr;
    // A payload that is not JSON gives a null pointer, like a time-out.
    return kivu::JsonPtr(cJSON_Parse(got[n - 1].c_str()));
  }

  static LocalCloud* cloud_;
  static norva_test::Process* peer_;
  static kivu_mv_config_t cfg_;
};
LocalCloud* Report::cloud_ = nullptr;
norva_test::Process* Report::peer_ = nullptr;
kivu_mv_config_t Report::cfg_;

TEST_F(Report, RealtimeMatchIsAnOnMatchedEventWithTheStoreIdOfThePicture) {
  // The explicit length keeps the zero and 0xff bytes in the 7-byte picture, so the stored-file
  // comparison checks a byte-exact upload.
  const std::string picture("case2\0\xff", 7);
  kivu_mv_match_result_t r = make_result(1, 1, picture);
  std::strcpy(r.user_pic_id, "bafz6wh040b4task");
  // Host texts that would break the payload if inserted as they are.
  const std::string info = "Ann \"the\" \\ boss\nline";
  std::strcpy(r.user_info, info.c_str());
  r.similarity = 87;
  ASSERT_EQ(0, upload_match_result(&r));

  kivu::JsonPtr msg = message(event_topic("OnMatched"), 1);
  ASSERT_TRUE(msg) << peer_->output();
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(msg.get(), "params");
  ASSERT_TRUE(cJSON_IsObject(params));
  EXPECT_STREQ("bafz6wh040b4task", kivu::member_text(params, "UserPicID"));
  EXPECT_EQ(87, cJSON_GetObjectItemCaseSensitive(params, "Similarity")->valueint);
  EXPECT_EQ(info, kivu::member_text(params, "UserInfo"));
  const char* store_id = kivu::member_text(params, "FaceMatchedPicStorID");
  ASSERT_NE(nullptr, store_id);
  EXPECT_EQ(picture, cloud_->stored(store_id));
}

TEST_F(Report, RealtimeResultsWithoutAMatchAreOnDetectEvents) {
  // Counts OnDetect messages seen before this test so the waits below target the new ones.
  size_t before = peer_messages(*peer_, event_topic("OnDetect")).size();
  int n = 0;
  // Realtime results with is_matched -1 or 0 both go to OnDetect, whose picture field is StoreID
  // rather than FaceMatchedPicStorID.
  for (int matched : {-1, 0}) {
    const std::string picture = "case1-" + std::to_string(matched);
    kivu_mv_match_result_t r = make_result(1, matched, picture);
    ASSERT_EQ(0, upload_match_result(&r));
    kivu::JsonPtr msg = message(event_topic("OnDetect"), before + ++n);
    ASSERT_TRUE(msg) << peer_->output();
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(msg.get(), "params");
    const char* store_id = kivu::member_text(params, "StoreID");
    ASSERT_NE(nullptr, store_id);
    EXPECT_EQ(picture, cloud_->stored(store_id));
  }
}

TEST_F(Report, StoredResultIsAHistoryPostWithSendingTimeAndRecognitionTime) {
  const std::string picture = "case4";
  // is_realtime 0 marks a stored result, posted on the property/history topic instead of as a live
  // event.
  kivu_mv_match_result_t r = make_result(0, 1, picture);
  std::strcpy(r.user_pic_id, "pic-4");
  std::strcpy(r.user_info, "Bob");
  r.time_msec = 1626871517000ULL;
  // Read before uploading: the message id must be a millisecond clock value no earlier than this,
  // while "time" keeps the recognition time set above.
  uint64_t sent_after = current_ms_int();
  ASSERT_EQ(0, upload_match_result(&r));
  kivu::JsonPtr msg = message(event_topic("property/history"), 1);
  ASSERT_TRUE(msg) << peer_->output();
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(msg.get(), "id");
  ASSERT_TRUE(cJSON_IsNumber(id));
  EXPECT_GE(id->valuedouble, static_cast<double>(sent_after));
  EXPECT_STREQ("thing.event.property.history.post", kivu::member_text(msg.get(), "method"));
  // params is an array; its first entry holds identity and an events array whose first item is
  // keyed by the event name.
  const cJSON* p0 = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(msg.get(), "params"), 0);
  const cJSON* identity = cJSON_GetObjectItemCaseSensitive(p0, "identity");
  EXPECT_STREQ(sdk_test::kProductKey, kivu::member_text(identity, "productKey"));
  EXPECT_STREQ(sdk_test::kDeviceName, kivu::member_text(identity, "deviceName"));
  const cJSON* ev = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(p0, "events"), 0), "OnMatched");
  ASSERT_TRUE(ev);
  EXPECT_EQ(1626871517000.0, cJSON_GetObjectItemCaseSensitive(ev, "time")->valuedouble);
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(ev, "value");
  ASSERT_TRUE(cJSON_IsObject(value));  // inserted as JSON, not as a text
  EXPECT_STREQ("Bob", kivu::member_text(value, "UserInfo"));
  EXPECT_EQ(picture, cloud_->stored(kivu::member_text(value, "FaceMatchedPicStorID")));
}

// Each case breaks one field of a valid realtime matched record; the reason goes to stderr, so the
// expected line is searched for in the captured output.
TEST_F(Report, InvalidRecordsAreRefusedWithTheirReason) {
  const std::string picture = "x";
  struct Case {
    const char* what;
    std::function<void(kivu_mv_match_result_t&)> edit;
    const char* line;
  } cases[] = {
      {"is_realtime 2", [](kivu_mv_match_result_t& r) { r.is_realtime = 2; },
       "upload_match_result param is_realtime is invalid return -1"},
      {"stored result without time", [](kivu_mv_match_result_t& r) { r.is_realtime = 0; },
       "upload_match_result is_realtime is 0, time_msec must greater than 0 return -1"},
      {"no picture", [](kivu_mv_match_result_t& r) { r.pic_data = nullptr; },
       "upload_match_result after http2 upload cloud_store_id is NULL return -1 please check upload log"},
      {"no picture name", [](kivu_mv_match_result_t& r) { r.pic_name = nullptr; },
       "upload_match_result after http2 upload cloud_store_id is NULL return -1 please check upload log"},
  };
  for (const auto& c : cases) {
    kivu_mv_match_result_t r = make_result(1, 1, picture);
    c.edit(r);
    testing::internal::CaptureStderr();
    int res = upload_match_result(&r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, res) << c.what;
    EXPECT_NE(std::string::npos, err.find(c.line)) << c.what << ": " << err;
  }
  testing::internal::CaptureStderr();
  // A null record is refused with its own message.
  EXPECT_EQ(-1, upload_match_result(nullptr));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("upload_match_result param is invalid"));
  // A realtime result needs no time.
  kivu_mv_match_result_t ok = make_result(1, 0, picture);
  EXPECT_EQ(0, upload_match_result(&ok));
}

// Defined last; it restarts the SDK with cfg_ so the suite teardown finds it running again.
TEST_F(Report, ZNothingIsReportedAfterTheSdkStopped) {
  kivu_mv_deinit();
  const std::string picture = "late";
  kivu_mv_match_result_t r = make_result(1, 0, picture);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, upload_match_result(&r));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("upload_match_result sdk is not running return -1"));
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
}

}  // namespace
