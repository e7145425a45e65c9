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

#include <algorithm>
#include <memory>

#include "posix_network_internal.h"
#include "posix_port.h"
#include "vexa_state.h"
#include "vexa_print.h"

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
        vexa_printf("create socket error\n");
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
        vexa_printf("connect error, errno: %d\n", errno);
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
    // The time-out covers the look-up and every address tried after it.
    const uint64_t start = core_sysdep_network_clock_ms();
    addrinfo *found = nullptr;
    int32_t res = core_sysdep_network_resolve(host, service, &hints, timeout_ms, &found);
    if (res != 0 || found == nullptr) {
        if (found != nullptr) freeaddrinfo(found);
        vexa_printf("fail to establish tcp\n");
        return res == STATE_MQTT_CONNECT_TIMEOUT ? res : STATE_PORT_DNS_FAILED;
    }
    AddrinfoPtr list(found);

    res = STATE_PORT_DNS_FAILED;
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        uint64_t elapsed = core_sysdep_network_clock_ms() - start;
        if (elapsed >= timeout_ms) {
            res = STATE_MQTT_CONNECT_TIMEOUT;
            break;
        }
        int fd = -1;
        res = _core_sysdep_connect_one(ai, static_cast<uint32_t>(timeout_ms - elapsed), &fd);
        if (res == 0) {
            *fd_out = fd;
            vexa_printf("success to establish tcp, fd=%d\n", fd);
            return 0;
        }
    }
    vexa_printf("fail to establish tcp\n");
    return res;
}

extern "C" int32_t core_sysdep_connect_with_backup(core_sysdep_network_handle_t *handle, int socktype, int protocol,
                                                   uint64_t start_ms, int *fd_out) {
    const uint32_t timeout = handle->connect_timeout_ms;
    int32_t res = core_sysdep_network_connect(handle->host, handle->port, socktype, protocol, timeout, fd_out);
    if (res == STATE_PORT_DNS_FAILED && handle->backup_ip[0] != '\0') {
        vexa_printf("using backup ip: %s\n", handle->backup_ip);
        uint64_t elapsed = core_sysdep_network_clock_ms() - start_ms;
        if (elapsed >= timeout) return STATE_MQTT_CONNECT_TIMEOUT;
        res = core_sysdep_network_connect(handle->backup_ip, handle->port, socktype, protocol,
                                          static_cast<uint32_t>(timeout - elapsed), fd_out);
    }
    return res;
}

extern "C" int32_t core_sysdep_tcp_establish(core_sysdep_network_handle_t *handle) {
    vexa_printf("establish tcp connection with server(host='%s', port=[%u])\n", handle->host,
           static_cast<unsigned>(handle->port));
    if (handle->fd >= 0) {
        // A second establish replaces the earlier connection instead of leaking it.
        shutdown(handle->fd, SHUT_RDWR);
        close(handle->fd);
        handle->fd = -1;
    }
    handle->ahead.pos = handle->ahead.len = 0;  // nothing of an earlier connection
    return core_sysdep_connect_with_backup(handle, SOCK_STREAM, IPPROTO_TCP, core_sysdep_network_clock_ms(),
                                           &handle->fd);
}

