// The data-model module between a device and a cloud peer on a real broker:
// what the device receives, what it answers, what it sends, and what it
// refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_diag.h"
#include "dm_cloud_fixture.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"

using dm_test::Cloud;
using dm_test::CloudMsg;
using dm_test::Device;
using dm_test::Rec;

namespace {

// One cloud and broker serve the whole suite, while each test gets a fresh device named dev1,
// dev2, and so on. This keeps each test's device topics apart from those of earlier tests.
class DmCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new Cloud();
    // A failed start is stored rather than asserted, so that SetUp fails each test and shows the
    // cloud output.
    ready_ = cloud_->start();
  }
  static void TearDownTestSuite() { delete cloud_; }

  void SetUp() override {
    ASSERT_TRUE(ready_) << cloud_->output();
    // Static, so device names stay unique across the whole run.
    static int serial = 0;
    dev_ = std::make_unique<Device>(cloud_, "dev" + std::to_string(++serial));
    ASSERT_TRUE(dev_->start());
    // Taken after the device is up, so device_messages skips anything published during start and
    // by earlier tests.
    mark_ = cloud_->mark();
  }

  // For device dev3, sys("/thing/service/Reboot") gives "/sys/pk1/dev3/thing/service/Reboot".
  std::string sys(const std::string& rest) const { return "/sys/pk1/" + dev_->dn() + rest; }
  // rrpc("7", "/thing/service/Query") gives "/ext/rrpc/7/sys/pk1/<dn>/thing/service/Query".
  std::string rrpc(const std::string& id, const std::string& rest) const {
    return "/ext/rrpc/" + id + "/sys/pk1/" + dev_->dn() + rest;
  }

  // Cloud publishes and checks the device's answer byte for byte.
  void expect_answer(const std::string& topic, const std::string& payload, const std::string& answer_topic,
                     const std::string& answer) {
    int n = dev_->cloud_publish(topic, payload, answer_topic, answer);
    std::string failure;
    EXPECT_TRUE(cloud_->wait_check(n, &failure)) << topic << ": " << failure;
  }

  // A property set whose answer marks that everything published before it
  // has been handled by the device.
  void sentinel() { expect_answer(sys("/thing/service/property/set"), "{\"id\":\"999\",\"params\":{}}",
                                  sys("/thing/service/property/set_reply"), "{\"id\":\"999\",\"code\":200,\"data\":{}}"); }

  // Device messages the cloud saw since the test began.
  std::vector<CloudMsg> device_messages() const { return cloud_->messages(mark_); }

  static Cloud* cloud_;
  static bool ready_;
  std::unique_ptr<Device> dev_;
  size_t mark_ = 0;
};

Cloud* DmCloud::cloud_ = nullptr;
bool DmCloud::ready_ = false;

// The id string "101" becomes msg_id 101, and only the params object reaches the handler as text.
TEST_F(DmCloud, PropertySetIsDeliveredAndAnsweredOnSetReply) {
  expect_answer(sys("/thing/service/property/set"), "{\"id\":\"101\",\"version\":\"1.0\",\"params\":{\"LightSwitch\":1}}",
                sys("/thing/service/property/set_reply"), "{\"id\":\"101\",\"code\":200,\"data\":{}}");
  auto recs = dev_->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, VEXA_DMRECV_PROPERTY_SET);
  EXPECT_EQ(recs[0].pk, "pk1");
  EXPECT_EQ(recs[0].dn, dev_->dn());
  EXPECT_EQ(recs[0].msg_id, 101u);
  EXPECT_EQ(recs[0].text, "{\"LightSwitch\":1}");
}

