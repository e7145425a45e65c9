/*
 * Runs loopback TLS and raw TCP peers for the network port tests, each on its own thread. start
 * opens the listening socket first, so port() is valid as soon as it returns. The MbedtlsServer
 * thread then accepts one connection, handshakes on a nonblocking socket and runs the mode's loop
 * until the peer closes, an error occurs or stop_ is set. Results live in atomics and in a
 * mutex-guarded string, and are read after stop(). numbered_msg and check_msg frame fixed-size
 * messages so that loss, reordering or corruption across renegotiations can be detected.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "norva_test/support.h"

namespace port_net_test {

namespace {

// 32-bit FNV-1a over n bytes: the well-known offset basis and prime, xor then multiply per byte.
uint32_t fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Little-endian, matching get32.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t *p) {
    // The top byte is widened to uint32_t before shifting by 24 so it never shifts into the sign
    // bit of a promoted int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int listen_loopback(int *port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets repeated test runs bind again while old connections linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Set before listen so that accepted sockets start with it.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 makes the kernel choose a port; backlog 4 is enough for the single connection
    // accepted. Returns -1 with the socket closed on any failure.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts one connection, giving up when stop is set.
int accept_one(int listen_fd, const std::atomic<bool> &stop) {
    // Polls in 50 ms steps so a stop is noticed within about that long; accept itself may still
    // return -1.
    while (!stop) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) return accept(listen_fd, nullptr, nullptr);
    }
    return -1;
}

long long now_ms() {
    using namespace std::chrono;
    // Monotonic clock, so deadlines are unaffected by changes to wall time.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Layout: byte 0 sender, bytes 1–4 seq, bytes 5–59 filler, bytes 60–63 checksum of the first 60
// bytes. For example, sender 0xEE and seq 3 give m[5] = (93 + 35 + 238) mod 256 = 110.
std::string numbered_msg(uint8_t sender, uint32_t seq) {
    uint8_t m[kMsgSize];
    m[0] = sender;
    put32(m + 1, seq);
    for (size_t i = 5; i < kMsgSize - 4; i++) m[i] = static_cast<uint8_t>(seq * 31 + i * 7 + sender);
    put32(m + kMsgSize - 4, fnv1a(m, kMsgSize - 4));
    return std::string(reinterpret_cast<char *>(m), kMsgSize);
}

bool check_msg(const uint8_t *msg, uint32_t *seqs) {
    if (get32(msg + kMsgSize - 4) != fnv1a(msg, kMsgSize - 4)) return false;
    // The checksum is tested first; only then is the sender's slot compared and advanced by one,
    // whether or not the sequence matched.
    return get32(msg + 1) == seqs[msg[0]]++;
}

MbedtlsServer::~MbedtlsServer() { stop(); }

bool MbedtlsServer::start(const Options &opt) {
    // Options are copied and the socket is opened before the thread starts, because run() reads
    // both.
    opt_ = opt;
    listen_fd_ = listen_loopback(&port_, opt.rcvbuf);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The flag is set before joining so run()'s loops and accept_one end; the listener is closed only
// after the join because the thread polls it. A second call finds nothing to join or close.
void MbedtlsServer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

std::string MbedtlsServer::collected() const {
    // collected_ is appended by the server thread in stall mode.
    std::lock_guard<std::mutex> lock(mu_);
    return collected_;
}

void MbedtlsServer::run() {
    const auto &pki = norva_test::test_pki();
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);

    // Each step runs only if all before succeeded; every context was initialised above, so the
    // frees at the end hold on any path.
    int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (ret == 0) ret = mbedtls_x509_crt_parse_file(&crt, pki.server_crt.c_str());
    if (ret == 0) ret = mbedtls_pk_parse_keyfile(&key, pki.server_key.c_str(), nullptr);
    if (ret == 0)
        ret = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret == 0) {
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_renegotiation(&conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
        // The client refuses each request; data goes on meanwhile.
        mbedtls_ssl_conf_renegotiation_enforced(&conf, MBEDTLS_SSL_RENEGOTIATION_NOT_ENFORCED);
        ret = mbedtls_ssl_conf_own_cert(&conf, &crt, &key);
    }
    if (ret == 0) ret = mbedtls_ssl_setup(&ssl, &conf);
    if (ret == 0) {
        // Gives -1 when stop comes before a client, which skips the handshake and ends as an
        // error.
        net.fd = accept_one(listen_fd_, stop_);
        if (net.fd < 0) ret = -1;
    }
    if (ret == 0) {
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        // Made nonblocking after set_bio; mbedtls_net_recv and mbedtls_net_send then report
        // WANT_READ/WANT_WRITE instead of blocking, which lets the loops check stop_.
        fcntl(net.fd, F_SETFL, fcntl(net.fd, F_GETFL) | O_NONBLOCK);
        while ((ret = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
               ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (stop_) break;
            pollfd p{net.fd, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    // A handshake abandoned by stop leaves a WANT code here, which also counts as the error.
    if (ret != 0) error_ = ret;

    const long long hello_end = now_ms() + opt_.hello_for_ms;
    long long next_hello = now_ms();
    uint32_t sent = 0;
    std::string out_msg;  // a message the library holds part of: offered again as is
    std::string pending;  // received bytes not yet a whole message
    uint32_t seqs[256] = {};
    uint8_t buf[4096];
    while (error_ == 0 && !stop_) {
        // A HelloRequest is sent only inside the hello_for_ms window. WANT_WRITE is not an error;
        // the request is tried again at the next interval.
        if (opt_.mode == Mode::kHelloRequests && now_ms() >= next_hello && now_ms() < hello_end) {
            int r = mbedtls_ssl_renegotiate(&ssl);
            if (r == 0) hellos_++;
            else if (r != MBEDTLS_ERR_SSL_WANT_WRITE) error_ = r;
            // The next request is scheduled whether or not this one went out.
            next_hello = now_ms() + opt_.interval_ms;
        }
        if (opt_.mode == Mode::kHelloRequests && sent < opt_.send_msgs) {
            if (out_msg.empty()) out_msg = numbered_msg(0xEE, sent);
            int r = mbedtls_ssl_write(&ssl, reinterpret_cast<const uint8_t *>(out_msg.data()), out_msg.size());
            // Only a positive result moves to the next sequence number; a WANT result keeps
            // out_msg for the retry.
            if (r > 0) {
                out_msg.clear();
                sent++;
            } else if (r != MBEDTLS_ERR_SSL_WANT_WRITE && r != MBEDTLS_ERR_SSL_WANT_READ) {
                error_ = r;
            }
        }
        // In stall mode nothing is read until release(), so the client's writes back up in the
        // small receive buffer.
        if (opt_.mode == Mode::kStallThenCollect && !released_) {
            usleep(2000);
            continue;
        }
        pollfd p{net.fd, POLLIN, 0};
        // Waits at most 2 ms, then drains all that is readable so that sending and renegotiation
        // keep pace.
        poll(&p, 1, 2);
        while (error_ == 0) {
            int r = mbedtls_ssl_read(&ssl, buf, sizeof(buf));
            if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) break;
            // A plain close or close_notify ends the session without an error by setting stop_,
            // which also ends the outer loop.
            if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
                stop_ = true;
                break;
            }
            if (r < 0) {
                error_ = r;
                break;
            }
            if (opt_.mode == Mode::kStallThenCollect) {
                std::lock_guard<std::mutex> lock(mu_);
                collected_.append(reinterpret_cast<char *>(buf), static_cast<size_t>(r));
                continue;
            }
            pending.append(reinterpret_cast<char *>(buf), static_cast<size_t>(r));
            size_t at = 0;
            // Only whole messages are checked; for example, 150 pending bytes give messages at 0
            // and 64, and the last 22 bytes wait for more.
            for (; pending.size() - at >= kMsgSize; at += kMsgSize) {
                if (!check_msg(reinterpret_cast<const uint8_t *>(pending.data() + at), seqs)) corrupt_ = true;
                received_msgs_++;
            }
            pending.erase(0, at);
        }
    }
    // Freed on every path, including a failed setup or handshake.
    mbedtls_ssl_free(&ssl);
    mbedtls_net_free(&net);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&crt);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

// Same order as MbedtlsServer::stop: join the thread before closing the socket it polls.
TricklePeer::~TricklePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

bool TricklePeer::start(int interval_ms, int for_ms) {
    // 0 keeps the system's default receive buffer.
    listen_fd_ = listen_loopback(&port_, 0);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread([this, interval_ms, for_ms] {
        int fd = accept_one(listen_fd_, stop_);
        if (fd < 0) return;
        // A handshake record that announces 16 KB and never gets there.
        const uint8_t header[5] = {0x16, 0x03, 0x03, 0x40, 0x00};
        // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test
        // process.
        send(fd, header, sizeof(header), MSG_NOSIGNAL);
        const long long end = now_ms() + for_ms;
        while (!stop_ && now_ms() < end) {
            uint8_t b = 0;
            send(fd, &b, 1, MSG_NOSIGNAL);
            // Sleeps in 10 ms steps so stop is noticed quickly; the wait rounds up to a multiple
            // of 10, so an interval of 25 sleeps 30 ms.
            for (int waited = 0; waited < interval_ms && !stop_; waited += 10) usleep(10000);
        }
        close(fd);
    });
    return true;
}

}  // namespace port_net_test
