// Uploads of group files: the table of uploaded group files, the background
// retry of failed uploads and the start-up scan.
#include "kivu_group_upload.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "file_utils.h"
#include "kivu_group_store.h"
#include "kivu_mv_types.h"
#include "kivu_sdk_util.h"
#include "norvasdk_http2.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kNever = Clock::time_point::max();

struct Entry {
  std::string store_id;  // of the last successful upload
  std::string path;      // the file to upload again while pending
  bool pending = false;
  int failures = 0;
  uint64_t ticket = 0;       // of the latest upload started; answers to older ones are stale
  Clock::time_point due = kNever;  // next retry; kNever while an upload runs or nothing waits
};

std::mutex g_mu;
std::condition_variable g_wake;
std::map<std::string, Entry> g_table;  // by entry name
std::set<std::string> g_waiting;       // pending entries with a retry due, no upload running
uint64_t g_last_ticket = 0;
std::chrono::milliseconds g_first_pause{1000};
std::chrono::milliseconds g_most_pause{5 * 60 * 1000};
group_uploader_fn g_uploader = nullptr;
std::thread g_worker;
bool g_stop = false;

int http2_uploader(const char* path, std::string* store_id) {
  char buf[NORVASDK_HTTP2_STORE_ID_MAX] = {0};
  norvasdk_http2_upload_by_path(g_kivu_mv_config, path, buf);
  buf[sizeof buf - 1] = '\0';
  if (buf[0] == '\0') return -1;
  *store_id = buf;
  return 0;
}

// Pause after `failures` failed uploads in a row. Caller holds g_mu.
std::chrono::milliseconds pause_after(int failures) {
  auto pause = g_first_pause;
  for (int i = 1; i < failures && pause < g_most_pause; ++i) pause *= 2;
  return std::min(pause, g_most_pause);
}

// Marks the group as waiting for an upload that starts now; returns the
// ticket of that upload. Caller holds g_mu.
uint64_t begin_locked(const std::string& name, const std::string& path) {
  Entry& e = g_table[name];
  e.path = path;
  e.pending = true;
  e.due = kNever;
  e.ticket = ++g_last_ticket;
  g_waiting.erase(name);
  return e.ticket;
}

// Schedules the next retry of a pending entry. Caller holds g_mu.
void defer_locked(const std::string& name, Entry& e, Clock::time_point due) {
  e.due = due;
  g_waiting.insert(name);
  g_wake.notify_all();
}

// Records the outcome of the upload with this ticket. True when its store id
// became the group's current one.
bool finish(const std::string& name, uint64_t ticket, bool ok, const std::string& store_id) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_table.find(name);
  // Cleared meanwhile, or a newer version went up after this one was read.
  if (it == g_table.end() || it->second.ticket != ticket) return false;
  Entry& e = it->second;
  if (!ok) {
    ++e.failures;
    defer_locked(name, e, Clock::now() + pause_after(e.failures));
    return false;
  }
  e.store_id = store_id;
  e.pending = false;
  e.failures = 0;
  e.due = kNever;
  // The endpoint answers again: what waits goes up now, not after its pause.
  const auto now = Clock::now();
  for (const std::string& other : g_waiting) g_table[other].due = now;
  if (!g_waiting.empty()) g_wake.notify_all();
  return true;
}

// Uploads the file of a group whose upload was begun with `ticket`. The table
// lock is not held across the network.
int upload(const std::string& name, const std::string& path, uint64_t ticket, std::string* store_id) {
  group_uploader_fn fn;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    fn = g_uploader ? g_uploader : http2_uploader;
  }
  std::string id;
  const bool ok = fn(path.c_str(), &id) == 0 && !id.empty();
  const bool current = finish(name, ticket, ok, id);
  *store_id = ok ? id : std::string();
  return current ? 0 : -1;
}

// Drops a group whose file is gone: nothing is left to describe it.
void forget(const std::string& name, uint64_t ticket) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_table.find(name);
  if (it != g_table.end() && it->second.ticket == ticket) {
    g_waiting.erase(name);
    g_table.erase(it);
  }
}

void worker_main() {
  std::unique_lock<std::mutex> lock(g_mu);
  while (!g_stop) {
    auto next = kNever;
    const std::string* name = nullptr;
    for (const std::string& w : g_waiting) {
      const Entry& e = g_table[w];
      if (e.due < next) {
        next = e.due;
        name = &w;
      }
    }
    if (!name) {
      g_wake.wait(lock);
      continue;
    }
    if (next > Clock::now()) {
      g_wake.wait_until(lock, next);
      continue;
    }
    const std::string entry = *name;
    const std::string path = g_table[entry].path;
    const int failures = g_table[entry].failures;
    const uint64_t ticket = begin_locked(entry, path);
    lock.unlock();
    if (::access(path.c_str(), F_OK) != 0) {
      MV_LOGW("group file upload retry: %s is gone, nothing to upload\n", path.c_str());
      forget(entry, ticket);
    } else {
      std::string id;
      if (upload(entry, path, ticket, &id) == 0) {
        MV_LOGI("group file upload retry succeeded: %s, store_id: %s\n", path.c_str(), id.c_str());
      } else {
        MV_LOGW("group file upload retry failed: %s (%d failures before)\n", path.c_str(), failures);
      }
    }
    lock.lock();
  }
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string group_entry_name(const char* group_id) {
  char name[64];
  std::snprintf(name, sizeof name, "s_%s", group_id ? group_id : "");
  return name;
}

void group_table_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_table.clear();
  g_waiting.clear();
}