// Async calls are answered on their topic with "_reply" appended, and rrpc calls on the same topic
// they arrived on. The test application echoes params as data and prefixes raw data with "R". The
// Query reply also shows a bare numeric id written back in quotes.
TEST_F(DmCloud, ServiceCallsAreAnsweredOnTheirTopics) {
  expect_answer(sys("/thing/service/Reboot"), "{\"id\":\"102\",\"params\":{\"delay\":3}}",
                sys("/thing/service/Reboot_reply"), "{\"id\":\"102\",\"code\":200,\"data\":{\"delay\":3}}");
  expect_answer(rrpc("123", "/thing/service/SyncFacePictures"),
                "{\"id\":\"42\",\"version\":\"1.0\",\"params\":{\"a\":{\"b\":1}}}",
                rrpc("123", "/thing/service/SyncFacePictures"), "{\"id\":\"42\",\"code\":200,\"data\":{\"a\":{\"b\":1}}}");
  // An unquoted id and one above 32 bits are answered as they came.
  expect_answer(rrpc("7", "/thing/service/Query"), "{\"id\":18446744073709551615,\"params\":[1,2]}",
                rrpc("7", "/thing/service/Query"), "{\"id\":\"18446744073709551615\",\"code\":200,\"data\":[1,2]}");
  expect_answer(rrpc("99", "/thing/model/down_raw"), std::string("\x01\x02\xff", 3), rrpc("99", "/thing/model/down_raw"),
                std::string("R\x01\x02\xff", 4));

  auto recs = dev_->records();
  // At least four records; recs[2] is the Query call and is not checked here.
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs[0].type, VEXA_DMRECV_ASYNC_SERVICE_INVOKE);
  EXPECT_EQ(recs[0].service_id, "Reboot");
  const Rec& sync = recs[1];
  EXPECT_EQ(sync.type, VEXA_DMRECV_SYNC_SERVICE_INVOKE);
  EXPECT_EQ(sync.msg_id, 42u);
  EXPECT_EQ(sync.rrpc_id, "123");
  EXPECT_EQ(sync.service_id, "SyncFacePictures");
  EXPECT_EQ(sync.pk, "pk1");
  EXPECT_EQ(sync.dn, dev_->dn());
  EXPECT_EQ(sync.text, "{\"a\":{\"b\":1}}");
  EXPECT_EQ(recs[3].type, VEXA_DMRECV_RAW_SYNC_SERVICE_INVOKE);
  EXPECT_EQ(recs[3].rrpc_id, "99");
  EXPECT_EQ(recs[3].text, std::string("\x01\x02\xff", 3));
}

// These messages carry no expectation, so the sentinel's answer is what shows they were handled.
TEST_F(DmCloud, RepliesAndRawDataReachTheHandler) {
  struct Case {
    std::string topic, payload;
    int type;
    uint32_t msg_id, code;
    std::string text;
    bool has_message;
  } cases[] = {
      {sys("/thing/event/OnMatched/post_reply"), "{\"code\":200,\"data\":{},\"id\":\"5\",\"message\":\"success\"}",
       VEXA_DMRECV_GENERIC_REPLY, 5, 200, "{}", true},
      {sys("/thing/event/property/post_reply"), "{\"code\":460,\"data\":{\"x\":1},\"id\":\"6\"}",
       VEXA_DMRECV_GENERIC_REPLY, 6, 460, "{\"x\":1}", false},
      {sys("/thing/property/desired/get_reply"), "{\"id\":\"7\",\"code\":200,\"data\":[]}", VEXA_DMRECV_GENERIC_REPLY, 7,
       200, "[]", false},
      {sys("/thing/property/desired/delete_reply"), "{\"id\":\"8\",\"code\":200,\"data\":null}",
       VEXA_DMRECV_GENERIC_REPLY, 8, 200, "null", false},
      {sys("/thing/event/property/batch/post_reply"), "{\"id\":9,\"code\":200,\"data\":\"ok\"}",
       VEXA_DMRECV_GENERIC_REPLY, 9, 200, "ok", false},
      {sys("/thing/model/up_raw_reply"), std::string("\x00\x10", 2), VEXA_DMRECV_RAW_DATA_REPLY, 0, 0,
       std::string("\x00\x10", 2), false},
      {sys("/thing/model/down_raw"), "raw bytes", VEXA_DMRECV_RAW_DATA, 0, 0, "raw bytes", false},
  };
  for (const auto& c : cases) dev_->cloud_publish(c.topic, c.payload);
  sentinel();
  auto recs = dev_->records();
  // One record for each case plus the sentinel's property set.
  ASSERT_EQ(recs.size(), std::size(cases) + 1);
  // The string data "ok" arrives without its quotes, while null, arrays and objects arrive as
  // their JSON text.
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].topic);
    EXPECT_EQ(recs[i].type, cases[i].type);
    EXPECT_EQ(recs[i].pk, "pk1");
    EXPECT_EQ(recs[i].dn, dev_->dn());
    EXPECT_EQ(recs[i].text, cases[i].text);
    // msg_id, code and message apply only to generic replies; raw cases carry just their bytes.
    if (cases[i].type == VEXA_DMRECV_GENERIC_REPLY) {
      EXPECT_EQ(recs[i].msg_id, cases[i].msg_id);
      EXPECT_EQ(recs[i].code, cases[i].code);
      EXPECT_EQ(recs[i].has_message, cases[i].has_message);
      if (cases[i].has_message) {
        EXPECT_EQ(recs[i].message, "success");
      }
    }
  }
  // Replies and raw data are never answered.
  auto sent = device_messages();
  // The sentinel's set_reply is the only message the device sends.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, sys("/thing/service/property/set_reply"));
}

