// Adapter mode: the program owns the device SDK connection (MQTT and data
// model handles and the two threads that drive them) and lends both handles
// to the face SDK through the configuration record.
#pragma once

#include "kivu_mv_types.h"

// 1 on success, -1 on failure.
int norvakit_init_adapter(kivu_mv_config_t* config);
// 0 on success (the record's mqtt_handle and dm_handle set), -1 on failure.
int norvasdk_init_adapter(kivu_mv_config_t* config);
// 0 on success, -1 on failure.
int norvakit_destroy_adapter(void);

// The MQTT credential's trusted root (PEM). Null or never called: the
// built-in root. The text must outlive the adapter.
void adapter_set_ca_cert(const char* pem);
