// Registration of the application's portfile.
#include <atomic>

#include "vexa_sysdep.h"

namespace {
// Read by every SDK init on any thread while the application may re-register.
std::atomic<const vexa_sysdep_portfile_t *> g_sysdep_portfile{nullptr};

// Every listed function pointer must be set; a portfile missing any of them is treated as not
// registered.
bool portfile_complete(const vexa_sysdep_portfile_t *p) {
    return p->core_sysdep_malloc != nullptr && p->core_sysdep_free != nullptr && p->core_sysdep_time != nullptr &&
           p->core_sysdep_sleep != nullptr && p->core_sysdep_network_init != nullptr &&
           p->core_sysdep_network_setopt != nullptr && p->core_sysdep_network_establish != nullptr &&
           p->core_sysdep_network_recv != nullptr && p->core_sysdep_network_send != nullptr &&
           p->core_sysdep_network_deinit != nullptr && p->core_sysdep_rand != nullptr &&
           p->core_sysdep_mutex_init != nullptr && p->core_sysdep_mutex_lock != nullptr &&
           p->core_sysdep_mutex_unlock != nullptr && p->core_sysdep_mutex_deinit != nullptr;
}
}  // namespace

extern "C" {

void vexa_sysdep_set_portfile(const vexa_sysdep_portfile_t *portfile) {
    // Stores only the pointer, without any check, so the portfile must stay alive while the SDK
    // uses it. Null clears the registration.
    g_sysdep_portfile.store(portfile, std::memory_order_release);
}

const vexa_sysdep_portfile_t *vexa_sysdep_get_portfile(void) {
    const vexa_sysdep_portfile_t *p = g_sysdep_portfile.load(std::memory_order_acquire);
    // Completeness is checked on every read, so an incomplete portfile reads as null. Callers such
    // as vexa_vprintf then take their fallback path.
    if (p == nullptr || !portfile_complete(p)) return nullptr;
    return p;
}

}  // extern "C"
