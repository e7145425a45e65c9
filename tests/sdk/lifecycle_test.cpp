// Face SDK start and stop: validation of the record, the start-up scan of
// the data directory against the local file endpoint, starting without that
// endpoint, and a stop that waits for a running sync job.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivu_group_upload.h"
#include "kivu_sdk_util.h"
#include "kivu_service.h"
#include "kivu_sync_control.h"
#include "sdk_local_cloud.h"

namespace {

using sdk_test::LocalCloud;

// One LocalCloud serves the whole suite; each test gets an emptied data directory and a fresh copy
// of the config.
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
    // Any non-null pointer serves as a handle here; the "no handles" case shows a null one is
    // refused.
    cfg_.mqtt_handle = &cfg_;
    cfg_.dm_handle = &cfg_;
  }
  // Stops the SDK after every test, even one that stopped it already, and restores the default
  // backoff of 1000 ms to 300000 ms.
  void TearDown() override {
    kivu_mv_deinit();
    group_upload_set_backoff(std::chrono::milliseconds(1000), std::chrono::milliseconds(300000));
  }

  std::string data(const std::string& name) const { return cloud_->data_path() + "/" + name; }
  bool exists(const std::string& name) const { return ::access(data(name).c_str(), F_OK) == 0; }
  // Asks the SDK's QueryAddedUserInfo service; "" means the reply had no StoreID text.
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

// -2 is the answer for a missing or out-of-range field, -1 for a failure in a later start step; in
// both the running flag stays 0, and each case is followed by a stop to leave nothing behind.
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

// A second start while running returns 1 but does not scan again, so s_late, written after the
// first start, stays unanswered until a stop and a new start.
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

// An empty or truncated group file is replaced by its .bak; a name merely beginning with ".bak"
// after the group is a group of its own; empty files are deleted whatever their name, while other
// files and directories stay.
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

// A 70-character group id must survive the round trip from file name back to group id at the next
// start.
TEST_F(Lifecycle, LongGroupIdsAreFoundAfterARestart) {
  const std::string id(70, 'q');
  norva_test::write_file(data("s_" + id), "{\"failedFaceInfos\":[],\"currentFaceInfos\":[]}");
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_NE("", store_id(id));
}

// The start succeeds with the endpoint down; the 50 ms to 400 ms backoff lets the retry put both
// files up soon after the endpoint returns.
TEST_F(Lifecycle, StartsWithTheFileEndpointDownAndUploadsOnceItIsBack) {
  group_upload_set_backoff(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
  const std::string g1 = "{\"failedFaceInfos\":[],\"currentFaceInfos\":[],\"groupId\":\"g1\"}";
  norva_test::write_file(data("s_g1"), g1);
  norva_test::write_file(data("s_g2"), g1);
  cloud_->stop_file_endpoint();
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_EQ(1, g_flag_is_running);
  EXPECT_EQ("", store_id("g1"));
  // Stopped and started again while the endpoint is still down: the files
  // still wait, nothing is lost or answered as uploaded.
  EXPECT_EQ(0, kivu_mv_deinit());
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_EQ("", store_id("g1"));
  ASSERT_TRUE(cloud_->restart_file_endpoint());
  ASSERT_TRUE(norva_test::wait_until([&] { return !store_id("g1").empty() && !store_id("g2").empty(); },
                                     std::chrono::seconds(20)));
  EXPECT_EQ(g1, cloud_->stored(store_id("g1")));
  EXPECT_EQ(g1, cloud_->stored(store_id("g2")));
}

// No waiting is needed after the second start: its scan uploads the file before kivu_mv_init
// returns.
TEST_F(Lifecycle, FilesLeftWaitingAtAStopGoUpAtTheNextStart) {
  norva_test::write_file(data("s_g1"), "{\"failedFaceInfos\":[],\"currentFaceInfos\":[]}");
  cloud_->stop_file_endpoint();
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_EQ("", store_id("g1"));
  EXPECT_EQ(0, kivu_mv_deinit());
  ASSERT_TRUE(cloud_->restart_file_endpoint());
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_EQ("{\"failedFaceInfos\":[],\"currentFaceInfos\":[]}", cloud_->stored(store_id("g1")));
}

// Person callbacks that hold every add after the first until released and
// note any call made after kivu_mv_deinit returned.
struct HeldHost {
  // Guards arrived, released and added; stopped and late_calls are atomics because add reads
  // stopped before taking the lock.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  std::set<std::string> added;
  std::atomic<bool> stopped{false};
  std::atomic<int> late_calls{0};

  // Static because the callbacks are registered with null user data; install points it at this
  // host.
  static HeldHost* current;
  // The first add passes straight through (arrived is 1); the second and later ones wait until
  // release.
  static int add(kivu_person_t* p, void*) {
    HeldHost* h = current;
    if (h->stopped) ++h->late_calls;
    std::unique_lock<std::mutex> lock(h->mu);
    h->added.insert(p->face_id);
    ++h->arrived;
    h->cv.notify_all();
    h->cv.wait(lock, [h] { return h->released || h->arrived == 1; });
    return 0;
  }
  static int del(const char*, void*) {
    if (current->stopped) ++current->late_calls;
    return 0;
  }
  static int del_all(void*) {
    if (current->stopped) ++current->late_calls;
    return 0;
  }
  void install() {
    current = this;
    register_add_person(add, nullptr);
    register_delete_person(del, nullptr);
    register_delete_all(del_all, nullptr);
  }
  // Bounded at 30 s so a sync that never arrives fails the test rather than hanging it.
  bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};
HeldHost* HeldHost::current = nullptr;

// Builds a sync for group "held" adding faces f0 to f(faces-1), each with one feature.
std::string feature_sync(int faces) {
  std::string adds;
  for (int i = 0; i < faces; ++i) {
    if (i) adds += ",";
    adds += "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m\",\"features\":[\"x\"]}";
  }
  return "{\"groupId\":\"held\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}";
}

// The faces the group file lists as added.
std::set<std::string> listed(const std::string& path) {
  std::set<std::string> out;
  std::string text = norva_test::read_file(path);
  kivu::JsonPtr tree(cJSON_Parse(text.c_str()));
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(tree.get(), "currentFaceInfos")) {
    if (const char* id = kivu::member_text(e, "faceId")) out.insert(id);
  }
  return out;
}

