/* Uses both libraries through their installed public headers only, beside
 * application code that defines names the libraries use inside
 * (own_names.c). Usage: consumer TEMPORARY_DIR */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "kivu_mv_api.h"
#include "own_names.h"
#include "posix_port.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

int main(int argc, char **argv) {
  if (argc < 2) return 9;
  vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  void *mqtt = vexa_mqtt_init();
  void *dm = vexa_dm_init();
  if (mqtt == NULL || dm == NULL) return 1;
  if (vexa_dm_setopt(dm, VEXA_DMOPT_MQTT_HANDLE, mqtt) != STATE_SUCCESS) return 2;

  kivu_mv_config_t config;
  memset(&config, 0, sizeof(config));
  if (kivu_mv_init(&config) != -2) return 3; /* an empty record is refused */

  /* A valid record starts the face SDK's log: its own log_init and
   * create_dir must run, not the application's. */
  char data[512], logs[512], link[600];
  snprintf(data, sizeof data, "%s/data", argv[1]);
  snprintf(logs, sizeof logs, "%s/logs", argv[1]);
  snprintf(link, sizeof link, "%s/log/log.INFO", logs);
  if (mkdir(data, 0700) != 0 || mkdir(logs, 0700) != 0) return 4;
  config.mqtt_url = config.http2_url = "127.0.0.1";
  config.product_key = "pk";
  config.device_name = "dn";
  config.device_secret = "secret";
  config.data_path = data;
  config.cfg_log.lvl = 1;
  config.cfg_log.dst = 1;
  config.cfg_log.log_path = logs;
  config.cfg_log.max_size_log_mb = 10;
  config.mqtt_handle = mqtt;
  config.dm_handle = dm;
  if (kivu_mv_init(&config) != 1) return 5;
  kivu_mv_deinit();
  struct stat st;
  if (lstat(link, &st) != 0) return 6;
  if (own_marker != 0 || g_mqtt_handle != &own_marker) return 7;

  if (vexa_dm_deinit(&dm) != STATE_SUCCESS || vexa_mqtt_deinit(&mqtt) != STATE_SUCCESS) return 8;
  if (strcmp(kivu_mv_version(), KIVU_MV_VERSION) != 0) return 10;
  printf("consumer ok %s %s\n", vexa_sdk_version(), kivu_mv_version());
  return 0;
}
