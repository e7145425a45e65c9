// Memory of a sync of a large library, in a process of its own so that the
// heap holds nothing from other tests: the peak above the level before the
// job, and what is left after it.
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kivu_sdk_util.h"
#include "sdk_local_cloud.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVA_SANITIZED 1
#endif

namespace {

long status_kib(const char* field) {
  std::string status = norva_test::read_file("/proc/self/status");
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

int count_add(kivu_person_t*, void* n) {
  ++*static_cast<std::atomic<int>*>(n);
  return 0;
}
int ok_delete(const char*, void*) { return 0; }

TEST(SyncMemory, AHundredThousandFacesSyncInAFewMegabytesAndGiveThemBack) {
#ifdef NORVA_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide the job's own";
#endif
  // Under an emulator the resident memory is the emulator's.
  if (norva_test::time_factor() > 1) GTEST_SKIP() << "emulated run";
  sdk_test::LocalCloud cloud;
  ASSERT_TRUE(cloud.start());
  ::mkdir(cloud.data_path().c_str(), 0755);
  std::atomic<int> added{0};
  register_add_person(count_add, &added);
  register_delete_person(ok_delete, nullptr);
  kivu_mv_config_t cfg = cloud.config();
  cfg.cfg_log.lvl = 3;  // keep the console quiet
  cfg.mqtt_handle = &cfg;
  cfg.dm_handle = &cfg;
  ASSERT_EQ(1, kivu_mv_init(&cfg));
  const int n = 100000;
  {
    std::string adds;
    adds.reserve(n * 600);
    for (int i = 0; i < n; ++i) {
      adds += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) + "\",\"faceMd5\":\"m" +
              std::to_string(i) + "\",\"features\":[\"" + std::string(512, 'v') + "\"]}";
    }
    cloud.put("big.json", "{\"groupId\":\"big\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}");
  }
  malloc_trim(0);
  const long idle = status_kib("VmRSS:");
  // Resets the peak the kernel keeps for this process.
  ASSERT_TRUE(norva_test::write_file("/proc/self/clear_refs", "5"));
  ASSERT_TRUE(sdk_test::run_sync(cloud.url("big.json")));
  const long peak = status_kib("VmHWM:");
  const long after = status_kib("VmRSS:");
  EXPECT_EQ(n, added.load());
  EXPECT_EQ("{\"Rate\": 100.000000}", sdk_test::call_service("QuerySyncPicSchedule", "{}").text);
  // The description is 60 MB; the job once held it three times over.
  EXPECT_LT(peak - idle, 32 * 1024) << "peak " << peak << " KiB, idle " << idle << " KiB";
  EXPECT_LT(after - idle, 2 * 1024) << "memory given back after the job";
  kivu::JsonPtr tree(cJSON_Parse(norva_test::read_file(cloud.data_path() + "/s_big").c_str()));
  EXPECT_EQ(n, cJSON_GetArraySize(cJSON_GetObjectItem(tree.get(), "currentFaceInfos")));
  kivu_mv_deinit();
}

}  // namespace
