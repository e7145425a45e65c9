// Connection set-up and raw I/O: DNS and non-blocking TCP connect bounded
// together by a time-out, TLS handshake with the trusted root, certificate decision after
// the handshake, then blocking reads bounded by the read time-out. Every
// wait is also bounded by the request's overall deadline, so a peer that
// trickles bytes (or TLS records that carry none) cannot hold a request.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <mbedtls/error.h>

#include "ca_cert.h"
#include "mirova_log.h"
#include "mirova_https.h"
#include "posix_port.h"
#include "vexa_state.h"
#include "vexa_x509_host.h"

namespace {

std::mutex g_ca_mutex;
std::string g_ca_pem;  // empty = the built-in root
std::atomic<long> g_deadline_ms{HTTPS_DEADLINE_MS};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A wait of at most cap ms, shortened to what is left of the request's
// deadline; 0 once the deadline has passed.
int wait_ms(const http_conn_t* c, int cap) {
  if (c->deadline_at == 0) return cap;
  long long left = c->deadline_at - now_ms();
  if (left <= 0) return 0;
  return left < cap ? static_cast<int>(left) : cap;
}

bool deadline_passed(const http_conn_t* c) { return c->deadline_at != 0 && now_ms() >= c->deadline_at; }

// Receive with time-out for the TLS layer and plain reads. The TLS layer may
// read several records (alerts, empty records) inside one read call, so the
// deadline is enforced here, on every wait for the socket.
int recv_bounded(void* ctx, unsigned char* buf, size_t len, uint32_t timeout) {
  http_conn_t* c = static_cast<http_conn_t*>(ctx);
  int cap = timeout > 0 && timeout < HTTPS_TIMEOUT_MS ? static_cast<int>(timeout) : HTTPS_TIMEOUT_MS;
  int ms = wait_ms(c, cap);
  if (ms <= 0) return MBEDTLS_ERR_SSL_TIMEOUT;  // 0 would mean "wait for ever"
  return mbedtls_net_recv_timeout(&c->tls.ssl_fd, buf, len, static_cast<uint32_t>(ms));
}

int send_fd(void* ctx, const unsigned char* buf, size_t len) {
  return mbedtls_net_send(&static_cast<http_conn_t*>(ctx)->tls.ssl_fd, buf, len);
}

struct AddrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

int parse_trusted_root(mbedtls_x509_crt* chain) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  const char* pem = g_ca_pem.empty() ? corvid_mv_ca_cert : g_ca_pem.c_str();
  int ret = mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(pem),
                                   strlen(pem) + 1);
  // A positive result counts certificates that failed to parse: the root is
  // not what the host meant, so it fails the connection too.
  return ret > 0 ? MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT : ret;
}

int prepare_tls(http_tls_t* tls, const char* host) {
  int ret = mbedtls_ctr_drbg_seed(&tls->ctr_drbg, mbedtls_entropy_func, &tls->entropy, nullptr, 0);
  if (ret != 0) return ret;
  if ((ret = parse_trusted_root(&tls->cacert)) != 0) return ret;
  ret = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) return ret;
  // Optional: the handshake completes and the verification result is judged
  // afterwards, so that verify = 0 can accept any server.
  mbedtls_ssl_conf_authmode(&tls->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
  // TLS 1.0 and 1.1 are deprecated and their weaknesses well known.
  mbedtls_ssl_conf_min_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->cacert, nullptr);
  mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->ctr_drbg);
  mbedtls_ssl_conf_read_timeout(&tls->conf, HTTPS_TIMEOUT_MS);
  if ((ret = mbedtls_ssl_setup(&tls->ssl, &tls->conf)) != 0) return ret;
  // An address is no server name: the certificate must name it among its
  // address entries, which the library does not check by itself.
  if (vexa_x509_host_is_ip(host)) {
    mbedtls_ssl_set_verify(&tls->ssl, vexa_x509_verify_ip_host, const_cast<char*>(host));
    return 0;
  }
  return mbedtls_ssl_set_hostname(&tls->ssl, host);
}

bool set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Waits for a connect in progress; 0 when connected, else a negative code.
// poll rather than select: descriptors above FD_SETSIZE stay safe.
int wait_connected(int fd, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MBEDTLS_ERR_NET_POLL_FAILED;
    if (n == 0) return MBEDTLS_ERR_NET_CONNECT_FAILED;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return MBEDTLS_ERR_NET_CONNECT_FAILED;
    return 0;
  }
}

