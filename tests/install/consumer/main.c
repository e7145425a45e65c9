/* Uses both libraries through their installed public headers only. */
#include <stdio.h>
#include <string.h>

#include "kivu_mv_api.h"
#include "posix_port.h"
#include "vexa_dm_api.h"
#include "vexa_mqtt_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

int main(void) {
  vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  void *mqtt = vexa_mqtt_init();
  void *dm = vexa_dm_init();
  if (mqtt == NULL || dm == NULL) return 1;
  if (vexa_dm_setopt(dm, VEXA_DMOPT_MQTT_HANDLE, mqtt) != STATE_SUCCESS) return 2;
  if (vexa_dm_deinit(&dm) != STATE_SUCCESS || vexa_mqtt_deinit(&mqtt) != STATE_SUCCESS) return 3;
  kivu_mv_config_t config;
  memset(&config, 0, sizeof(config));
  if (kivu_mv_init(&config) != -2) return 4; /* an empty record is refused */
  printf("consumer ok\n");
  return 0;
}