// Each payload is wrong in one way, so any record or answer besides the sentinel's is a message
// that got through. Ids must be plain digits within 64 bits, so "1e3" fails. Generic replies also
// refuse 4294967296, which is past 32 bits.
TEST_F(DmCloud, MalformedMessagesAreDroppedWithoutAnswer) {
  const std::string set = sys("/thing/service/property/set");
  struct Case {
    std::string topic, payload;
  } cases[] = {
      {set, "{\"params\":{\"a\":1}}"},                             // no id
      {set, "{\"id\":\"5\"}"},                                     // no params
      {set, "{\"id\":\"abc\",\"params\":{}}"},                     // id not a number
      {set, "{\"id\":\"\",\"params\":{}}"},                        // empty id
      {set, "{\"id\":\"-3\",\"params\":{}}"},                      // negative id
      {set, "{\"id\":\"18446744073709551616\",\"params\":{}}"},    // above 64 bits
      {set, "{\"id\":\"7\",\"params\":"},                          // cut short
      {set, ""},                                                   // empty payload
      {set, std::string("\xff\x00{\"", 4)},                        // not text
      {sys("/thing/service/Reboot"), "{\"id\":\"x1\",\"params\":{}}"},
      {rrpc("55", "/thing/service/Sync"), "{\"id\":\"1e3\",\"params\":{}}"},
      {rrpc("55", "/thing/service/Sync"), "{\"id\":\"8\"}"},
      // Empty topic levels name nothing.
      {"/sys//" + dev_->dn() + "/thing/service/property/set", "{\"id\":\"5\",\"params\":{}}"},
      {"/sys/pk1//thing/service/Reboot", "{\"id\":\"5\",\"params\":{}}"},
      {"/ext/rrpc//sys/pk1/" + dev_->dn() + "/thing/service/Sync", "{\"id\":\"5\",\"params\":{}}"},
      {"/ext/rrpc//sys/pk1/" + dev_->dn() + "/thing/model/down_raw", "data"},
      // Replies the handler cannot use.
      {sys("/thing/event/OnDetect/post_reply"), "{\"code\":200,\"id\":\"5\"}"},
      {sys("/thing/event/OnDetect/post_reply"), "{\"code\":200,\"id\":\"x\",\"data\":{}}"},
      {sys("/thing/event/OnDetect/post_reply"), "{\"code\":\"ok\",\"id\":\"5\",\"data\":{}}"},
      {sys("/thing/event/OnDetect/post_reply"), "{\"code\":200,\"id\":\"4294967296\",\"data\":{}}"},
  };
  // Published without expectations; sentinel() then waits until all of them have been handled.
  for (const auto& c : cases) dev_->cloud_publish(c.topic, c.payload);
  sentinel();
  auto recs = dev_->records();
  ASSERT_EQ(recs.size(), 1u) << "only the sentinel is delivered";
  EXPECT_EQ(recs[0].msg_id, 999u);
  auto sent = device_messages();
  ASSERT_EQ(sent.size(), 1u) << "only the sentinel is answered";
  EXPECT_EQ(sent[0].payload, "{\"id\":\"999\",\"code\":200,\"data\":{}}");
}

