/*
 * Replaces the network entries of the default port table with a plain-TCP implementation whose
 * state is one Conn per handle. init allocates the Conn and setopt records host and port.
 * establish connects a blocking socket, then sets TCP_NODELAY and non-blocking mode. recv and send
 * loop against a deadline, and deinit shuts the socket down and frees the Conn. readahead_portfile
 * copies g_vexa_sysdep_portfile once and swaps in these six functions, leaving every other entry
 * as it was.
 */
#include "readahead_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "posix_port.h"
#include "vexa_state.h"

namespace {

// buf holds bytes read ahead of the caller; the range from off to len is what has not been handed
// out yet.
struct Conn {
  int fd = -1;
  std::string host;
  uint16_t port = 0;
  uint8_t buf[4096];
  size_t off = 0, len = 0;
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void* ra_init() { return new Conn(); }

int32_t ra_setopt(void* h, core_sysdep_network_option_t opt, void* data) {
  auto* c = static_cast<Conn*>(h);
  // Options other than host and port are accepted and ignored.
  if (opt == CORE_SYSDEP_NETWORK_HOST) c->host = static_cast<const char*>(data);
  if (opt == CORE_SYSDEP_NETWORK_PORT) c->port = *static_cast<uint16_t*>(data);
  return 0;
}

int32_t ra_establish(void* h) {
  auto* c = static_cast<Conn*>(h);
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(c->port);
  // host has to be a dotted IPv4 literal, because inet_pton does not resolve names.
  inet_pton(AF_INET, c->host.c_str(), &a.sin_addr);
  if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return STATE_PORT_CONNECT_FAILED;
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  return 0;
}

// Serves buffered bytes first. Only when the buffer is empty does it poll for the time left and
// read up to 4096 bytes in one recv. For example, two 2-byte reads against a 4-byte packet already
// in the socket cost one recv system call. The return value is the bytes copied, fewer than len
// only once the deadline has passed.
int32_t ra_recv(void* h, uint8_t* out, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t*) {
  auto* c = static_cast<Conn*>(h);
  int64_t deadline = now_ms() + timeout_ms;
  uint32_t got = 0;
  while (got < len) {
    if (c->off < c->len) {
      size_t n = std::min<size_t>(len - got, c->len - c->off);
      memcpy(out + got, c->buf + c->off, n);
      c->off += n;
      got += static_cast<uint32_t>(n);
      continue;
    }
    // Wait for data first (as the default port does), then take whatever
    // has arrived into the read-ahead buffer with one recv.
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p = {c->fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno != EINTR) return STATE_PORT_SELECT_FAILED;
    // A timeout or EINTR goes back to the deadline check, which ends the loop once time is up.
    if (pr <= 0) continue;
    ssize_t r = ::recv(c->fd, c->buf, sizeof(c->buf), 0);
    if (r > 0) {
      c->off = 0;
      c->len = static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return STATE_PORT_RECV_PEER_CLOSED;
    // EAGAIN after a readable poll loops again; any other error fails the call.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return STATE_PORT_RECV_FAILED;
  }
  return static_cast<int32_t>(got);
}

// Writes first and polls for POLLOUT only after EAGAIN, until the deadline. MSG_NOSIGNAL turns a
// closed peer into EPIPE rather than SIGPIPE. The return value is the bytes sent, fewer than len
// on timeout.
int32_t ra_send(void* h, const uint8_t* in, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t*) {
  auto* c = static_cast<Conn*>(h);
  int64_t deadline = now_ms() + timeout_ms;
  uint32_t sent = 0;
  while (sent < len) {
    ssize_t r = ::send(c->fd, in + sent, len - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<uint32_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return STATE_PORT_SEND_FAILED;
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p = {c->fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return static_cast<int32_t>(sent);
}

int32_t ra_deinit(void** h) {
  auto* c = static_cast<Conn*>(*h);
  if (c->fd >= 0) {
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
  }
  delete c;
  *h = nullptr;
  return 0;
}

}  // namespace

const vexa_sysdep_portfile_t* readahead_portfile() {
  // Built on the first call only; the copy keeps the default table's non-network entries.
  static vexa_sysdep_portfile_t p = [] {
    vexa_sysdep_portfile_t x = g_vexa_sysdep_portfile;
    x.core_sysdep_network_init = ra_init;
    x.core_sysdep_network_setopt = ra_setopt;
    x.core_sysdep_network_establish = ra_establish;
    x.core_sysdep_network_recv = ra_recv;
    x.core_sysdep_network_send = ra_send;
    x.core_sysdep_network_deinit = ra_deinit;
    return x;
  }();
  return &p;
}
