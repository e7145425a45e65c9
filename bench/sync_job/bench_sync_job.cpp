// Sync job throughput against the local content server and file endpoint:
// 1 000 faces with features, 200 faces with 50 KiB pictures. Prints faces per
// second and the peak resident memory.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "sdk_local_cloud.h"

namespace {

// Number of add-person callbacks during one sync; run resets it before each sync.
std::atomic<int> g_added{0};

// Add-person callback: it only counts, and returns 0 for every person.
int count_add(kivu_person_t*, void*) {
  ++g_added;
  return 0;
}
int ok_delete(const char*, void*) { return 0; }
int ok_delete_all(void*) { return 0; }

// Reads VmHWM, the peak resident set in kB, from /proc/self/status; atol stops at the unit.
// ru_maxrss, also in KiB on Linux, is used when that line is missing.
long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Stores the description under name and times run_sync on its URL. It succeeds only if the sync
// finishes and the add callback fired exactly faces times. Example: 1000 faces in 2.5 s prints 400
// faces/s.
bool run(sdk_test::LocalCloud& cloud, const char* label, const std::string& name, const std::string& desc,
         int faces) {
  cloud.put(name, desc);
  g_added = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (!sdk_test::run_sync(cloud.url(name))) {
    std::printf("%s: sync did not finish\n", label);
    return false;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("BENCH %s: %d faces (%d added) in %.2f s = %.0f faces/s, peak RSS %ld KiB\n", label, faces,
              g_added.load(), s, faces / s, peak_rss_kib());
  return g_added == faces;
}

}  // namespace

int main() {
  sdk_test::LocalCloud cloud;
  if (!cloud.start()) {
    std::printf("local cloud did not start\n");
    return 1;
  }
  register_add_person(count_add, nullptr);
  register_delete_person(ok_delete, nullptr);
  register_delete_all(ok_delete_all, nullptr);
  kivu_mv_config_t cfg = cloud.config();
  cfg.cfg_log.lvl = 3;  // errors only on the console
  cfg.mqtt_handle = &cfg;
  cfg.dm_handle = &cfg;
  if (kivu_mv_init(&cfg) != 1) {
    std::printf("kivu_mv_init failed\n");
    return 1;
  }
  std::printf("BENCH start: peak RSS %ld KiB\n", peak_rss_kib());

  std::string adds;
  for (int i = 0; i < 1000; ++i) {
    // Every feature face carries one feature string of 512 'f' characters, with ids feat0 to
    // feat999 and md5 values m0 to m999.
    adds += std::string(i ? "," : "") + "{\"faceId\":\"feat" + std::to_string(i) + "\",\"faceMd5\":\"m" +
            std::to_string(i) + "\",\"userInfo\":\"user " + std::to_string(i) +
            "\",\"features\":[\"" + std::string(512, 'f') + "\"]}";
  }
  bool ok = run(cloud, "features", "feat.json",
                "{\"groupId\":\"bench_feat\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}", 1000);

  // A 50 KiB picture whose byte i is i × 7 truncated to char, stored under 200 names so each face
  // has its own URL.
  std::string picture(50 * 1024, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
  adds.clear();
  for (int i = 0; i < 200; ++i) {
    std::string name = "bench_pic" + std::to_string(i) + ".jpg";
    cloud.put(name, picture);
    adds += std::string(i ? "," : "") + "{\"faceId\":\"pic" + std::to_string(i) + "\",\"faceMd5\":\"p" +
            std::to_string(i) + "\",\"faceUrl\":\"" + cloud.url(name) + "\"}";
  }
  ok = run(cloud, "pictures_50KiB", "pics.json",
           "{\"groupId\":\"bench_pics\",\"deleteFaceInfos\":[],\"addFaceInfos\":[" + adds + "]}", 200) && ok;
  kivu_mv_deinit();
  return ok ? 0 : 1;
}