// Posts get ids from one counter and a payload with version "1.0" and "sys":{"ack":1}. Replies
// return 0 instead of an id and go out on the topic of the call they answer.
TEST_F(DmCloud, DeviceMessagesUseTheirTopicsAndPayloads) {
  auto send = [&](vexa_dm_msg_t msg) { return vexa_dm_send(dev_->dm, &msg); };
  vexa_dm_msg_t m{};
  std::vector<int32_t> ids;

  m.type = VEXA_DMMSG_PROPERTY_POST;
  m.data.property_post.params = const_cast<char*>("{\"t\":1}");
  ids.push_back(send(m));
  m = {};
  m.type = VEXA_DMMSG_EVENT_POST;
  m.data.event_post = {const_cast<char*>("OnMatched"), const_cast<char*>("{\"score\":90}")};
  ids.push_back(send(m));
  m = {};
  m.type = VEXA_DMMSG_GET_DESIRED;
  m.data.get_desired.params = const_cast<char*>("[\"a\"]");
  ids.push_back(send(m));
  m = {};
  m.type = VEXA_DMMSG_DELETE_DESIRED;
  m.data.delete_desired.params = const_cast<char*>("{\"a\":{}}");
  ids.push_back(send(m));
  m = {};
  m.type = VEXA_DMMSG_PROPERTY_BATCH_POST;
  m.data.property_batch_post.params = const_cast<char*>("{\"properties\":{}}");
  ids.push_back(send(m));
  uint8_t no_reply = 0;
  // Affects the later post for pk2/sub1, whose payload carries "ack":0. Its explicit product key
  // and device name replace the handle's identity in the topic.
  ASSERT_EQ(vexa_dm_setopt(dev_->dm, VEXA_DMOPT_POST_REPLY, &no_reply), 0);
  m = {};
  m.type = VEXA_DMMSG_PROPERTY_POST;
  m.data.property_post.params = const_cast<char*>("{}");
  m.product_key = const_cast<char*>("pk2");
  m.device_name = const_cast<char*>("sub1");
  ids.push_back(send(m));

  m = {};
  m.type = VEXA_DMMSG_PROPERTY_SET_REPLY;
  // The largest 64-bit id is written back in full.
  m.data.property_set_reply = {18446744073709551615ull, 200, const_cast<char*>("{}")};
  EXPECT_EQ(send(m), 0);
  m = {};
  m.type = VEXA_DMMSG_ASYNC_SERVICE_REPLY;
  // The code 4294967295 is expected unquoted, as an unsigned 32-bit number.
  m.data.async_service_reply = {12, const_cast<char*>("Reboot"), 4294967295u, const_cast<char*>("{\"r\":0}")};
  EXPECT_EQ(send(m), 0);
  m = {};
  m.type = VEXA_DMMSG_SYNC_SERVICE_REPLY;
  m.data.sync_service_reply = {42, const_cast<char*>("123"), const_cast<char*>("SyncFacePictures"), 200,
                               const_cast<char*>("{\"SyncPicStatus\":0}")};
  EXPECT_EQ(send(m), 0);
  // Starts with "R": the device's own raw answer comes back to it and the
  // test application ignores those.
  std::string raw("R\x00\x01", 3);
  m = {};
  m.type = VEXA_DMMSG_RAW_DATA;
  // Raw data goes to up_raw, and the raw service reply goes to down_raw under its rrpc id, both
  // unchanged.
  m.data.raw_data = {reinterpret_cast<uint8_t*>(raw.data()), 3};
  EXPECT_EQ(send(m), 0);
  m = {};
  m.type = VEXA_DMMSG_RAW_SERVICE_REPLY;
  m.data.raw_service_reply = {const_cast<char*>("77"), reinterpret_cast<uint8_t*>(raw.data()), 3};
  EXPECT_EQ(send(m), 0);

  // ids holds only the six posts, and each must be one more than the one before.
  for (size_t i = 1; i < ids.size(); i++) EXPECT_EQ(ids[i], ids[i - 1] + 1) << "one counter, no gaps";
  auto id = [&](size_t i) { return std::to_string(ids[i]); };
  std::vector<std::pair<std::string, std::string>> expected = {
      {sys("/thing/event/property/post"),
       "{\"id\":\"" + id(0) + "\",\"version\":\"1.0\",\"params\":{\"t\":1},\"sys\":{\"ack\":1}}"},
      {sys("/thing/event/OnMatched/post"),
       "{\"id\":\"" + id(1) + "\",\"version\":\"1.0\",\"params\":{\"score\":90},\"sys\":{\"ack\":1}}"},
      {sys("/thing/property/desired/get"),
       "{\"id\":\"" + id(2) + "\",\"version\":\"1.0\",\"params\":[\"a\"],\"sys\":{\"ack\":1}}"},
      {sys("/thing/property/desired/delete"),
       "{\"id\":\"" + id(3) + "\",\"version\":\"1.0\",\"params\":{\"a\":{}},\"sys\":{\"ack\":1}}"},
      {sys("/thing/event/property/batch/post"),
       "{\"id\":\"" + id(4) + "\",\"version\":\"1.0\",\"params\":{\"properties\":{}},\"sys\":{\"ack\":1}}"},
      {"/sys/pk2/sub1/thing/event/property/post",
       "{\"id\":\"" + id(5) + "\",\"version\":\"1.0\",\"params\":{},\"sys\":{\"ack\":0}}"},
      {sys("/thing/service/property/set_reply"), "{\"id\":\"18446744073709551615\",\"code\":200,\"data\":{}}"},
      {sys("/thing/service/Reboot_reply"), "{\"id\":\"12\",\"code\":4294967295,\"data\":{\"r\":0}}"},
      {rrpc("123", "/thing/service/SyncFacePictures"), "{\"id\":\"42\",\"code\":200,\"data\":{\"SyncPicStatus\":0}}"},
      {sys("/thing/model/up_raw"), raw},
      {rrpc("77", "/thing/model/down_raw"), raw},
  };
  // The prefix "/" counts every device message, and got must match expected in sending order.
  ASSERT_TRUE(cloud_->wait_messages(mark_, "/", expected.size()));
  auto got = device_messages();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(got[i].topic, expected[i].first);
    EXPECT_EQ(got[i].payload, expected[i].second) << got[i].topic;
  }
}

