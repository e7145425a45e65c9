// The six network operations of the default port: handle, options and the
// dispatch by socket type to plain TCP, TLS/DTLS or the UDP server.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "posix_network_internal.h"
#include "posix_port.h"
#include "vexa_state.h"
#include "vexa_print.h"

namespace {

using Handle = core_sysdep_network_handle_t;

// A handle counts as TLS only when a credential was set and its option is not
// VEXA_SYSDEP_NETWORK_CRED_NONE; with no credential it stays plain.
bool _core_sysdep_is_tls(const Handle *handle) {
    return handle->cred != nullptr && handle->cred->option != VEXA_SYSDEP_NETWORK_CRED_NONE;
}

char *_core_sysdep_strdup(const char *text) {
    size_t len = strlen(text);
    // The copy needs len + 1 bytes in a uint32_t. A length of 0xFFFFFFFF would wrap that to 0, so
    // it is refused.
    if (len >= 0xFFFFFFFFu) return nullptr;
    char *copy = static_cast<char *>(core_sysdep_malloc(static_cast<uint32_t>(len + 1), "port"));
    if (copy != nullptr) memcpy(copy, text, len + 1);
    return copy;
}

// Replaces *slot with a copy of text, releasing the earlier copy.
int32_t _core_sysdep_set_string(char **slot, const char *text) {
    // The copy is made before the old string is freed, so a failed allocation leaves the earlier
    // value in place.
    char *copy = _core_sysdep_strdup(text);
    if (copy == nullptr) {
        vexa_printf("malloc failed\n");
        return STATE_PORT_NO_MEMORY;
    }
    core_sysdep_free(*slot);
    *slot = copy;
    return 0;
}

int32_t _core_sysdep_set_psk(Handle *handle, const core_sysdep_psk_t *pair) {
    if (pair->psk_id == nullptr || pair->psk == nullptr) return STATE_PORT_NULL_ARGUMENT;
    // Both copies are made before either old value is released. If one allocation fails, the other
    // copy is freed and the handle keeps its earlier pair.
    char *id = _core_sysdep_strdup(pair->psk_id);
    char *key = _core_sysdep_strdup(pair->psk);
    if (id == nullptr || key == nullptr) {
        core_sysdep_free(id);
        core_sysdep_free(key);
        vexa_printf("malloc failed\n");
        return STATE_PORT_NO_MEMORY;
    }
    core_sysdep_free(handle->psk_id);
    core_sysdep_free(handle->psk);
    handle->psk_id = id;
    handle->psk = key;
    return 0;
}

int32_t _core_sysdep_set_cred(Handle *handle, const vexa_sysdep_network_cred_t *cred) {
    auto *copy = static_cast<vexa_sysdep_network_cred_t *>(core_sysdep_malloc(sizeof(*cred), "port"));
    if (copy == nullptr) {
        vexa_printf("malloc failed\n");
        return STATE_PORT_NO_MEMORY;
    }
    // The struct is copied byte for byte; if it holds pointers, what they point to is not
    // duplicated.
    memcpy(copy, cred, sizeof(*cred));
    core_sysdep_free(handle->cred);
    handle->cred = copy;
    return 0;
}

// recv and send share the dispatch: which path serves the handle, or a status.
enum class Path { kTcp, kTls, kUdpServer };

// TCP clients go to TLS or plain TCP by credential. UDP clients are served only through TLS (DTLS)
// and are refused without a credential. UDP servers get their own path, and unsupported or unknown
// types return a status with *path untouched.
int32_t _core_sysdep_io_path(const Handle *handle, Path *path) {
    switch (handle->socket_type) {
        case CORE_SYSDEP_SOCKET_TCP_CLIENT:
            *path = _core_sysdep_is_tls(handle) ? Path::kTls : Path::kTcp;
            return 0;
        case CORE_SYSDEP_SOCKET_UNSUPPORTED:
            return STATE_PORT_SOCKET_TYPE_UNSUPPORTED;
        case CORE_SYSDEP_SOCKET_UDP_CLIENT:
            if (!_core_sysdep_is_tls(handle)) return STATE_PORT_DATAGRAM_CRED_MISSING;
            *path = Path::kTls;
            return 0;
        case CORE_SYSDEP_SOCKET_UDP_SERVER:
            *path = Path::kUdpServer;
            return 0;
        default:
            vexa_printf("unknown nwk type\n");
            return STATE_PORT_SOCKET_TYPE_INVALID;
    }
}

// The checks and dispatch of recv and send; no_socket is the status of a
// plain or server path whose socket is closed.
template <typename TlsOp, typename UdpServerOp, typename TcpOp>
int32_t _core_sysdep_io(Handle *h, uint32_t len, uint32_t timeout_ms, int32_t no_socket, TlsOp tls_op,
                        UdpServerOp udp_server_op, TcpOp tcp_op) {
    // A zero length or a zero time-out is rejected before dispatch, so no path ever sees an
    // immediate poll or an empty buffer.
    if (len == 0 || timeout_ms == 0) return STATE_PORT_ARGUMENT_OUT_OF_RANGE;
    Path path = Path::kTcp;
    int32_t res = _core_sysdep_io_path(h, &path);
    if (res != 0) return res;
    // TLS receives the whole handle because its state lives there. The plain and server paths need
    // an open fd and otherwise return no_socket.
    switch (path) {
        case Path::kTls:
            return tls_op(h);
        case Path::kUdpServer:
            if (h->fd < 0) return no_socket;
            return udp_server_op(h->fd);
        case Path::kTcp:
        default:
            if (h->fd < 0) return no_socket;
            return tcp_op(h->fd);
    }
}

}  // namespace