namespace {

// Log texts and statuses of one direction; TLS send shares the send texts.
struct TcpDirection {
    short events;
    const char *name;
    const char *select_failed;
    const char *io_failed;
    int32_t peer_closed;
    int32_t failed;
};

const TcpDirection kTcpDirections[2] = {
    {POLLIN, "_core_sysdep_network_tcp_recv", "_core_sysdep_network_tcp_recv, nwk select failed: ",
     "_core_sysdep_network_tcp_recv, nwk recv error: ", STATE_PORT_RECV_PEER_CLOSED, STATE_PORT_RECV_FAILED},
    {POLLOUT, "_core_sysdep_network_tcp_send", "_core_sysdep_network_tcp_send, nwk select failed: ",
     "_core_sysdep_network_tcp_send, nwk recv error: ", STATE_PORT_SEND_PEER_CLOSED, STATE_PORT_SEND_FAILED},
};

struct TcpTransfer {
    int fd;
    bool sending;
    uint8_t *in;
    const uint8_t *out;
    uint32_t len;
    bool eager;         // this step runs before any wait
    int deferred_errno; // error of the eager step, reported once the wait says ready
    core_sysdep_read_ahead_t *ahead; // receive: read up to its size, keep the rest
};

core_sysdep_step_t _core_sysdep_tcp_step(void *ctx, uint32_t *count, int32_t *status) {
    auto *io = static_cast<TcpTransfer *>(ctx);
    const TcpDirection &dir = kTcpDirections[io->sending ? 1 : 0];
    const bool eager = io->eager;
    io->eager = false;
    ssize_t n = -1;
    if (io->deferred_errno != 0) {
        errno = io->deferred_errno;
        io->deferred_errno = 0;
    } else {
        // MSG_NOSIGNAL: a peer that went away must fail the call, not end the process.
        n = io->sending ? send(io->fd, io->out + *count, io->len - *count, MSG_NOSIGNAL)
              : io->ahead ? recv(io->fd, io->ahead->buf, CORE_SYSDEP_TCP_READ_AHEAD, 0)
                          : recv(io->fd, io->in + *count, io->len - *count, 0);
        if (n > 0 && io->ahead != nullptr) {
            uint32_t take = std::min(io->len - *count, static_cast<uint32_t>(n));
            memcpy(io->in + *count, io->ahead->buf, take);
            io->ahead->pos = static_cast<uint16_t>(take);
            io->ahead->len = static_cast<uint16_t>(n);
            n = static_cast<ssize_t>(take);
        }
    }
    if (n < 0 && eager && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Failures keep the order of wait-then-transfer: a closed descriptor
        // still fails the wait, others are reported once the wait ends ready.
        io->deferred_errno = errno;
        return CORE_SYSDEP_STEP_RETRY;
    }
    if (n == 0) {
        if (*count > 0) return CORE_SYSDEP_STEP_STOP;
        vexa_printf("%s, nwk connection closed\n", dir.name);
        *status = dir.peer_closed;
        return CORE_SYSDEP_STEP_FAIL;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return CORE_SYSDEP_STEP_RETRY;
        vexa_printf("%s, errno: %d\n", dir.name, errno);
        vexa_perror(dir.io_failed);
        if (*count > 0) return CORE_SYSDEP_STEP_STOP;
        *status = dir.failed;
        return CORE_SYSDEP_STEP_FAIL;
    }
    *count += static_cast<uint32_t>(n);
    return CORE_SYSDEP_STEP_NEXT;
}

// try_first runs the first step before waiting: a socket with room or data
// then costs no poll call.
int32_t _core_sysdep_deadline_loop(int fd, int sending, uint32_t len, uint32_t timeout_ms, core_sysdep_step_fn_t step,
                                   void *ctx, bool try_first) {
    const TcpDirection &dir = kTcpDirections[sending != 0 ? 1 : 0];
    uint32_t count = 0;
    const uint64_t start = core_sysdep_network_clock_ms();
    bool wait = !try_first;
    while (true) {
        uint64_t elapsed = core_sysdep_network_clock_ms() - start;
        if (elapsed > timeout_ms) return static_cast<int32_t>(count);
        int ready = wait ? core_sysdep_network_wait_fd(fd, dir.events, timeout_ms - elapsed) : 1;
        wait = true;
        if (ready < 0) {
            if (errno == EINTR) continue;
            vexa_printf("%s, errno: %d\n", dir.name, errno);
            vexa_perror(dir.select_failed);
            return STATE_PORT_SELECT_FAILED;
        }
        if (ready == 0) {
            if (sending != 0) vexa_printf("%s, nwk select timeout\n", dir.name);
        } else {
            int32_t status = 0;
            switch (step(ctx, &count, &status)) {
                case CORE_SYSDEP_STEP_RETRY:
                    continue;
                case CORE_SYSDEP_STEP_STOP:
                    return static_cast<int32_t>(count);
                case CORE_SYSDEP_STEP_FAIL:
                    return status;
                case CORE_SYSDEP_STEP_NEXT:
                default:
                    break;
            }
        }
        if (count >= len || elapsed >= timeout_ms) return static_cast<int32_t>(count);
    }
}

}  // namespace

// Both loops return what moved so far once the deadline passes or the buffer
// is done; a close or error after some bytes moved also returns the count, and
// the next call reports the condition, so no received data is dropped.
extern "C" int32_t core_sysdep_tcp_recv(core_sysdep_network_handle_t *handle, uint8_t *buffer, uint32_t len,
                                        uint32_t timeout_ms) {
    core_sysdep_read_ahead_t &ahead = handle->ahead;
    uint32_t done = std::min<uint32_t>(len, ahead.len - ahead.pos);
    if (done > 0) {
        memcpy(buffer, ahead.buf + ahead.pos, done);
        ahead.pos = static_cast<uint16_t>(ahead.pos + done);
        if (done == len) return static_cast<int32_t>(done);
    }
    // The block is used up now. Large reads go straight to the caller; small
    // ones read ahead (directly too when the block cannot be allocated).
    uint32_t rest = len - done;
    core_sysdep_read_ahead_t *via = nullptr;
    if (rest < CORE_SYSDEP_TCP_READ_AHEAD) {
        if (ahead.buf == nullptr)
            ahead.buf = static_cast<uint8_t *>(core_sysdep_malloc(CORE_SYSDEP_TCP_READ_AHEAD, "port"));
        if (ahead.buf != nullptr) via = &ahead;
    }
    TcpTransfer io{handle->fd, false, buffer + done, nullptr, rest, false, 0, via};
    int32_t res = _core_sysdep_deadline_loop(handle->fd, 0, rest, timeout_ms, _core_sysdep_tcp_step, &io, false);
    // Bytes handed out already come first; a failure after them shows on the next call.
    if (res < 0) return done > 0 ? static_cast<int32_t>(done) : res;
    return static_cast<int32_t>(done) + res;
}

extern "C" int32_t core_sysdep_tcp_send(int fd, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms) {
    // Write first and wait only when the socket is full: most sends fit at once.
    TcpTransfer io{fd, true, nullptr, buffer, len, true, 0, nullptr};
    return _core_sysdep_deadline_loop(fd, 1, len, timeout_ms, _core_sysdep_tcp_step, &io, true);
}