// Each type's first missing field is reported by its own state code, and VEXA_DMMSG_MAX is past
// the valid types. For the sync reply, the rrpc id is checked first, then the service id, then the
// data, as filling them in one at a time shows.
TEST_F(DmCloud, IncompleteMessagesAreRefusedAndNothingIsPublished) {
  vexa_dm_msg_t m{};
  struct Case {
    vexa_dm_msg_type_t type;
    int32_t expected;
  } cases[] = {
      {VEXA_DMMSG_EVENT_POST, STATE_DM_EVENT_ID_MISSING},
      {VEXA_DMMSG_ASYNC_SERVICE_REPLY, STATE_DM_SERVICE_ID_MISSING},
      {VEXA_DMMSG_SYNC_SERVICE_REPLY, STATE_DM_RRPC_ID_MISSING},
      {VEXA_DMMSG_RAW_SERVICE_REPLY, STATE_DM_RRPC_ID_MISSING},
      {VEXA_DMMSG_PROPERTY_POST, STATE_DM_PARAMS_MISSING},
      {VEXA_DMMSG_PROPERTY_BATCH_POST, STATE_DM_PARAMS_MISSING},
      {VEXA_DMMSG_PROPERTY_SET_REPLY, STATE_DM_DATA_MISSING},
      {VEXA_DMMSG_MAX, STATE_USER_INPUT_OUT_OF_RANGE},
  };
  for (const auto& c : cases) {
    m = {};
    m.type = c.type;
    EXPECT_EQ(vexa_dm_send(dev_->dm, &m), c.expected) << c.type;
  }
  m = {};
  m.type = VEXA_DMMSG_SYNC_SERVICE_REPLY;
  m.data.sync_service_reply.rrpc_id = const_cast<char*>("1");
  EXPECT_EQ(vexa_dm_send(dev_->dm, &m), STATE_DM_SERVICE_ID_MISSING);
  m.data.sync_service_reply.service_id = const_cast<char*>("S");
  EXPECT_EQ(vexa_dm_send(dev_->dm, &m), STATE_DM_DATA_MISSING);
  EXPECT_EQ(vexa_dm_send(dev_->dm, nullptr), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_dm_send(nullptr, &m), STATE_USER_INPUT_NULL);
  // setopt refuses both an option past the valid range and a null value.
  EXPECT_EQ(vexa_dm_setopt(dev_->dm, VEXA_DMOPT_MAX, &m), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_dm_setopt(dev_->dm, VEXA_DMOPT_USERDATA, nullptr), STATE_USER_INPUT_NULL);

  // The sentinel's set_reply must be all the cloud sees, so none of the refused sends published
  // anything.
  sentinel();
  auto sent = device_messages();
  ASSERT_EQ(sent.size(), 1u) << sent[0].topic;
}

