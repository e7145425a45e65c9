// Sync jobs against libraries of growing size, through the local content
// server and file endpoint: first sync, 100 adds + 100 deletes on the
// synced group, an empty description, a first attempt that fails every face
// and its retry, and the clean of the group. For each: wall and CPU time,
// peak resident memory above the level before the job, CPU per face.
//
//   bench_library_scale [max_faces] [log_level] [first]
//
// max_faces (default 100000) bounds the sizes run (1 000, 10 000, 100 000);
// log_level (default 3, errors only) is the face SDK's console level, 1 for
// INFO; "first" runs the first syncs only. Console output of the SDK goes to
// /dev/null.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "sdk_local_cloud.h"

#if __has_include("kivu_face_index.h")
#include "kivu_face_index.h"
#include "kivu_group_journal.h"
#define HAS_FACE_INDEX 1
#endif

namespace {

// Counts add callbacks in the current job; run() resets it before each job.
std::atomic<int> g_added{0};
// While true, every add reports a nonzero result, which the all-failed job uses.
std::atomic<bool> g_fail_adds{false};

int count_add(kivu_person_t*, void*) {
  ++g_added;
  return g_fail_adds ? 5 : 0;
}
int ok_delete(const char*, void*) { return 0; }
int ok_delete_all(void*) { return 0; }

// Returns the kB figure of the first /proc/self/status line that starts with field, or -1 if no
// line matches; atol skips the spaces after the label.
long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one, so each job's
// peak is its own.
void reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    if (::write(fd, "5", 1) != 1) std::printf("cannot reset the peak\n");
    ::close(fd);
  }
}

double cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Polls every 2 ms until get_deploy_status returns 0, giving up after 10 minutes.
bool wait_idle() {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (get_deploy_status() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds a reference to the cloud, which must outlive it; serial gives each description its own
// file name.
struct Bench {
  sdk_test::LocalCloud& cloud;
  int serial = 0;

  // Serves the description, runs one job and prints its row.
  void run(const char* what, int n, int feature, std::string desc) {
    // lib1.json, lib2.json and so on, so no job reuses an earlier description file.
    std::string name = "lib" + std::to_string(++serial) + ".json";
    cloud.put(name, desc);
    const size_t desc_bytes = desc.size();
    // The caller's copy is freed and malloc_trim returns freed memory before the baseline is
    // taken, so the description text is not part of idle.
    std::string().swap(desc);
    malloc_trim(0);
    long idle = status_kib("VmRSS:");
    reset_peak();
    g_added = 0;
    double c0 = cpu_s();
    auto t0 = std::chrono::steady_clock::now();
    auto r = sdk_test::call_service("SyncFacePictures", "{\"FacePicURL\": \"" + cloud.url(name) + "\"}");
    // A job ends when the service call returns 0 and the deploy status goes idle; otherwise the
    // row is marked NOT-ENDED.
    bool ended = r.result == 0 && wait_idle();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_s() - c0;
    long peak = status_kib("VmHWM:");
    long after = status_kib("VmRSS:");
    // peak+ and after+ are VmHWM and VmRSS minus the idle RSS, in MiB; cpu/face is CPU
    // microseconds per face, 0 when n is 0.
    std::printf("ROW %-16s N=%-6d feat=%-4d desc=%7.1fMB wall=%7.2fs cpu=%7.2fs peak+%8.1fMiB after+%6.1fMiB "
                "cpu/face=%6.2fus added=%d%s\n",
                what, n, feature, desc_bytes / 1e6, wall, cpu, (peak - idle) / 1024.0, (after - idle) / 1024.0,
                n ? cpu * 1e6 / n : 0.0, g_added.load(), ended ? "" : " NOT-ENDED");
    std::fflush(stdout);
  }
};

// With an empty url the face carries an inline feature of feature 'f' characters; otherwise it
// carries a faceUrl and no feature.
std::string face(const std::string& id, const std::string& md5, int feature, const std::string& url) {
  std::string s = "{\"faceId\":\"" + id + "\",\"faceMd5\":\"" + md5 + "\",\"userInfo\":\"user " + id + "\",";
  if (url.empty()) return s + "\"features\":[\"" + std::string(feature, 'f') + "\"]}";
  return s + "\"faceUrl\":\"" + url + "\"}";
}

std::string desc(const std::string& group, const std::string& adds, const std::string& dels, bool clean = false) {
  return "{\"groupId\":\"" + group + "\"," + (clean ? "\"isCleanAll\":1," : "") + "\"deleteFaceInfos\":[" + dels +
         "],\"addFaceInfos\":[" + adds + "]}";
}

// Faces from..to-1 with ids prefix+i and md5 "m"+i; adds_of(0, 2, ...) gives f0 and f1, and an
// empty range gives "".
std::string adds_of(int from, int to, int feature, const std::string& url, const char* prefix = "f") {
  std::string s;
  for (int i = from; i < to; ++i) {
    if (i > from) s += ",";
    s += face(prefix + std::to_string(i), "m" + std::to_string(i), feature, url);
  }
  return s;
}

void state_bytes(sdk_test::LocalCloud& cloud, const std::string& group, int n) {
#ifdef HAS_FACE_INDEX
  kivu::GroupIndex index;
  int64_t size;
  uint64_t digest;
  // Only a group file scanned as kTree prints the index size per face.
  if (kivu::scan_group_file(cloud.data_path() + "/s_" + group, index, &size, &digest) == kivu::Scan::kTree) {
    std::printf("ROW state           N=%-6d index %zu bytes = %.1f bytes per face (group file %lld bytes)\n", n,
                index.bytes(), static_cast<double>(index.bytes()) / n, static_cast<long long>(size));
  }
#else
  (void)cloud;
  (void)group;
  (void)n;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  int max_faces = argc > 1 ? std::atoi(argv[1]) : 100000;
  int level = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool first_only = argc > 3 && std::strcmp(argv[3], "first") == 0;
  sdk_test::LocalCloud cloud;
  if (!cloud.start()) {
    std::printf("local cloud did not start\n");
    return 1;
  }
  // The add, delete and delete-all callbacks are registered before kivu_mv_init.
  register_add_person(count_add, nullptr);
  register_delete_person(ok_delete, nullptr);
  register_delete_all(ok_delete_all, nullptr);
  kivu_mv_config_t cfg = cloud.config();
  cfg.cfg_log.lvl = level;
  cfg.cfg_log.dst = 0;
  cfg.mqtt_handle = &cfg;
  cfg.dm_handle = &cfg;
  // The SDK's console output goes to stderr, which now points at /dev/null.
  int err = ::open("/dev/null", O_WRONLY);
  ::dup2(err, 2);
  // The code treats only a return of 1 as success.
  if (kivu_mv_init(&cfg) != 1) {
    std::printf("kivu_mv_init failed\n");
    return 1;
  }
  Bench b{cloud};
  std::string picture(2048, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
  // The shared 2 KiB picture that the first-pictures job downloads for every face.
  cloud.put("face.jpg", picture);
  for (int n : {1000, 10000, 100000}) {
    // Sizes above max_faces are skipped: 10000 runs 1 000 and 10 000.
    if (n > max_faces) break;
    for (int feature : {512, 2048}) {
      std::string g = "lib" + std::to_string(n) + "_" + std::to_string(feature);
      b.run("first", n, feature, desc(g, adds_of(0, n, feature, ""), ""));
      state_bytes(cloud, g, n);
      if (first_only) continue;
      std::string dels;
      // Deletes the first 100 faces f0..f99 with their md5, while the incremental job adds
      // f<n>..f<n+99>, so the group stays at n faces.
      for (int i = 0; i < 100; ++i) dels += std::string(i ? "," : "") + "{\"faceId\":\"f" + std::to_string(i) +
                                            "\",\"faceMd5\":\"m" + std::to_string(i) + "\"}";
      b.run("incremental", n, feature, desc(g, adds_of(n, n + 100, feature, ""), dels));
      b.run("empty", n, feature, desc(g, "", ""));
      std::string r = "retry" + std::to_string(n) + "_" + std::to_string(feature);
      g_fail_adds = true;
      // A separate group r: the first attempt fails every add, then the same description succeeds
      // in the retry.
      b.run("all-failed", n, feature, desc(r, adds_of(0, n, feature, ""), ""));
      g_fail_adds = false;
      b.run("retry", n, feature, desc(r, adds_of(0, n, feature, ""), ""));
      // Clears group g, leaving only the retry group from this pair.
      b.run("clean", n, feature, desc(g, "", "", true));
    }
    // Picture downloads run only for 1 000 and 10 000 faces; the faces carry the picture URL
    // instead of a feature.
    if (n <= 20000 && !first_only) {
      std::string g = "pics" + std::to_string(n);
      b.run("first-pictures", n, 2048, desc(g, adds_of(0, n, 0, cloud.url("face.jpg")), ""));
    }
  }
  kivu_mv_deinit();
  return 0;
}
