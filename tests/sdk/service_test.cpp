// Service dispatch without servers: rejections, queries, refusals of syncs.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kivu_group_upload.h"
#include "kivu_mv_api.h"
#include "norva_test/support.h"

namespace {

struct Reply {
  int result = 0;
  char* response = nullptr;
  uint32_t len = 0;
  ~Reply() { std::free(response); }
  std::string text() const { return response ? std::string(response, len) : std::string("<none>"); }
};

// A null name or params goes through with length 0, reaching the handler's own checks.
void call(Reply& r, const char* service, const char* params) {
  r.result = face_event_handler(service ? static_cast<int32_t>(std::strlen(service)) : 0, service,
                                params ? static_cast<int32_t>(std::strlen(params)) : 0, params, &r.response, &r.len);
}

class Service : public ::testing::Test {
 protected:
  // Each test starts with no deploy job, progress 0 and the SDK marked stopped.
  void SetUp() override {
    set_deploy_status(0);
    set_deploy_process(0.0f);
    g_flag_is_running = 0;
  }
  void TearDown() override {
    set_deploy_status(0);
    g_flag_is_running = 0;
    // A test may point this at a config on its stack, which is gone after the test.
    g_kivu_mv_config = nullptr;
  }
};

TEST_F(Service, MalformedCallsAreRejectedWithoutReply) {
  struct Case {
    const char* service;
    const char* params;
  } cases[] = {
      {"", "{}"},
      {nullptr, "{}"},
      {"QuerySyncPicSchedule", "[1,2]"},
      {"QuerySyncPicSchedule", "not json"},
      {"QuerySyncPicSchedule", nullptr},
  };
  // Empty or null names, params that are not a JSON object, and null params each give -1 with no
  // response.
  for (const auto& c : cases) {
    Reply r;
    call(r, c.service, c.params);
    EXPECT_EQ(-1, r.result) << (c.params ? c.params : "null");
    EXPECT_EQ(nullptr, r.response);
  }
}

TEST_F(Service, UnknownServicesAndQueriesWithoutGroupGetNoResponse) {
  const char* cases[][2] = {
      {"QuerySyncPicSched", "{}"},
      {"QuerySyncPicScheduleX", "{}"},
      {"querysyncpicschedule", "{}"},
      {"QueryAddedUserInfo", "{}"},
      {"QueryAddedUserInfo", "{\"GroupID\": 5}"},
  };
  // Names match exactly and case-sensitively; a query without a text GroupID returns 0 but no
  // response.
  for (const auto& c : cases) {
    Reply r;
    call(r, c[0], c[1]);
    EXPECT_EQ(0, r.result) << c[0] << " " << c[1];
    EXPECT_EQ(nullptr, r.response) << c[0] << " " << c[1];
  }
}

TEST_F(Service, ScheduleIsReportedInPercentWithSixDecimals) {
  // Progress 0.5 is reported as Rate 50, printed with six decimals.
  set_deploy_process(0.5f);
  Reply r;
  call(r, "QuerySyncPicSchedule", "{}");
  EXPECT_EQ(0, r.result);
  EXPECT_EQ("{\"Rate\": 50.000000}", r.text());
  // len counts the text without its terminating zero.
  EXPECT_EQ(std::strlen(r.response), r.len);
}

TEST_F(Service, AddedUserInfoOfAnUnknownGroupIsEmptyAndShowsTheStatus) {
  Reply idle;
  // The lower-case key still gets a reply, unlike "{}", so the group key is found regardless of
  // case; an unknown group gives an empty StoreID plus the deploy status.
  call(idle, "QueryAddedUserInfo", "{\"groupid\": \"never\"}");
  EXPECT_EQ("{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 0}", idle.text());
  set_deploy_status(1);
  Reply busy;
  call(busy, "QueryAddedUserInfo", "{\"GroupID\": \"never\"}");
  EXPECT_EQ("{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 1}", busy.text());
}

// Stands in for the file endpoint: answers the file's bytes as store id, or fails.
bool g_endpoint_up = true;
// The returned store id is the file's content, so each version of a group file has a predictable
// id.
int echo_upload(const char* path, std::string* store_id) {
  if (!g_endpoint_up) return -1;
  *store_id = norva_test::read_file(path);
  return 0;
}

TEST_F(Service, AddedUserInfoAnswersAStoreIdOnlyForTheGroupsLatestFile) {
  norva_test::TempDir dir;
  group_upload_set_uploader(echo_upload);
  const std::string g1 = dir.file("s_g1"), g2 = dir.file("s_g2");
  norva_test::write_file(g1, "g1-v1");
  norva_test::write_file(g2, "g2-v1");
  g_endpoint_up = true;
  ASSERT_EQ(0, upload_local_file_by_http2("g1", g1.c_str()));
  ASSERT_EQ(0, upload_local_file_by_http2("g2", g2.c_str()));
  // g2 changes and its upload fails, so its latest file has no id and the query must not fall back
  // to "g2-v1".
  norva_test::write_file(g2, "g2-v2");
  g_endpoint_up = false;
  EXPECT_EQ(-1, upload_local_file_by_http2("g2", g2.c_str()));
  group_upload_set_uploader(nullptr);

  Reply uploaded, waiting;
  call(uploaded, "QueryAddedUserInfo", "{\"GroupID\": \"g1\"}");
  call(waiting, "QueryAddedUserInfo", "{\"GroupID\": \"g2\"}");
  // Both replies are taken before the table is cleared for later tests.
  group_table_clear();
  EXPECT_EQ("{\"StoreID\": \"g1-v1\", \"Type\": 0, \"SyncPicStatus\": 0}", uploaded.text());
  EXPECT_EQ("{\"StoreID\": \"\", \"Type\": 0, \"SyncPicStatus\": 0}", waiting.text());
}

// With the SDK marked stopped, both sync services refuse and leave the deploy status at 0.
TEST_F(Service, SyncBeforeTheSdkRunsIsRefusedAndStartsNothing) {
  for (const char* service : {"SyncFacePictures", "SyncFaceFeatures"}) {
    Reply r;
    call(r, service, "{\"FacePicURL\": \"https://127.0.0.1:1/x\"}");
    EXPECT_EQ(-1, r.result);
    EXPECT_EQ(nullptr, r.response);
    EXPECT_EQ(0, get_deploy_status());
  }
}

TEST_F(Service, SyncWhileAJobRunsIsAnsweredWithStatusOne) {
  kivu_mv_config_t cfg;
  std::memset(&cfg, 0, sizeof cfg);
  g_kivu_mv_config = &cfg;
  // A zeroed config and the running flag get the sync services past the running check; with status
  // already 1 they report it instead of starting another job.
  g_flag_is_running = 1;
  set_deploy_status(1);
  for (const char* service : {"SyncFacePictures", "SyncFaceFeatures"}) {
    Reply r;
    call(r, service, "{\"FacePicURL\": \"https://127.0.0.1:1/x\"}");
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("{\"SyncPicStatus\": 1}", r.text());
    EXPECT_EQ(1, get_deploy_status());
  }
  Reply pre;
  // While busy, pre_sync_face_pic returns -1 yet still writes the status-1 reply; when idle it
  // returns 0 and leaves the status at 0.
  EXPECT_EQ(-1, pre_sync_face_pic(&pre.response, &pre.len));
  EXPECT_EQ("{\"SyncPicStatus\": 1}", pre.text());
  set_deploy_status(0);
  Reply idle;
  EXPECT_EQ(0, pre_sync_face_pic(&idle.response, &idle.len));
  EXPECT_EQ("{\"SyncPicStatus\": 0}", idle.text());
  EXPECT_EQ(0, get_deploy_status());
}

}  // namespace