// Sending requires an MQTT handle. A bare handle supplies no identity, so the message must carry
// one, with the product key checked before the device name.
TEST_F(DmCloud, IdentityComesFromTheMqttHandleOrIsRequired) {
  void* bare_mqtt = vexa_mqtt_init();
  void* dm = vexa_dm_init();
  ASSERT_NE(bare_mqtt, nullptr);
  ASSERT_NE(dm, nullptr);
  vexa_dm_msg_t m{};
  m.type = VEXA_DMMSG_PROPERTY_POST;
  m.data.property_post.params = const_cast<char*>("{}");
  EXPECT_EQ(vexa_dm_send(dm, &m), STATE_DM_MQTT_HANDLE_MISSING);
  ASSERT_EQ(vexa_dm_setopt(dm, VEXA_DMOPT_MQTT_HANDLE, bare_mqtt), 0);
  EXPECT_EQ(vexa_dm_send(dm, &m), STATE_USER_INPUT_PRODUCT_KEY_MISSING);
  m.product_key = const_cast<char*>("pk");
  EXPECT_EQ(vexa_dm_send(dm, &m), STATE_USER_INPUT_DEVICE_NAME_MISSING);
  // deinit returns 0 and nulls the caller's pointer.
  EXPECT_EQ(vexa_dm_deinit(&dm), 0);
  EXPECT_EQ(dm, nullptr);
  EXPECT_EQ(vexa_mqtt_deinit(&bare_mqtt), 0);
}

// Four threads send 50 events each at the same time. Every returned id must be positive and
// distinct, and the ids in the published payloads must match them exactly.
TEST_F(DmCloud, MessageIdsAreUniqueAcrossThreadsSendingAtOnce) {
  const int threads = 4, per_thread = 50;
  std::vector<std::vector<int32_t>> ids(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      vexa_dm_msg_t m{};
      m.type = VEXA_DMMSG_EVENT_POST;
      m.data.event_post = {const_cast<char*>("OnDetect"), const_cast<char*>("{}")};
      for (int i = 0; i < per_thread; i++) ids[t].push_back(vexa_dm_send(dev_->dm, &m));
    });
  }
  for (auto& w : workers) w.join();
  std::set<int32_t> returned;
  for (const auto& v : ids) {
    for (int32_t id : v) {
      EXPECT_GT(id, 0);
      returned.insert(id);
    }
  }
  EXPECT_EQ(returned.size(), static_cast<size_t>(threads * per_thread));

  ASSERT_TRUE(cloud_->wait_messages(mark_, sys("/thing/event/OnDetect/post"), threads * per_thread));
  std::set<int32_t> published;
  for (const auto& msg : device_messages()) {
    const std::string& p = msg.payload;
    // Payloads start with {"id":", so the id begins at offset 7 and runs to the next quote.
    published.insert(std::stoi(p.substr(7, p.find('"', 7) - 7)));
  }
  EXPECT_EQ(published, returned);
}

std::mutex g_diag_mu;
std::vector<std::string> g_diag;