extern "C" void *core_sysdep_network_init(void) {
    auto *handle = static_cast<Handle *>(core_sysdep_malloc(sizeof(Handle), "port"));
    if (handle == nullptr) return nullptr;
    // Zeroing leaves every owned pointer null, so deinit can free them before any option was set;
    // fd -1 marks that no socket is open yet.
    memset(handle, 0, sizeof(*handle));
    handle->fd = -1;
    handle->connect_timeout_ms = CORE_SYSDEP_DEFAULT_CONNECT_TIMEOUT_MS;
    return handle;
}

extern "C" int32_t core_sysdep_network_setopt(void *handle, core_sysdep_network_option_t option, void *data) {
    // Each option expects data to point at its own type: uint32_t for socket type and connect
    // time-out, uint16_t for port, C strings for host and backup IP, and the credential or PSK
    // structs.
    if (handle == nullptr || data == nullptr) return STATE_PORT_NULL_ARGUMENT;
    if (option >= CORE_SYSDEP_NETWORK_MAX) return STATE_PORT_ARGUMENT_OUT_OF_RANGE;
    auto *h = static_cast<Handle *>(handle);
    switch (option) {
        case CORE_SYSDEP_NETWORK_SOCKET_TYPE:
            h->socket_type = *static_cast<const uint32_t *>(data);
            return 0;
        case CORE_SYSDEP_NETWORK_HOST:
            return _core_sysdep_set_string(&h->host, static_cast<const char *>(data));
        case CORE_SYSDEP_NETWORK_BACKUP_IP: {
            // A clipped address would connect somewhere else: refuse it instead.
            const char *ip = static_cast<const char *>(data);
            // strnlen stops at the buffer size. For a 16-byte field, a text of 16 or more
            // characters is refused, while 15 fits with the terminator supplied by memset.
            size_t len = strnlen(ip, sizeof(h->backup_ip));
            if (len >= sizeof(h->backup_ip)) return STATE_PORT_ARGUMENT_OUT_OF_RANGE;
            memset(h->backup_ip, 0, sizeof(h->backup_ip));
            memcpy(h->backup_ip, ip, len);
            return 0;
        }
        case CORE_SYSDEP_NETWORK_PORT:
            h->port = *static_cast<const uint16_t *>(data);
            return 0;
        case CORE_SYSDEP_NETWORK_CONNECT_TIMEOUT_MS:
            h->connect_timeout_ms = *static_cast<const uint32_t *>(data);
            return 0;
        case CORE_SYSDEP_NETWORK_CRED:
            return _core_sysdep_set_cred(h, static_cast<const vexa_sysdep_network_cred_t *>(data));
        case CORE_SYSDEP_NETWORK_PSK:
            return _core_sysdep_set_psk(h, static_cast<const core_sysdep_psk_t *>(data));
        default:
            return STATE_PORT_ARGUMENT_OUT_OF_RANGE;
    }
}

