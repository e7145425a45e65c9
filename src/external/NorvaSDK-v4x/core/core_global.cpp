// The process-wide record shared by the SDK handles.
#include <string.h>

#include "core_global.h"
#include "core_guard.h"
#include "vexa_state.h"

namespace {
// Starts uninitialised, with no mutex, a count of zero and message id 0, so the first id handed
// out is 1.
core_global_t g_core_global = {nullptr, 0, 0, 0, {0}};
}  // namespace

extern "C" {

int32_t core_global_init(const vexa_sysdep_portfile_t *sysdep) {
    if (sysdep == nullptr) return STATE_USER_INPUT_NULL;
    // Only the first counted handle creates the mutex; every later call only raises the count.
    if (g_core_global.is_inited != 1) {
        g_core_global.is_inited = 1;
        g_core_global.mutex = sysdep->core_sysdep_mutex_init();
    }
    g_core_global.used_count++;
    return STATE_SUCCESS;
}

int32_t core_global_deinit(const vexa_sysdep_portfile_t *sysdep) {
    if (sysdep == nullptr) return STATE_USER_INPUT_NULL;
    // The count stops at zero, so an extra deinit leaves it at zero and takes the release branch
    // again; the mutex is already null by then.
    if (g_core_global.used_count > 0) g_core_global.used_count--;
    if (g_core_global.used_count == 0) {
        if (g_core_global.mutex != nullptr) sysdep->core_sysdep_mutex_deinit(&g_core_global.mutex);
        g_core_global.mutex = nullptr;
        g_core_global.is_inited = 0;
    }
    return STATE_SUCCESS;
}

int32_t core_global_sorel_id_next(const vexa_sysdep_portfile_t *sysdep, int32_t *sorel_id) {
    if (sysdep == nullptr || sorel_id == nullptr) return STATE_USER_INPUT_NULL;
    core::mutex_guard lock(sysdep, g_core_global.mutex);
    // Wraps to 0 after the largest id instead of overflowing.
    g_core_global.sorel_id = g_core_global.sorel_id == INT32_MAX ? 0 : g_core_global.sorel_id + 1;
    *sorel_id = g_core_global.sorel_id;
    return STATE_SUCCESS;
}

int32_t core_global_set_mqtt_backup_ip(const vexa_sysdep_portfile_t *sysdep, const char *ip) {
    if (sysdep == nullptr || ip == nullptr) return STATE_USER_INPUT_NULL;
    size_t len = strnlen(ip, CORE_GLOBAL_BACKUP_IP_LEN);
    // A truncated address would send the connection to a wrong host.
    if (len >= CORE_GLOBAL_BACKUP_IP_LEN) return STATE_USER_INPUT_OUT_OF_RANGE;
    core::mutex_guard lock(sysdep, g_core_global.mutex);
    // The whole array is cleared first so a shorter new address leaves no tail of the old one and
    // stays NUL-terminated.
    memset(g_core_global.mqtt_backup_ip, 0, sizeof(g_core_global.mqtt_backup_ip));
    memcpy(g_core_global.mqtt_backup_ip, ip, len);
    return STATE_SUCCESS;
}

int32_t core_global_get_mqtt_backup_ip(const vexa_sysdep_portfile_t *sysdep, char buffer[16]) {
    if (sysdep == nullptr || buffer == nullptr) return STATE_USER_INPUT_NULL;
    core::mutex_guard lock(sysdep, g_core_global.mutex);
    // Copies at most 15 characters and writes no NUL, so the caller's buffer must already be
    // zeroed.
    size_t len = strnlen(g_core_global.mqtt_backup_ip, CORE_GLOBAL_BACKUP_IP_LEN - 1);
    memcpy(buffer, g_core_global.mqtt_backup_ip, len);
    return STATE_SUCCESS;
}

void core_global_snapshot(core_global_t *out) {
    if (out != nullptr) *out = g_core_global;
}

}  // extern "C"