// Stores each diagnostic as "code:hex of data"; the mutex guards g_diag while records are
// collected and then compared.
void on_diag(void*, uint64_t, int32_t code, const uint8_t* data, uint32_t len) {
  std::lock_guard<std::mutex> l(g_diag_mu);
  g_diag.push_back(std::to_string(code) + ":" + dm_test::hex(std::string(reinterpret_cast<const char*>(data), len)));
}

// Expects one diagnostic when the post is sent and one when its reply arrives. Both end with the
// message id, and their hex prefixes differ in a single digit.
TEST_F(DmCloud, DiagnosticRecordsMarkRequestsSentAndRepliesReceived) {
  core_diag_set_cb(nullptr, on_diag);
  vexa_dm_msg_t m{};
  m.type = VEXA_DMMSG_PROPERTY_POST;
  m.data.property_post.params = const_cast<char*>("{}");
  int32_t id = vexa_dm_send(dev_->dm, &m);
  ASSERT_GT(id, 0);
  dev_->cloud_publish(sys("/thing/event/property/post_reply"),
                      "{\"code\":200,\"data\":{},\"id\":\"" + std::to_string(id) + "\"}");
  ASSERT_TRUE(dev_->wait_records(1));
  // Unset before comparing, so no later diagnostic changes g_diag.
  core_diag_set_cb(nullptr, nullptr);
  char id_hex[9];
  // Eight zero-padded lowercase hex digits, e.g. id 26 gives "0000001a".
  snprintf(id_hex, sizeof(id_hex), "%08x", static_cast<unsigned>(id));
  std::lock_guard<std::mutex> l(g_diag_mu);
  std::vector<std::string> expected = {std::to_string(STATE_DM_DIAG) + ":00300100003104" + id_hex,
                                       std::to_string(STATE_DM_DIAG) + ":00300101003104" + id_hex};
  EXPECT_EQ(g_diag, expected);
}

// After release_mqtt, sends of both kinds are refused with STATE_DM_MQTT_HANDLE_MISSING.
TEST_F(DmCloud, SendAfterTheMqttHandleIsReleasedIsRefused) {
  dev_->release_mqtt();
  vexa_dm_msg_t m{};
  m.type = VEXA_DMMSG_PROPERTY_POST;
  m.data.property_post.params = const_cast<char*>("{}");
  EXPECT_EQ(vexa_dm_send(dev_->dm, &m), STATE_DM_MQTT_HANDLE_MISSING);
  m.type = VEXA_DMMSG_RAW_DATA;
  EXPECT_EQ(vexa_dm_send(dev_->dm, &m), STATE_DM_MQTT_HANDLE_MISSING);
  dev_->release_dm();
  EXPECT_EQ(dev_->dm, nullptr);
}

// After release_dm, the MQTT handle still receives on the data-model filters but no longer passes
// those messages on, so no record or answer appears.
TEST_F(DmCloud, AfterTheDataModelIsReleasedTheMqttHandleNoLongerCallsIt) {
  dev_->release_dm();
  // The device's own handler marks that earlier messages were dispatched.
  std::atomic<int> marks{0};
  auto on_mark = [](void*, const vexa_mqtt_recv_t*, void* userdata) { ++*static_cast<std::atomic<int>*>(userdata); };
  // "/sys/pk1/mark" matches none of the ten filters, so only on_mark sees it.
  ASSERT_GT(vexa_mqtt_sub(dev_->mqtt, const_cast<char*>("/sys/pk1/mark"), on_mark, 0, &marks), 0);
  // Eleven SUBACKs: the ten from start plus this one.
  ASSERT_TRUE(norva_test::wait_until([&] { return dev_->subacks.load() == 11; }));
  dev_->cloud_publish(sys("/thing/service/property/set"), "{\"id\":\"1\",\"params\":{}}");
  dev_->cloud_publish(rrpc("3", "/thing/service/S"), "{\"id\":\"2\",\"params\":{}}");
  dev_->cloud_publish("/sys/pk1/mark", "x");
  // The mark is published after the two calls, so once it is counted the calls were dispatched
  // too.
  ASSERT_TRUE(norva_test::wait_until([&] { return marks.load() == 1; }));
  EXPECT_TRUE(dev_->records().empty());
  EXPECT_TRUE(device_messages().empty());
  dev_->release_mqtt();
}

}  // namespace
