// Service dispatch: the four synchronous thing-model services of the face SDK.
#include "kivu_service.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kivu_group_store.h"
#include "kivu_mv_api.h"
#include "kivu_sdk_util.h"
#include "kivu_sync_control.h"
#include "kivu_sync_job.h"

namespace {

// The one sync job thread, kept joinable so the face SDK's stop can wait for
// it: after the stop returns, no job touches the configuration record or the
// host's callbacks.
std::mutex g_job_mu;
std::condition_variable g_job_cv;
bool g_job_live = false;  // a job thread exists that was not joined yet
bool g_job_done = false;  // ... and it has finished its work
pthread_t g_job_thread;

void* job_main(void* params_copy) {
  proc_sync_face_data(params_copy);
  std::lock_guard<std::mutex> lock(g_job_mu);
  g_job_done = true;
  g_job_cv.notify_all();
  return nullptr;
}

// Joins a finished job thread. Caller holds `lock` on g_job_mu.
void reap_locked(std::unique_lock<std::mutex>& lock) {
  if (!g_job_live) return;
  // Its status is already back at 0; it only has its last steps to take.
  g_job_cv.wait(lock, [] { return g_job_done; });
  pthread_join(g_job_thread, nullptr);
  g_job_live = false;
}

bool service_is(int32_t len, const char* id, const char* name) {
  return static_cast<size_t>(len) == std::strlen(name) && std::memcmp(id, name, static_cast<size_t>(len)) == 0;
}

// Hands a formatted text to the caller's out-parameters.
bool respond(const std::string& text, char** response, uint32_t* response_len) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  *response = out;
  *response_len = static_cast<uint32_t>(text.size());
  return true;
}

// Reads the status and, with `claim`, marks a job as running in the same lock
// section, so two requests can never both start a job.
int check_deploying(char** response, uint32_t* response_len, bool claim) {
  char* out = static_cast<char*>(std::calloc(1, 85));
  if (!out) return -1;
  pthread_mutex_lock(&g_lock_is_deploying);
  int status = g_is_deploying;
  if (claim && status == 0) g_is_deploying = 1;
  pthread_mutex_unlock(&g_lock_is_deploying);
  std::snprintf(out, 85, "{\"SyncPicStatus\": %d}", status);
  *response = out;
  *response_len = static_cast<uint32_t>(std::strlen(out));
  if (status == 1) {
    MV_LOGI("pre sync face Pic current is deploying, do nothing..\n");
    return -1;
  }
  return 0;
}

int start_sync(const char* params, int32_t params_len, char** response, uint32_t* response_len) {
  // Held until the job is recorded, so a stop of the face SDK either refuses
  // the request or sees the job and waits for it.
  std::unique_lock<std::mutex> lock(g_job_mu);
  if (__atomic_load_n(&g_flag_is_running, __ATOMIC_ACQUIRE) != 1 || !g_kivu_mv_config) {
    // The job reads the configuration record: nothing may start before init.
    MV_LOGE("face_event_handler sdk is not running, sync request refused.\r\n");
    return -1;
  }
  if (check_deploying(response, response_len, true) != 0) return 0;
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(params_len) + 1));
  if (!copy) {
    MV_LOGE("face_event_handler malloc error!\r\n");
    set_deploy_status(0);
    std::free(*response);
    *response = nullptr;
    *response_len = 0;
    return -1;
  }
  std::memcpy(copy, params, static_cast<size_t>(params_len));
  copy[params_len] = '\0';
  set_deploy_status(1);
  reap_locked(lock);
  g_job_done = false;
  if (pthread_create(&g_job_thread, nullptr, job_main, copy) != 0) {
    MV_LOGE("face_event_handler pthread_create proc_sync_face_data error!\r\n");
    std::free(copy);
    set_deploy_status(0);
  } else {
    g_job_live = true;
  }
  return 0;
}

void query_added_user_info(const cJSON* request, char** response, uint32_t* response_len) {
  const char* group_id = kivu::member_text(request, "GroupID");
  if (!group_id || !response || !response_len) return;
  int deploying = get_deploy_status();
  MV_LOGI("query added info:  g_is_deploying=[%d]\n", deploying);
  std::string store_id = deploying == 1 ? std::string() : group_table_store_id(group_id);
  std::string text = "{\"StoreID\": \"" + kivu::json_escape(store_id.c_str()) +
                     "\", \"Type\": 0, \"SyncPicStatus\": " + std::to_string(deploying) + "}";
  if (respond(text, response, response_len)) {
    MV_LOGI("proc_query_added_userinfo response: %s,response_len: %d\n", *response,
            static_cast<int>(*response_len));
  }
}

void query_schedule(char** response, uint32_t* response_len) {
  if (!response || !response_len) return;
  char text[76];
  std::snprintf(text, sizeof text, "{\"Rate\": %f}", static_cast<double>(get_deploy_process()) * 100.0);
  if (respond(text, response, response_len)) MV_LOGI("proc_query_schedule response: %s\n", *response);
}

}  // namespace

int kivu_service_stop_jobs(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(g_job_mu);
  __atomic_store_n(&g_flag_is_running, 0, __ATOMIC_RELEASE);
  if (!g_job_live) return 0;
  kivu_sync_request_stop(true);
  if (!g_job_cv.wait_for(lock, bound, [] { return g_job_done; })) return -1;
  pthread_join(g_job_thread, nullptr);
  g_job_live = false;
  return 0;
}

extern "C" int pre_sync_face_pic(char** response, uint32_t* response_len) {
  if (!response || !response_len) return -1;
  return check_deploying(response, response_len, false);
}

extern "C" int face_event_handler(int32_t service_id_len, const char* service_id, int32_t params_len,
                                  const char* params, char** response, uint32_t* response_len) {
  MV_LOGI("face_event_handler service request received, service_id: %.*s, request len: %d\r\n",
          service_id ? static_cast<int>(service_id_len) : 0, service_id ? service_id : "",
          static_cast<int>(params_len));
  if (service_id_len <= 0 || !service_id) {
    MV_LOGE("face_event_handler is null or service_id_len le 0.\r\n");
    return -1;
  }
  kivu::JsonPtr request;
  if (params && params_len >= 0) request.reset(cJSON_ParseWithLength(params, static_cast<size_t>(params_len)));
  if (!cJSON_IsObject(request.get())) {
    MV_LOGE("face_event_handler JSON parse error.\r\n");
    return -1;
  }
  if (service_is(service_id_len, service_id, "SyncFacePictures") ||
      service_is(service_id_len, service_id, "SyncFaceFeatures")) {
    if (!response || !response_len) return -1;
    int res = start_sync(params, params_len, response, response_len);
    if (res != 0) return res;
  } else if (service_is(service_id_len, service_id, "QueryAddedUserInfo")) {
    query_added_user_info(request.get(), response, response_len);
  } else if (service_is(service_id_len, service_id, "QuerySyncPicSchedule")) {
    query_schedule(response, response_len);
  }
  MV_LOGI("face_event_handler invoke end\r\n");
  return 0;
}
