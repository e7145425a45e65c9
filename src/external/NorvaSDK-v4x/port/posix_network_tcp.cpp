// Socket connect with a time-out over every resolved address, and the plain
// TCP client: establish and the send/receive deadline loops.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "posix_network_internal.h"
#include "vexa_state.h"

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Closes the socket unless released to the caller.
class FdGuard {
 public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) close(fd_);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

 private:
    int fd_;
};

}  // namespace

extern "C" int core_sysdep_network_wait_fd(int fd, short events, uint64_t timeout_ms) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int wait_ms = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
    int res = poll(&p, 1, wait_ms);
    if (res > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return res;
}

namespace {

int32_t _core_sysdep_connect_one(const addrinfo *ai, uint32_t timeout_ms, int *fd_out) {
    FdGuard fd(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (fd.get() < 0) {
        printf("create socket error\n");
        return STATE_PORT_SOCKET_CREATE_FAILED;
    }
    int32_t res = 0;
    int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags != -1 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != -1) {
        if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                res = STATE_PORT_CONNECT_FAILED;
            } else {
                const uint64_t start = core_sysdep_network_clock_ms();
                int ready = core_sysdep_network_wait_fd(fd.get(), POLLOUT, timeout_ms);
                while (ready < 0 && errno == EINTR) {
                    uint64_t elapsed = core_sysdep_network_clock_ms() - start;
                    ready = elapsed >= timeout_ms ? 0
                                                  : core_sysdep_network_wait_fd(fd.get(), POLLOUT, timeout_ms - elapsed);
                }
                if (ready == 0) {
                    res = STATE_MQTT_CONNECT_TIMEOUT;
                } else if (ready < 0) {
                    res = STATE_PORT_CONNECT_FAILED;
                } else {
                    int err = 0;
                    socklen_t len = sizeof(err);
                    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                        if (err != 0) errno = err;
                        res = STATE_PORT_CONNECT_FAILED;
                    }
                }
            }
        }
    } else if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        res = STATE_PORT_CONNECT_FAILED;
    }
    if (res != 0) {
        printf("connect error, errno: %d\n", errno);
        return res;
    }
    if (ai->ai_socktype == SOCK_STREAM) {
        // Without it the small records of a TLS flight wait for delayed
        // acknowledgements (about 40 ms per handshake on Linux).
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    *fd_out = fd.release();
    return 0;
}

}  // namespace

extern "C" uint64_t core_sysdep_network_clock_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

extern "C" int32_t core_sysdep_network_connect(const char *host, uint16_t port, int socktype, int protocol,
                                               uint32_t timeout_ms, int *fd_out) {
    char service[6];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) {
        if (found != nullptr) freeaddrinfo(found);
        printf("fail to establish tcp\n");
        return STATE_PORT_DNS_FAILED;
    }
    AddrinfoPtr list(found);

    int32_t res = STATE_PORT_DNS_FAILED;
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = -1;
        res = _core_sysdep_connect_one(ai, timeout_ms, &fd);
        if (res == 0) {
            *fd_out = fd;
            printf("success to establish tcp, fd=%d\n", fd);
            return 0;
        }
    }
    printf("fail to establish tcp\n");
    return res;
}

extern "C" int32_t core_sysdep_tcp_establish(core_sysdep_network_handle_t *handle) {
    printf("establish tcp connection with server(host='%s', port=[%u])\n", handle->host,
           static_cast<unsigned>(handle->port));
    if (handle->fd >= 0) {
        // A second establish replaces the earlier connection instead of leaking it.
        shutdown(handle->fd, SHUT_RDWR);
        close(handle->fd);
        handle->fd = -1;
    }
    int32_t res = core_sysdep_network_connect(handle->host, handle->port, SOCK_STREAM, IPPROTO_TCP,
                                              handle->connect_timeout_ms, &handle->fd);
    if (res == STATE_PORT_DNS_FAILED && handle->backup_ip[0] != '\0') {
        printf("using backup ip: %s\n", handle->backup_ip);
        res = core_sysdep_network_connect(handle->backup_ip, handle->port, SOCK_STREAM, IPPROTO_TCP,
                                          handle->connect_timeout_ms, &handle->fd);
    }
    return res;
}

// Both loops return what moved so far once the deadline passes or the buffer
// is done; a close or error after some bytes moved also returns the count, and
// the next call reports the condition, so no received data is dropped.
extern "C" int32_t core_sysdep_tcp_recv(int fd, uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    uint32_t count = 0;
    const uint64_t start = core_sysdep_network_clock_ms();
    while (true) {
        uint64_t elapsed = core_sysdep_network_clock_ms() - start;
        if (elapsed > timeout_ms) return static_cast<int32_t>(count);
        int ready = core_sysdep_network_wait_fd(fd, POLLIN, timeout_ms - elapsed);
        if (ready < 0) {
            if (errno == EINTR) continue;
            printf("_core_sysdep_network_tcp_recv, errno: %d\n", errno);
            perror("_core_sysdep_network_tcp_recv, nwk select failed: ");
            return STATE_PORT_SELECT_FAILED;
        }
        if (ready > 0) {
            ssize_t n = recv(fd, buffer + count, len - count, 0);
            if (n == 0) {
                if (count > 0) return static_cast<int32_t>(count);
                printf("_core_sysdep_network_tcp_recv, nwk connection closed\n");
                return STATE_PORT_RECV_PEER_CLOSED;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                printf("_core_sysdep_network_tcp_recv, errno: %d\n", errno);
                perror("_core_sysdep_network_tcp_recv, nwk recv error: ");
                if (count > 0) return static_cast<int32_t>(count);
                return STATE_PORT_RECV_FAILED;
            }
            count += static_cast<uint32_t>(n);
        }
        if (count >= len || elapsed >= timeout_ms) return static_cast<int32_t>(count);
    }
}

extern "C" int32_t core_sysdep_tcp_send(int fd, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    uint32_t count = 0;
    const uint64_t start = core_sysdep_network_clock_ms();
    while (true) {
        uint64_t elapsed = core_sysdep_network_clock_ms() - start;
        if (elapsed > timeout_ms) return static_cast<int32_t>(count);
        int ready = core_sysdep_network_wait_fd(fd, POLLOUT, timeout_ms - elapsed);
        if (ready < 0) {
            if (errno == EINTR) continue;
            printf("_core_sysdep_network_tcp_send, errno: %d\n", errno);
            perror("_core_sysdep_network_tcp_send, nwk select failed: ");
            return STATE_PORT_SELECT_FAILED;
        }
        if (ready == 0) {
            printf("_core_sysdep_network_tcp_send, nwk select timeout\n");
        } else {
            // MSG_NOSIGNAL: a peer that went away must fail the call, not end the process.
            ssize_t n = send(fd, buffer + count, len - count, MSG_NOSIGNAL);
            if (n == 0) {
                if (count > 0) return static_cast<int32_t>(count);
                printf("_core_sysdep_network_tcp_send, nwk connection closed\n");
                return STATE_PORT_SEND_PEER_CLOSED;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                printf("_core_sysdep_network_tcp_send, errno: %d\n", errno);
                perror("_core_sysdep_network_tcp_send, nwk recv error: ");
                if (count > 0) return static_cast<int32_t>(count);
                return STATE_PORT_SEND_FAILED;
            }
            count += static_cast<uint32_t>(n);
        }
        if (count >= len || elapsed >= timeout_ms) return static_cast<int32_t>(count);
    }
}