void group_table_clear_entry(const char* group_id) {
  std::string name = group_entry_name(group_id);
  std::lock_guard<std::mutex> lock(g_mu);
  g_table.erase(name);
  g_waiting.erase(name);
}

std::string group_table_store_id(const char* group_id) {
  std::string name = group_entry_name(group_id);
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_table.find(name);
  if (it == g_table.end() || it->second.pending) return std::string();
  return it->second.store_id;
}

std::vector<kivu_group_entry_t> group_table_snapshot() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<kivu_group_entry_t> out;
  out.reserve(g_table.size());
  for (const auto& kv : g_table) {
    kivu_group_entry_t e;
    e.name = kv.first;
    e.store_id = kv.second.store_id;
    e.pending = kv.second.pending;
    e.failures = kv.second.failures;
    out.push_back(e);
  }
  return out;
}

void group_upload_set_backoff(std::chrono::milliseconds first, std::chrono::milliseconds most) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_first_pause = std::max(first, std::chrono::milliseconds(1));
  g_most_pause = std::max(most, g_first_pause);
}

void group_upload_set_uploader(group_uploader_fn fn) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_uploader = fn;
}

void group_upload_start() {
  if (g_worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = false;
  }
  try {
    g_worker = std::thread(worker_main);
  } catch (const std::system_error&) {
    // Without the worker a failed upload waits for the next write or start.
    MV_LOGE("group file upload retry thread not started\n");
  }
}

void group_upload_stop() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
  }
  g_wake.notify_all();
  if (g_worker.joinable()) g_worker.join();
}

int upload_local_file_by_http2(const char* group_id, const char* path) {
  if (!group_id || !path) return -1;
  const std::string name = group_entry_name(group_id);
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ticket = begin_locked(name, path);
  }
  std::string id;
  const int res = upload(name, path, ticket, &id);
  MV_LOGI("upload local cache file to cloud, path is : %s\n", res == 0 ? id.c_str() : "");
  if (res != 0) MV_LOGW("upload of %s failed; retried in the background\n", path);
  return res;
}

int init_diff_file(const char* data_path) {
  group_table_clear();
  DIR* dir = data_path ? ::opendir(data_path) : nullptr;
  if (!dir) {
    MV_LOGE("init_diff_file open dir failed!\n");
    return -1;
  }
  // Names first: the scan deletes and replaces files in the directory.
  struct Found {
    std::string name;
    int type;
  };
  std::vector<Found> found;
  while (struct dirent* de = ::readdir(dir)) found.push_back({de->d_name, de->d_type});
  ::closedir(dir);

  const std::string base(data_path);
  bool endpoint_failed = false;
  int n = 0;
  for (const Found& f : found) {
    MV_LOGI("init_diff_file filename%d = %s \n", n, f.name.c_str());
    MV_LOGI("init_diff_file filetype = %d \n", f.type);
    const std::string path = base + "/" + f.name;
    if (!is_regular(path)) continue;
    if (is_group_backup_name(f.name)) {
      MV_LOGI("init_diff_file skip back up file: %s upload.\n", path.c_str());
      continue;
    }
    if (restore_group_file(base, f.name)) continue;
    if (file_is_empty(path.c_str())) {
      delete_file(path.c_str());
      continue;
    }
    if (f.name.compare(0, 2, "s_") != 0) {
      MV_LOGI("init_diff_file skip none diff file path_tmp=%s\r\n", path.c_str());
      continue;
    }
    // Same cut as the names built at run time, so look-ups find the entry.
    const std::string name = f.name.substr(0, 63);
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      ticket = begin_locked(name, path);
      if (endpoint_failed) {
        defer_locked(name, g_table[name], Clock::now() + g_first_pause);
        continue;
      }
    }
    std::string id;
    const int res = upload(name, path, ticket, &id);
    MV_LOGI("init_diff_file after http2 upload path_tmp=%s,file_name=%s\r\n", path.c_str(), id.c_str());
    if (res != 0) {
      // The face SDK starts all the same; this and the files still to come
      // are retried in the background.
      MV_LOGE("init_diff_file http2 upload failed.\n");
      endpoint_failed = true;
      continue;
    }
    MV_LOGI("init_diff_file ###groupId-%d-[%s] \n", n, f.name.c_str());
    MV_LOGI("init_diff_file ###file_name[%s] \n", id.c_str());
    ++n;
  }
  return 0;
}
