// The default POSIX portfile: the port functions in slot order.
#include "posix_port.h"

// Aggregate initialization assigns by position, so this order must match the member order of
// vexa_sysdep_portfile_t; rand and the mutex operations come after the network ones.
extern "C" const vexa_sysdep_portfile_t g_vexa_sysdep_portfile = {
    core_sysdep_malloc,
    core_sysdep_free,
    core_sysdep_time,
    core_sysdep_sleep,
    core_sysdep_network_init,
    core_sysdep_network_setopt,
    core_sysdep_network_establish,
    core_sysdep_network_recv,
    core_sysdep_network_send,
    core_sysdep_network_deinit,
    core_sysdep_rand,
    core_sysdep_mutex_init,
    core_sysdep_mutex_lock,
    core_sysdep_mutex_unlock,
    core_sysdep_mutex_deinit,
};