// Looks the host up and walks the address list, all within timeout_ms (the
// look-up has no bound of its own); on success *out holds a connected,
// non-blocking socket.
int tcp_connect(const char* host, const char* port, int timeout_ms, int* out) {
  const long long start = now_ms();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  int32_t found = core_sysdep_network_resolve(host, port, &hints, timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0,
                                              &raw);
  if (found != 0) {
    if (raw) freeaddrinfo(raw);
    return found == STATE_MQTT_CONNECT_TIMEOUT ? MBEDTLS_ERR_NET_CONNECT_FAILED : MBEDTLS_ERR_NET_UNKNOWN_HOST;
  }
  AddrinfoPtr list(raw);
  timeout_ms -= static_cast<int>(now_ms() - start);
  if (timeout_ms <= 0) return MBEDTLS_ERR_NET_CONNECT_FAILED;

  int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
      continue;
    }
    if (!set_nonblocking(fd, true)) {
      close(fd);
      return MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      *out = fd;
      return 0;
    }
    if (errno == EINPROGRESS) {
      // The time-out covers the whole connect: later addresses are not tried.
      ret = wait_connected(fd, timeout_ms);
      if (ret == 0) *out = fd;
      else close(fd);
      return ret;
    }
    close(fd);
    ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
  }
  return ret;
}

}  // namespace

extern "C" void https_set_ca_cert(const char* pem) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  if (pem) g_ca_pem = pem;
  else g_ca_pem.clear();
}

extern "C" void https_set_deadline(long ms) { g_deadline_ms = ms > 0 ? ms : HTTPS_DEADLINE_MS; }

extern "C" void https_begin_request(http_conn_t* conn) {
  if (!conn) return;
  long ms = conn->deadline_ms > 0 ? conn->deadline_ms : g_deadline_ms.load();
  conn->deadline_at = now_ms() + ms;
}

extern "C" int https_init(http_conn_t* conn, unsigned char https, int verify) {
  memset(conn, 0, sizeof *conn);
  if (https == 1) {
    mbedtls_ssl_init(&conn->tls.ssl);
    mbedtls_ssl_config_init(&conn->tls.conf);
    mbedtls_x509_crt_init(&conn->tls.cacert);
    mbedtls_ctr_drbg_init(&conn->tls.ctr_drbg);
    mbedtls_entropy_init(&conn->tls.entropy);
  }
  mbedtls_net_init(&conn->tls.ssl_fd);
  conn->tls.verify = verify;
  conn->url.https = https;
  MV_LOGD("https_init ... \r\n");
  return 0;
}

extern "C" int https_connect(http_conn_t* conn, const char* host, const char* port) {
  if (!conn || !host || !port) return HTTPS_ERR_BAD_ARG;
  http_tls_t* tls = &conn->tls;
  int ret;
  if (conn->url.https == 1 && (ret = prepare_tls(tls, host)) != 0) return ret;

  // Writes to a peer that went away must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);

  // Look-up, connect and handshake share one connect time-out (and the
  // request's deadline when nearer): a peer that trickles the handshake gets
  // no fresh time-out per read.
  const long long request_deadline = conn->deadline_at;
  const long long connect_end = now_ms() + HTTPS_TIMEOUT_MS;
  struct DeadlineRestore {
    http_conn_t* c;
    long long at;
    ~DeadlineRestore() { c->deadline_at = at; }
  } restore{conn, request_deadline};
  if (conn->deadline_at == 0 || connect_end < conn->deadline_at) conn->deadline_at = connect_end;
  auto request_over = [&] { return request_deadline != 0 && now_ms() >= request_deadline; };

  int fd = -1;
  if ((ret = tcp_connect(host, port, wait_ms(conn, HTTPS_TIMEOUT_MS), &fd)) != 0)
    return ret == MBEDTLS_ERR_NET_CONNECT_FAILED && request_over() ? HTTPS_ERR_DEADLINE : ret;
  tls->ssl_fd.fd = fd;
  if (!set_nonblocking(fd, false)) {
    mbedtls_net_free(&tls->ssl_fd);
    return MBEDTLS_ERR_NET_CONNECT_FAILED;
  }
  // The handshake sends several small records in a row; with Nagle's
  // algorithm each waits for the peer's delayed acknowledgement (~40 ms).
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (conn->url.https != 1) return 0;

  mbedtls_ssl_set_bio(&tls->ssl, conn, send_fd, nullptr, recv_bounded);
  while ((ret = mbedtls_ssl_handshake(&tls->ssl)) != 0) {
    if (ret == MBEDTLS_ERR_SSL_TIMEOUT && request_over()) return HTTPS_ERR_DEADLINE;
    if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return ret;
  }
  if (tls->verify && mbedtls_ssl_get_verify_result(&tls->ssl) != 0)
    return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
  return 0;
}

