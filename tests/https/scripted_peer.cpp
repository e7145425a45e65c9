/*
 * Serves scripted connections on a loopback port: start binds a kernel-chosen port and launches a
 * thread running run, which accepts one connection at a time and calls serve with the script for
 * its order number. serve wraps the socket in a Conn, does the TLS server handshake when tls_ is
 * set, then plays each Step in turn; writes pass through Conn::bio_send, where a cork holds them
 * until flush. stop_, set by the destructor, is checked by the accept loop, every receive wait and
 * after each step, and mutex_ guards the request heads that requests() copies out.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "norva_test/support.h"

namespace https_test {

namespace {

constexpr int kSliceMs = 50;        // how often a wait looks at the stop flag
constexpr int kIdleLimitMs = 20000;  // a client silent this long is given up

// send may take only part of the buffer, so this loops until all is written; MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of SIGPIPE, and a return of 0 or less counts as
// failure.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// One accepted connection, plain or TLS; writes go through the cork buffer.
struct ScriptedPeer::Conn {
  int fd;
  const std::atomic<bool>* stop;
  bool tls = false;
  bool corked = false;
  // Cleared once serve has closed fd itself for a reset, so the destructor does not close it a
  // second time.
  bool open = true;
  std::string held;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;

  // All mbedTLS contexts are initialised here so the destructor can free them even when no
  // handshake ran.
  Conn(int f, const std::atomic<bool>* s) : fd(f), stop(s) {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~Conn() {
    if (open) ::close(fd);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  // While corked, bytes are appended to held and reported as fully sent, so mbedTLS counts its
  // records written without the socket being touched.
  static int bio_send(void* ctx, const unsigned char* buf, size_t len) {
    Conn* c = static_cast<Conn*>(ctx);
    if (c->corked) {
      c->held.append(reinterpret_cast<const char*>(buf), len);
      return static_cast<int>(len);
    }
    return send_all(c->fd, reinterpret_cast<const char*>(buf), len) ? static_cast<int>(len)
                                                                      : MBEDTLS_ERR_NET_SEND_FAILED;
  }
  // Waits in 50 ms polls so the stop flag is seen promptly; after 20000 ms, 400 slices, without
  // data it returns MBEDTLS_ERR_SSL_TIMEOUT. A recv of 0 is passed on as end of stream.
  static int bio_recv(void* ctx, unsigned char* buf, size_t len) {
    Conn* c = static_cast<Conn*>(ctx);
    for (int waited = 0; waited < kIdleLimitMs && !*c->stop; waited += kSliceMs) {
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) == 0) continue;
      ssize_t n = ::recv(c->fd, buf, len, 0);
      return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }

  // Sets tls first so write and read switch to mbedTLS; a failure in seeding, loading the
  // certificate or key, or configuring returns false, and the handshake is retried only on
  // WANT_READ or WANT_WRITE.
  bool handshake() {
    const norva_test::Pki& pki = norva_test::test_pki();
    tls = true;
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&cert, pki.server_crt.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, pki.server_key.c_str(), nullptr) != 0 ||
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
      return false;
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (mbedtls_ssl_conf_own_cert(&conf, &cert, &key) != 0 || mbedtls_ssl_setup(&ssl, &conf) != 0)
      return false;
    mbedtls_ssl_set_bio(&ssl, this, bio_send, bio_recv, nullptr);
    int ret;
    while ((ret = mbedtls_ssl_handshake(&ssl)) != 0) {
      if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    }
    return true;
  }

  bool write(const std::string& bytes) {
    // Plain writes also go through bio_send so that a cork applies to them; mbedTLS may take part
    // of the data per call, hence the loop over done.
    if (!tls) return bio_send(this, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) >= 0;
    size_t done = 0;
    while (done < bytes.size()) {
      int w = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(bytes.data()) + done,
                                bytes.size() - done);
      if (w == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }

  // Some bytes from the client: count, 0 at its end of stream, < 0 on error.
  int read(char* buf, size_t len) {
    // A TLS close notification is mapped to 0, the same as a plain end of stream.
    if (!tls) return bio_recv(this, reinterpret_cast<unsigned char*>(buf), len);
    int n;
    do {
      n = mbedtls_ssl_read(&ssl, reinterpret_cast<unsigned char*>(buf), len);
    } while (n == MBEDTLS_ERR_SSL_WANT_READ);
    return n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? 0 : n;
  }

  // corked is cleared before sending, and the swap empties held so a later cork starts with
  // nothing held.
  bool flush() {
    corked = false;
    std::string out;
    out.swap(held);
    return send_all(fd, out.data(), out.size());
  }
};

// stop_ makes the thread leave within a 50 ms slice; joining before closing the listener keeps run
// from polling a closed descriptor.
ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool ScriptedPeer::start(std::vector<Script> scripts, bool tls) {
  scripts_ = std::move(scripts);
  tls_ = tls;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  // The port is stored before the thread starts, so port() and url() are ready when start returns
  // true.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

std::string ScriptedPeer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> ScriptedPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedPeer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Connections past the last script reuse it: with two scripts the third connection plays
    // scripts[1]. serve runs on this thread, so the next accept waits until the current connection
    // is done.
    int n = connections_++;
    serve(fd, scripts_[static_cast<size_t>(n) < scripts_.size() ? n : scripts_.size() - 1]);
  }
}

void ScriptedPeer::serve(int fd, const Script& script) {
  // Without Nagle's delay each small write, such as one trickled byte, leaves at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn c(fd, &stop_);
  if (tls_ && !c.handshake()) return;
  std::string in;  // client bytes not yet taken as a request
  char buf[4096];
  for (const Step& s : script) {
    bool ok = true;
    switch (s.kind) {
      // Reads until a blank line ends the head; bytes after it, such as a pipelined request, stay
      // in in for the next kRequest, and a read of 0 or an error ends the connection.
      case Step::kRequest: {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          int n = c.read(buf, sizeof buf);
          if (n <= 0) return;
          in.append(buf, static_cast<size_t>(n));
        }
        // requests() reads the list from the test's thread, hence the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(in.substr(0, end + 4));
        in.erase(0, end + 4);
        break;
      }
      case Step::kSend: ok = c.write(s.bytes); break;
      case Step::kPause: std::this_thread::sleep_for(std::chrono::milliseconds(s.ms)); break;
      case Step::kTrickle:
        for (char b : s.bytes) {
          if (stop_ || !(ok = c.write(std::string(1, b)))) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
        }
        break;
      case Step::kCloseNotify:
        if (tls_) ok = mbedtls_ssl_close_notify(&c.ssl) == 0;
        break;
      case Step::kFin: ::shutdown(fd, SHUT_WR); break;
      case Step::kReset: {
        // SO_LINGER on with a 0 timeout makes close send a reset instead of a FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        c.open = false;
        return;
      }
      case Step::kCork: c.corked = true; break;
      case Step::kFlush: ok = c.flush(); break;
    }
    // Returning destroys c, which closes the socket unless a reset already did.
    if (!ok || stop_) return;
  }
  // Script done: hold the connection until the client lets it go.
  while (!stop_ && c.read(buf, sizeof buf) > 0) {
  }
}

}  // namespace https_test
