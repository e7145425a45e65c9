// Allocation failures injected at random points of a sync job: the process
// lives on, and what the host applied is on record once a later job runs.
// The test binary replaces malloc for this: the job's thread gets a null
// pointer at the chosen allocation (the JSON parser's own allocations are
// left alone, as it cannot survive one).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivu_json_stream.h"
#include "kivu_sdk_util.h"
#include "kivu_sync_job.h"
#include "sdk_local_cloud.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NO_MALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NO_MALLOC_HOOK 1
#endif
#endif

namespace {
thread_local bool t_victim = false;
std::atomic<long> g_countdown{-1};  // allocations of the victim before the failing one
std::atomic<long> g_counted{0};
std::atomic<int> g_failed{0};

[[maybe_unused]] bool fail_now() {
  if (!t_victim || kivu::parser_allocating()) return false;
  ++g_counted;
  long left = g_countdown.load();
  if (left < 0) return false;
  if (g_countdown.fetch_sub(1) == 0) {
    ++g_failed;
    return true;
  }
  return false;
}
}  // namespace

#ifndef NO_MALLOC_HOOK
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) { return fail_now() ? nullptr : __libc_malloc(n); }
void* calloc(size_t n, size_t m) { return fail_now() ? nullptr : __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { return fail_now() ? nullptr : __libc_realloc(p, n); }
}
#endif

namespace {

using sdk_test::LocalCloud;
using sdk_test::Recorder;

std::string E(const std::string& id, const std::string& md5) {
  return "{\"faceId\":\"" + id + "\",\"faceMd5\":\"" + md5 + "\"}";
}

class SyncOutOfMemory : public ::testing::Test {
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
#ifdef NO_MALLOC_HOOK
    GTEST_SKIP() << "the sanitizer owns malloc";
#endif
    norva_test::remove_tree(cloud_->data_path());
    ::mkdir(cloud_->data_path().c_str(), 0755);
    rec_.install();
    cfg_ = cloud_->config();
    cfg_.cfg_log.lvl = 3;
    cfg_.mqtt_handle = &cfg_;
    cfg_.dm_handle = &cfg_;
    ASSERT_EQ(1, kivu_mv_init(&cfg_));
  }
  void TearDown() override { kivu_mv_deinit(); }

  // Runs a job on a thread of its own whose allocation number `fail_at`
  // fails (-1: none); returns the allocations the thread made.
  long job(const std::string& url, long fail_at) {
    g_counted = 0;
    g_failed = 0;
    g_countdown = fail_at;
    set_deploy_status(1);
    std::string params = "{\"FacePicURL\": \"" + url + "\"}";
    char* copy = strdup(params.c_str());
    std::thread t([copy] {
      t_victim = true;
      proc_sync_face_data(copy);
      t_victim = false;
    });
    t.join();
    g_countdown = -1;
    return g_counted.load();
  }

  std::string group_path() const { return cloud_->data_path() + "/s_g1"; }

  static LocalCloud* cloud_;
  Recorder rec_;
  kivu_mv_config_t cfg_;
};
LocalCloud* SyncOutOfMemory::cloud_ = nullptr;

TEST_F(SyncOutOfMemory, AFailedAllocationAnywhereLosesNothingTheHostApplied) {
  std::string adds;
  for (int i = 0; i < 30; ++i) {
    adds += std::string(i ? "," : "") + "{\"faceId\":\"n" + std::to_string(i) + "\",\"faceMd5\":\"m\",\"userInfo\":\"u\","
            "\"features\":[\"" + std::string(300, 'x') + "\"]}";
  }
  cloud_->put("d.json", "{\"groupId\":\"g1\",\"deleteFaceInfos\":[" + E("old0", "m") + "," + E("old1", "m") +
                            "],\"addFaceInfos\":[" + adds + "]}");
  cloud_->put("empty.json", "{\"groupId\":\"g1\",\"deleteFaceInfos\":[],\"addFaceInfos\":[]}");
  const std::string initial = "{\"failedFaceInfos\":[],\"addFaceInfos\":[],\"currentFaceInfos\":[" + E("old0", "m") +
                              "," + E("old1", "m") + "," + E("old2", "m") +
                              "],\"groupId\":\"g1\",\"isCleanAll\":\"\",\"isCleanAllGroup\":\"\"}";
  norva_test::write_file(group_path(), initial);
  const long total = job(cloud_->url("d.json"), -1);
  ASSERT_GT(total, 100);
  ASSERT_EQ(30u, rec_.added.size());

  // Points spread over the whole job, one at random in each stretch.
  const int runs = 120;
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<long> jitter(0, total / runs);
  int failures = 0;
  for (int run = 0; run < runs; ++run) {
    long fail_at = std::min(total - 1, total * run / runs + jitter(rng));
    SCOPED_TRACE("allocation " + std::to_string(fail_at) + " of " + std::to_string(total));
    norva_test::write_file(group_path(), initial);
    rec_.added.clear();
    rec_.deleted.clear();
    job(cloud_->url("d.json"), fail_at);
    failures += g_failed.load();
    EXPECT_EQ(0, get_deploy_status());
    std::set<std::string> added, deleted;
    for (const auto& a : rec_.added) added.insert(a.face_id);
    for (const auto& d : rec_.deleted) deleted.insert(d);

    // A later job saves whatever the failed one could not.
    job(cloud_->url("empty.json"), -1);
    kivu::JsonPtr tree(cJSON_Parse(norva_test::read_file(group_path()).c_str()));
    ASSERT_TRUE(tree) << "the group file is gone or broken";
    std::set<std::string> current;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(tree.get(), "currentFaceInfos")) {
      const char* id = kivu::member_text(e, "faceId");
      EXPECT_TRUE(id) << "an entry without its face id";
      if (id) current.insert(id);
    }
    for (const auto& id : added) EXPECT_EQ(1u, current.count(id)) << id << " was added on the device";
    for (const auto& id : deleted) EXPECT_EQ(0u, current.count(id)) << id << " was deleted on the device";
    EXPECT_EQ(1u, current.count("old2"));
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