// Clients need a non-empty host. A UDP client also needs a TLS credential, and then the handshake
// path or plain connect is chosen by credential; the UDP server binds without a host.
extern "C" int32_t core_sysdep_network_establish(void *handle) {
    if (handle == nullptr) return STATE_PORT_NULL_ARGUMENT;
    auto *h = static_cast<Handle *>(handle);
    const uint32_t type = h->socket_type;
    if (type == CORE_SYSDEP_SOCKET_TCP_CLIENT || type == CORE_SYSDEP_SOCKET_UDP_CLIENT) {
        if (h->host == nullptr || h->host[0] == '\0') return STATE_PORT_HOST_MISSING;
        if (type == CORE_SYSDEP_SOCKET_UDP_CLIENT && !_core_sysdep_is_tls(h)) return STATE_PORT_DATAGRAM_CRED_MISSING;
        return _core_sysdep_is_tls(h) ? core_sysdep_tls_establish(h) : core_sysdep_tcp_establish(h);
    }
    if (type == CORE_SYSDEP_SOCKET_UNSUPPORTED) return STATE_PORT_SOCKET_TYPE_UNSUPPORTED;
    if (type == CORE_SYSDEP_SOCKET_UDP_SERVER) return core_sysdep_udp_server_establish(h);
    // Reached for any socket type outside the four known ones.
    vexa_printf("unknown nwk type or tcp host absent\n");
    return STATE_PORT_SOCKET_TYPE_INVALID;
}

// Handle and buffer are checked here before the shared length and time-out checks. addr is used
// only on the UDP server path, and plain TCP receives with the handle rather than the fd.
extern "C" int32_t core_sysdep_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                            core_sysdep_addr_t *addr) {
    if (handle == nullptr || buffer == nullptr) return STATE_PORT_NULL_ARGUMENT;
    return _core_sysdep_io(
        static_cast<Handle *>(handle), len, timeout_ms, STATE_PORT_RECV_FAILED,
        [&](Handle *h) { return core_sysdep_tls_recv(h, buffer, len, timeout_ms); },
        [&](int fd) { return core_sysdep_udp_server_recv(fd, buffer, len, timeout_ms, addr); },
        [&](int) { return core_sysdep_tcp_recv(static_cast<Handle *>(handle), buffer, len, timeout_ms); });
}

// addr matters only on the UDP server path, where a null addr ends in STATE_PORT_SEND_FAILED.
extern "C" int32_t core_sysdep_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                            core_sysdep_addr_t *addr) {
    if (handle == nullptr || buffer == nullptr) {
        vexa_printf("invalid parameter\n");
        return STATE_PORT_NULL_ARGUMENT;
    }
    return _core_sysdep_io(
        static_cast<Handle *>(handle), len, timeout_ms, STATE_PORT_SEND_FAILED,
        [&](Handle *h) { return core_sysdep_tls_send(h, buffer, len, timeout_ms); },
        [&](int fd) { return core_sysdep_udp_server_send(fd, buffer, len, timeout_ms, addr); },
        [&](int fd) { return core_sysdep_tcp_send(fd, buffer, len, timeout_ms); });
}

extern "C" int32_t core_sysdep_network_deinit(void **handle) {
    // A handle already cleared by an earlier deinit returns a status rather than freeing twice.
    if (handle == nullptr || *handle == nullptr) return STATE_PORT_NULL_ARGUMENT;
    auto *h = static_cast<Handle *>(*handle);
    // Release what establish actually made, whatever the options say now.
    core_sysdep_tls_release(h);
    if (h->fd >= 0) {
        // Stream and DTLS sockets are shut down in both directions before close; the bound UDP
        // server socket has no connection and is just closed.
        if (h->socket_type != CORE_SYSDEP_SOCKET_UDP_SERVER) shutdown(h->fd, SHUT_RDWR);
        close(h->fd);
        h->fd = -1;
    }
    core_sysdep_free(h->host);
    core_sysdep_free(h->cred);
    core_sysdep_free(h->psk_id);
    core_sysdep_free(h->psk);
    // The read-ahead buffer is owned by the handle and released here with the strings and the
    // credential copy.
    core_sysdep_free(h->ahead.buf);
    core_sysdep_free(h);
    *handle = nullptr;
    return 0;
}
