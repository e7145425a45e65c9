/* Process-wide record shared by the device SDK handles: a reference count,
 * the message-id counter of thing-model messages and a backup server address. */
#ifndef CORE_GLOBAL_H
#define CORE_GLOBAL_H

#include <stdint.h>

#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_GLOBAL_BACKUP_IP_LEN 16 /* 15 characters and a NUL */

typedef struct {
    void *mutex;        /* guards sorel_id and mqtt_backup_ip */
    uint8_t is_inited;
    uint32_t used_count;
    int32_t sorel_id;   /* last message id handed out */
    char mqtt_backup_ip[CORE_GLOBAL_BACKUP_IP_LEN];
} core_global_t;

/* Counts a handle; the first call creates the mutex. Returns 0. */
int32_t core_global_init(const vexa_sysdep_portfile_t *sysdep);
/* Uncounts a handle; the last one destroys the mutex. Returns 0. */
int32_t core_global_deinit(const vexa_sysdep_portfile_t *sysdep);
/* Next message id: 1, 2, ... 2147483647, 0, 1 ... */
int32_t core_global_sorel_id_next(const vexa_sysdep_portfile_t *sysdep, int32_t *sorel_id);
/* Stores at most 15 characters of ip; a longer text is refused with
 * STATE_USER_INPUT_OUT_OF_RANGE and the old value kept. */
int32_t core_global_set_mqtt_backup_ip(const vexa_sysdep_portfile_t *sysdep, const char *ip);
/* Copies the stored characters (no NUL) into a zeroed 16-byte buffer. */
int32_t core_global_get_mqtt_backup_ip(const vexa_sysdep_portfile_t *sysdep, char buffer[16]);

/* Copy of the record, for inspection. */
void core_global_snapshot(core_global_t *out);

#ifdef __cplusplus
}
#endif

#endif /* CORE_GLOBAL_H */
