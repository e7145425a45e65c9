// The bound UDP server socket: bind, receive one datagram with its sender,
// send one datagram to a given address.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "posix_network_internal.h"
#include "vexa_state.h"
#include "vexa_print.h"

// Opens a UDP socket bound to every local IPv4 interface on handle->port. On success it stores the
// socket in handle->fd and returns 0. On any failure it closes the new socket and returns a
// negative status, so handle->fd stays -1 whenever an earlier socket was closed first.
extern "C" int32_t core_sysdep_udp_server_establish(core_sysdep_network_handle_t *handle) {
    if (handle->fd >= 0) {
        // A second establish rebinds instead of leaking the earlier socket.
        close(handle->fd);
        handle->fd = -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        vexa_printf("create socket error, errno: %d\n", errno);
        vexa_perror("create socket error");
        return STATE_PORT_SOCKET_CREATE_FAILED;
    }
    int reuse = 1;
    // The option is set before bind because it only affects binds made after it; a failure here
    // ends the call before any bind is tried.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        vexa_printf("setsockopt(SO_REUSEADDR) falied, errno: %d\n", errno);
        vexa_perror("setsockopt(SO_REUSEADDR) error");
        close(fd);
        return STATE_PORT_SOCKET_OPTION_FAILED;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(handle->port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        vexa_printf("bind(%d) falied, errno: %d\n", fd, errno);
        // The buffer holds "bind(" plus any int plus " error" (at most 11 digits with sign);
        // snprintf would truncate rather than overflow if that ever grew.
        char text[32];
        snprintf(text, sizeof(text), "bind(%d) error", fd);
        vexa_perror(text);
        close(fd);
        return STATE_PORT_SOCKET_BIND_FAILED;
    }
    handle->fd = fd;
    vexa_printf("success to establish udp, fd=%d\n", fd);
    return 0;
}

// Waits up to timeout_ms for the socket to become readable, then takes one datagram with recvfrom.
// A datagram longer than len is cut to len and its rest is lost, as UDP does. The result is the
// byte count, 0 on time-out, or a negative status. An empty datagram also returns 0, the same as a
// time-out.
extern "C" int32_t core_sysdep_udp_server_recv(int fd, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                               core_sysdep_addr_t *addr) {
    // A positive result means the fd is readable, 0 means the time-out passed and a negative one
    // is an error with errno set.
    int ready = core_sysdep_network_wait_fd(fd, POLLIN, timeout_ms);
    if (ready == 0) {
        vexa_printf("select timeout\n");
        return 0;
    }
    if (ready < 0) {
        vexa_printf("_linux_nwk_udp_read select errno: %d\n", errno);
        vexa_perror("_linux_nwk_udp_read select error: ");
        return STATE_PORT_SELECT_FAILED;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, len, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        vexa_printf("_linux_nwk_udp_read errno: %d\n", errno);
        vexa_perror("_linux_nwk_udp_read error: ");
        return STATE_PORT_RECV_FAILED;
    }
    // The sender is reported as dotted text and a host-order port; clearing the field first leaves
    // an empty string if inet_ntop fails.
    if (addr != nullptr) {
        memset(addr->addr, 0, sizeof(addr->addr));
        inet_ntop(AF_INET, &from.sin_addr, addr->addr, sizeof(addr->addr));
        addr->port = ntohs(from.sin_port);
    }
    return static_cast<int32_t>(n);
}

// Sends one datagram to the IPv4 address and port in addr after waiting up to timeout_ms for the
// socket to become writable. It returns the bytes sent, 0 on time-out, or a negative status. A
// null addr or an unparsable address is reported as STATE_PORT_SEND_FAILED.
extern "C" int32_t core_sysdep_udp_server_send(int fd, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                               const core_sysdep_addr_t *addr) {
    if (addr == nullptr) {
        vexa_printf("invalid parameter addr\n");
        return STATE_PORT_SEND_FAILED;
    }
    int ready = core_sysdep_network_wait_fd(fd, POLLOUT, timeout_ms);
    if (ready == 0) {
        vexa_printf("select timeout\n");
        return 0;
    }
    if (ready < 0) {
        vexa_printf("_linux_nwk_udp_write select errno: %d\n", errno);
        vexa_perror("_linux_nwk_udp_write select error");
        return STATE_PORT_SELECT_FAILED;
    }
    // The text need not be NUL-terminated within its 16 bytes.
    char text[sizeof(addr->addr) + 1];
    // For example, a field with all 16 bytes used still gets its terminator at text[16], so
    // inet_pton never reads past the copy.
    memcpy(text, addr->addr, sizeof(addr->addr));
    text[sizeof(addr->addr)] = '\0';
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(addr->port);
    // Only a dotted IPv4 literal gives 1; a host name such as "localhost" is not looked up and
    // fails the send.
    if (inet_pton(AF_INET, text, &to.sin_addr) != 1) {
        vexa_printf("sys_nwk_write, addr error\r\n");
        return STATE_PORT_SEND_FAILED;
    }
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, so errors come back only as a status.
    ssize_t n = sendto(fd, buffer, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    if (n < 0) {
        vexa_printf("_linux_nwk_udp_write errno: %d\n", errno);
        vexa_perror("_linux_nwk_udp_write error");
        return STATE_PORT_SEND_FAILED;
    }
    return static_cast<int32_t>(n);
}
