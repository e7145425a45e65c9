// Face SDK start and stop: validation of the record and the start-up scan of
// the data directory against the local file endpoint.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kivu_sdk_util.h"
#include "sdk_local_cloud.h"

namespace {

using sdk_test::LocalCloud;

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new LocalCloud();
    ASSERT_TRUE(cloud_->start());
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, cloud_);
    norva_test::remove_tree(cloud_->data_path());
    ::mkdir(cloud_->data_path().c_str(), 0755);
    cfg_ = cloud_->config();
    cfg_.mqtt_handle = &cfg_;
    cfg_.dm_handle = &cfg_;
  }
  void TearDown() override { kivu_mv_deinit(); }

  std::string data(const std::string& name) const { return cloud_->data_path() + "/" + name; }
  bool exists(const std::string& name) const { return ::access(data(name).c_str(), F_OK) == 0; }
  std::string store_id(const std::string& id) {
    auto r = sdk_test::call_service("QueryAddedUserInfo", "{\"GroupID\": \"" + id + "\"}");
    kivu::JsonPtr j(cJSON_Parse(r.text.c_str()));
    const char* s = kivu::member_text(j.get(), "StoreID");
    return s ? s : "";
  }

  static LocalCloud* cloud_;
  kivu_mv_config_t cfg_;
};
LocalCloud* Lifecycle::cloud_ = nullptr;

TEST_F(Lifecycle, InvalidRecordsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(kivu_mv_config_t&)> edit;
    int expected;
  } cases[] = {
      {"no mqtt_url", [](kivu_mv_config_t& c) { c.mqtt_url = nullptr; }, -2},
      {"no http2_url", [](kivu_mv_config_t& c) { c.http2_url = nullptr; }, -2},
      {"no product_key", [](kivu_mv_config_t& c) { c.product_key = nullptr; }, -2},
      {"no device_name", [](kivu_mv_config_t& c) { c.device_name = nullptr; }, -2},
      {"no device_secret", [](kivu_mv_config_t& c) { c.device_secret = nullptr; }, -2},
      {"no data_path", [](kivu_mv_config_t& c) { c.data_path = nullptr; }, -2},
      {"level 1 without log_path", [](kivu_mv_config_t& c) { c.cfg_log.lvl = 1; c.cfg_log.log_path = nullptr; }, -2},
      {"public_instance 2", [](kivu_mv_config_t& c) { c.public_instance = 2; }, -2},
      {"level 0 without log_path fails in the log start",
       [](kivu_mv_config_t& c) { c.cfg_log.lvl = 0; c.cfg_log.log_path = nullptr; }, -1},
      {"no handles", [](kivu_mv_config_t& c) { c.mqtt_handle = nullptr; }, -1},
      {"data directory missing", [](kivu_mv_config_t& c) { c.data_path = "/nonexistent/dir"; }, -1},
  };
  EXPECT_EQ(-2, kivu_mv_init(nullptr));
  for (const auto& c : cases) {
    kivu_mv_config_t cfg = cfg_;
    c.edit(cfg);
    EXPECT_EQ(c.expected, kivu_mv_init(&cfg)) << c.what;
    EXPECT_EQ(0, g_flag_is_running) << c.what;
    kivu_mv_deinit();
  }
}

TEST_F(Lifecycle, SecondInitWhileRunningSucceedsWithoutAnotherScan) {
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  norva_test::write_file(data("s_late"), "{\"currentFaceInfos\":[],\"failedFaceInfos\":[]}");
  EXPECT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_EQ("", store_id("late"));
  kivu_mv_deinit();
  EXPECT_EQ(0, g_flag_is_running);
  // Started again, it scans again.
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_NE("", store_id("late"));
}

TEST_F(Lifecycle, StartUpRestoresBackupsDeletesEmptyFilesAndUploadsEveryGroupFile) {
  const std::string g1 = "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[{\"faceId\":\"a\","
                         "\"faceMd5\":\"m\"}],\"groupId\":\"g1\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}";
  const std::string g2 = "{\"failedFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g2\"}";
  const std::string g3 = "{\"failedFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g3.bakery\"}";
  norva_test::write_file(data("s_g1"), "");
  norva_test::write_file(data("s_g1.bak"), g1);
  norva_test::write_file(data("s_g2"), g2.substr(0, 20));  // cut short by a crash
  norva_test::write_file(data("s_g2.bak"), g2);
  norva_test::write_file(data("s_g3.bakery"), g3);  // a group, not a backup
  norva_test::write_file(data("s_empty"), "");
  norva_test::write_file(data("empty.txt"), "");
  norva_test::write_file(data("notes.txt"), "keep");
  ::mkdir(data("subdir").c_str(), 0755);
  size_t stored_before = cloud_->stored_count();

  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_EQ(g1, norva_test::read_file(data("s_g1")));
  EXPECT_EQ(g2, norva_test::read_file(data("s_g2")));
  EXPECT_FALSE(exists("s_g1.bak"));
  EXPECT_FALSE(exists("s_g2.bak"));
  EXPECT_FALSE(exists("s_empty"));
  EXPECT_FALSE(exists("empty.txt"));
  EXPECT_EQ("keep", norva_test::read_file(data("notes.txt")));
  EXPECT_TRUE(exists("subdir"));
  EXPECT_EQ(g1, cloud_->stored(store_id("g1")));
  EXPECT_EQ(g2, cloud_->stored(store_id("g2")));
  EXPECT_EQ(g3, cloud_->stored(store_id("g3.bakery")));
  EXPECT_EQ("", store_id("empty"));
  // Only the three group files went up.
  EXPECT_EQ(stored_before + 3, cloud_->stored_count());
}

TEST_F(Lifecycle, LongGroupIdsAreFoundAfterARestart) {
  const std::string id(70, 'q');
  norva_test::write_file(data("s_" + id), "{\"failedFaceInfos\":[],\"currentFaceInfos\":[]}");
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_NE("", store_id(id));
}

// Last: it stops the file endpoint of the suite.
TEST_F(Lifecycle, ZFailedUploadFailsTheStart) {
  norva_test::write_file(data("s_g1"), "{\"failedFaceInfos\":[],\"currentFaceInfos\":[]}");
  cloud_->stop_file_endpoint();
  EXPECT_EQ(-1, kivu_mv_init(&cfg_));
  EXPECT_EQ(0, g_flag_is_running);
}

}  // namespace
