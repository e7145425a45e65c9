// Placeholder network operations so the default portfile links; every call
// fails cleanly until the real network port replaces this file.
#include "posix_port.h"
#include "vexa_state.h"

extern "C" {

void *core_sysdep_network_init(void) { return nullptr; }

int32_t core_sysdep_network_setopt(void *handle, core_sysdep_network_option_t option, void *data) {
    (void)option;
    if (handle == nullptr || data == nullptr) return STATE_PORT_NULL_ARGUMENT;
    return STATE_PORT_SOCKET_TYPE_UNSUPPORTED;
}

int32_t core_sysdep_network_establish(void *handle) {
    if (handle == nullptr) return STATE_PORT_NULL_ARGUMENT;
    return STATE_PORT_SOCKET_TYPE_UNSUPPORTED;
}

int32_t core_sysdep_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr) {
    (void)len;
    (void)timeout_ms;
    (void)addr;
    if (handle == nullptr || buffer == nullptr) return STATE_PORT_NULL_ARGUMENT;
    return STATE_PORT_SOCKET_TYPE_UNSUPPORTED;
}

int32_t core_sysdep_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr) {
    (void)len;
    (void)timeout_ms;
    (void)addr;
    if (handle == nullptr || buffer == nullptr) return STATE_PORT_NULL_ARGUMENT;
    return STATE_PORT_SOCKET_TYPE_UNSUPPORTED;
}

int32_t core_sysdep_network_deinit(void **handle) {
    if (handle == nullptr || *handle == nullptr) return STATE_PORT_NULL_ARGUMENT;
    *handle = nullptr;
    return STATE_SUCCESS;
}

}  // extern "C"