extern "C" int https_write(http_conn_t* conn, const char* data, int len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  int done = 0;
  while (done < len) {
    int n = conn->url.https == 1
                ? mbedtls_ssl_write(&conn->tls.ssl, p + done, static_cast<size_t>(len - done))
                : mbedtls_net_send(&conn->tls.ssl_fd, p + done, static_cast<size_t>(len - done));
    if (n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (n <= 0) return n;
    done += n;
  }
  return done;
}

extern "C" int https_read(http_conn_t* conn, char* buf, int len) {
  if (!conn || !buf || len <= 0) return HTTPS_ERR_BAD_ARG;
  // Once closed, the stream stays closed: another read would only wait.
  if (conn->peer_closed) return 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(buf);
  int n;
  if (conn->url.https == 1) {
    // Records are handed out one by one, so every byte sent before the
    // close notification has been returned when it shows.
    n = mbedtls_ssl_read(&conn->tls.ssl, p, static_cast<size_t>(len));
    if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) n = 0;
  } else {
    n = recv_bounded(conn, p, static_cast<size_t>(len), HTTPS_TIMEOUT_MS);
  }
  if (n == 0) conn->peer_closed = 1;
  if (n == MBEDTLS_ERR_SSL_TIMEOUT && deadline_passed(conn)) n = HTTPS_ERR_DEADLINE;
  return n;
}

extern "C" int https_close(http_conn_t* conn) {
  if (!conn) return 0;
  http_tls_t* tls = &conn->tls;
  if (conn->url.https == 1 && tls->ssl_fd.fd >= 0) mbedtls_ssl_close_notify(&tls->ssl);
  mbedtls_net_free(&tls->ssl_fd);
  conn->reusable = 0;
  if (conn->url.https == 1) {
    // Each free leaves its context safe to free again.
    mbedtls_x509_crt_free(&tls->cacert);
    mbedtls_ssl_free(&tls->ssl);
    mbedtls_ssl_config_free(&tls->conf);
    mbedtls_ctr_drbg_free(&tls->ctr_drbg);
    mbedtls_entropy_free(&tls->entropy);
  }
  MV_LOGD("https_close ... \n");
  return 0;
}

extern "C" const char* https_strerror(int code, char* buf, size_t len) {
  static const struct {
    int code;
    const char* text;
  } kOwn[] = {
      {HTTPS_ERR_BAD_URL, "HTTP - URL malformed or does not fit"},
      {HTTPS_ERR_REQUEST_SIZE, "HTTP - request too long"},
      {HTTPS_ERR_MALFORMED, "HTTP - malformed response"},
      {HTTPS_ERR_NO_LENGTH, "HTTP - response without Content-Length or chunked coding"},
      {HTTPS_ERR_TRUNCATED, "HTTP - connection closed before the body was complete"},
      {HTTPS_ERR_NO_MEMORY, "HTTP - body buffer could not grow"},
      {HTTPS_ERR_BAD_ARG, "HTTP - bad argument"},
      {HTTPS_ERR_URL_CHARS, "HTTP - URL holds a blank or a control character"},
      {HTTPS_ERR_URL_SCHEME, "HTTP - URL scheme is neither http nor https"},
      {HTTPS_ERR_DEADLINE, "HTTP - request took longer than its deadline"},
  };
  if (!buf || len == 0) return buf;
  for (const auto& e : kOwn) {
    if (e.code == code) {
      snprintf(buf, len, "%s", e.text);
      return buf;
    }
  }
  mbedtls_strerror(code, buf, len);
  return buf;
}
