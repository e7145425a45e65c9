// Log helpers of the MQTT client over the SDK log.
#pragma once

#include <stdint.h>

#include "core_log.h"

inline void core_mqtt_log(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *msg) {
    core_log(sysdep, code, msg);
}

// Logs "%d" with an unsigned 32-bit value.
inline void core_mqtt_log_u32(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt,
                              uint32_t value) {
    core_log1(sysdep, code, fmt, &value);
}

// Logs "%.*s" with a byte run.
inline void core_mqtt_log_str(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *fmt,
                              const char *str, uint32_t len) {
    core_log2(sysdep, code, fmt, &len, str);
}

// Logs a secret with only its first four characters: "abcd...".
void core_mqtt_log_secret(const vexa_sysdep_portfile_t *sysdep, int32_t code, const char *secret);
