// Face SDK start and stop.
#include <cstring>

#include "kivu_group_store.h"
#include "kivu_mv_api.h"
#include "kivu_sdk_util.h"
#include "kivu_service.h"
#include "kivu_sync_control.h"
#include "mirova_https.h"

namespace {
std::chrono::milliseconds g_job_wait{KIVU_MV_DEINIT_JOB_WAIT_MS};
}

void kivu_mv_set_job_wait(std::chrono::milliseconds bound) { g_job_wait = bound; }

extern "C" int kivu_mv_init(kivu_mv_config_t* config) {
  MV_LOGI("--->>>>>> mirova version: %s, time: %s %s\r\n", KIVU_MV_VERSION, __DATE__, __TIME__);
  if (__atomic_load_n(&g_flag_is_running, __ATOMIC_ACQUIRE) == 1) {
    MV_LOGI("kivu_mv_init sdk already done\r\n");
    return 1;
  }
  if (!config || !config->mqtt_url || !config->http2_url || !config->product_key || !config->device_name ||
      !config->device_secret || !config->data_path || (config->cfg_log.lvl == 1 && !config->cfg_log.log_path)) {
    MV_LOGE("param invalid please check mqtt_url,http2_url,product_key,device_name,device_secret,data_path,"
            "cfg_log,log_path is not NULL\r\n");
    return -2;
  }
  if (config->public_instance > 1) {
    MV_LOGE("param invalid public_instance must be 0 and 1\r\n");
    return -2;
  }
  // The two status locks are initialised statically: a sync job of an
  // earlier run may still hold them, so they are not initialised again here.
  kivu_sync_request_stop(false);
  g_kivu_mv_config = config;
  const kivu_mv_log_config_t& log = config->cfg_log;
  MV_LOGI("log init param log_path:%s dst:%d lvl:%d max_size_log_mb:%dMB\r\n", log.log_path ? log.log_path : "(null)",
          log.dst, log.lvl, log.max_size_log_mb);
  if (log_init("log", log.log_path, log.dst, static_cast<uint8_t>(log.lvl), 2, log.max_size_log_mb, 1) != 0) {
    MV_LOGE("init log failed\r\n");
    return -1;
  }
  // Downloads of the sync job trust the configured root (or the built-in one).
  https_set_ca_cert(config->ca_cert);
  MV_LOGI("start init diff store path...\r\n");
  // Group files that cannot be uploaded now wait for the retry started below:
  // the face SDK runs without the file endpoint.
  if (init_diff_file(config->data_path) != 0) {
    MV_LOGI("init diff file failed\r\n");
    return -1;
  }
  MV_LOGI("start adapter init...\r\n");
  if (!config->dm_handle || !config->mqtt_handle) {
    MV_LOGE("adapter mode mqtt_handle or dm_handle can not be NULL\r\n");
    return -1;
  }
  g_mqtt_handle = config->mqtt_handle;
  g_dm_handle = config->dm_handle;
  group_upload_start();
  __atomic_store_n(&g_flag_is_running, 1, __ATOMIC_RELEASE);
  return 1;
}

extern "C" int kivu_mv_deinit(void) {
  // A running job stops at its next face, saves and uploads what the host
  // applied; only then may the record and the callbacks go away.
  if (kivu_service_stop_jobs(g_job_wait) != 0) {
    MV_LOGE("deinit mirova: the sync job did not end within %ld ms, it still runs\n",
            static_cast<long>(g_job_wait.count()));
    group_upload_stop();
    return -1;
  }
  group_upload_stop();
  MV_LOGI("deinit mirova done...\n");
  return log_destroy();
}