// With 40 faces and the second add held, a stop that returns within 300 ms would show it did not
// wait; after release the stop must finish the job, make no callback after returning, and leave
// the group file matching exactly what the host applied.
TEST_F(Lifecycle, DeinitWaitsForARunningJobAndNoCallbackRunsAfterIt) {
  HeldHost host;
  host.install();
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  cloud_->put("held.json", feature_sync(40));
  auto r = sdk_test::call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("held.json") + "\"}");
  ASSERT_EQ("{\"SyncPicStatus\": 0}", r.text);
  ASSERT_TRUE(host.wait_arrived(2));  // the second add is held

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    kivu_mv_deinit();
    host.stopped = true;
    returned = true;
  });
  // A stop that does not wait comes back at once, with the job still held.
  EXPECT_FALSE(norva_test::wait_until([&] { return returned.load(); }, std::chrono::milliseconds(300)));
  host.release();
  stopper.join();
  EXPECT_EQ(0, get_deploy_status());
  EXPECT_EQ(0, host.late_calls.load());
  // Whatever the host applied is in the group file, nothing more.
  std::lock_guard<std::mutex> lock(host.mu);
  EXPECT_EQ(host.added, listed(data("s_held")));
  // No sync starts once stopped.
  EXPECT_EQ(-1, sdk_test::call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("held.json") +
                                                               "\"}").result);
  // Started again, a new job is not told to stop.
  EXPECT_TRUE(kivu_sync_stop_requested());
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  EXPECT_FALSE(kivu_sync_stop_requested());
}

// With a 200 ms job wait the stop gives up with -1 and the job still shows as running (status 1);
// after release and the default wait restored, a second stop finishes it.
TEST_F(Lifecycle, DeinitGivesUpAfterItsBoundAndALaterOneFinishesTheJob) {
  HeldHost host;
  host.install();
  ASSERT_EQ(1, kivu_mv_init(&cfg_));
  cloud_->put("held.json", feature_sync(3));
  sdk_test::call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud_->url("held.json") + "\"}");
  ASSERT_TRUE(host.wait_arrived(2));
  kivu_mv_set_job_wait(std::chrono::milliseconds(200));
  EXPECT_EQ(-1, kivu_mv_deinit());
  EXPECT_EQ(1, get_deploy_status());
  host.release();
  kivu_mv_set_job_wait(std::chrono::milliseconds(KIVU_MV_DEINIT_JOB_WAIT_MS));
  EXPECT_NE(-1, kivu_mv_deinit());
  EXPECT_EQ(0, get_deploy_status());
}

}  // namespace
