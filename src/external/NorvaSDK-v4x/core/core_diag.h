/* Diagnostics sink: short tag-length-value records reported by SDK modules.
 * Items: tag (2 bytes, high first), length (1 byte), value (high first). */
#ifndef CORE_DIAG_H
#define CORE_DIAG_H

#include <stdint.h>

#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*core_diag_callback)(void *diag_handle, uint64_t timestamp, int32_t code, const uint8_t *data,
                                   uint32_t data_len);

/* Installs a sink; null restores the default sink, which does nothing. */
void core_diag_set_cb(void *diag_handle, core_diag_callback cb);

/* Hands a record with the current log time stamp to the sink. */
void core_diag(const vexa_sysdep_portfile_t *sysdep, int32_t code, const uint8_t *data, uint32_t data_len);

#ifdef __cplusplus
}
#endif

#endif /* CORE_DIAG_H */
