// TLS 1.2 over TCP and DTLS 1.2 over UDP on mbedTLS: set-up, the receive and
// send loops, and release.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform.h>
#include <mbedtls/ssl_internal.h>  // mbedtls_ssl_flush_output: finish a sealed record alone

#include "core_guard.h"
#include "posix_network_internal.h"
#include "posix_port.h"
#include "vexa_state.h"
#include "vexa_x509_host.h"
#include "vexa_print.h"

namespace {

// Exactly one suite in PSK mode; the library keeps the pointer.
const int kPskCiphersuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA, 0};

const unsigned char kDrbgPersonalisation[] = "vexa-port-tls";

// The library keeps the pointer.
const char *kAlpnH2[] = {"h2", nullptr};

// Not a library code: "read again without waiting".
const int kTlsReadAgain = -0x7FFF;

// The library's plain send, but with MSG_NOSIGNAL: writing to a peer that
// reset the connection must fail the call instead of raising SIGPIPE.
int _core_sysdep_tls_bio_send(void *ctx, const unsigned char *buf, size_t len) {
    int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
    if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// Non-blocking receive: every wait happens in poll, outside the session's
// lock, bounded by the caller's time-out.
int _core_sysdep_tls_bio_recv(void *ctx, unsigned char *buf, size_t len) {
    int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
    if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The DRBG's seed and reseeds straight from the kernel's generator, the
// source the library's entropy collector polls too. The collector itself is
// not kept per handle: in this build it carries a 38 KB timing-noise state,
// which would be most of a TLS handle's memory.
int _core_sysdep_tls_os_entropy(void *, unsigned char *out, size_t len) {
    while (len > 0) {
        ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
        }
        out += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void _core_sysdep_tls_init_state(core_sysdep_tls_state_t *tls) {
    mbedtls_net_init(&tls->net);
    mbedtls_ssl_init(&tls->ssl);
    mbedtls_ssl_config_init(&tls->conf);
    mbedtls_x509_crt_init(&tls->ca_cert);
    mbedtls_x509_crt_init(&tls->client_cert);
    mbedtls_pk_init(&tls->client_key);
    mbedtls_ctr_drbg_init(&tls->drbg);
    pthread_mutex_init(&tls->lock, nullptr);
}

int32_t _core_sysdep_tls_connect(core_sysdep_network_handle_t *handle, uint64_t start_ms) {
    const bool datagram = handle->socket_type == CORE_SYSDEP_SOCKET_UDP_CLIENT;
    int32_t res = core_sysdep_connect_with_backup(handle, datagram ? SOCK_DGRAM : SOCK_STREAM,
                                                  datagram ? IPPROTO_UDP : IPPROTO_TCP, start_ms, &handle->tls->net.fd);
    // Every read and write of the session must return instead of blocking.
    if (res == 0) {
        int flags = fcntl(handle->tls->net.fd, F_GETFL, 0);
        if (flags == -1 || ((flags & O_NONBLOCK) == 0 && fcntl(handle->tls->net.fd, F_SETFL, flags | O_NONBLOCK) != 0))
            res = STATE_PORT_CONNECT_FAILED;
    }
    return res;
}

// Waits for the socket until start_ms + timeout_ms: >0 ready (or interrupted),
// 0 when the time is up, <0 failed.
int _core_sysdep_tls_wait(int fd, short events, uint64_t start_ms, uint32_t timeout_ms, uint64_t slice_ms) {
    uint64_t elapsed = core_sysdep_network_clock_ms() - start_ms;
    if (elapsed >= timeout_ms) return 0;
    uint64_t left = timeout_ms - elapsed;
    int ready = core_sysdep_network_wait_fd(fd, events, left < slice_ms ? left : slice_ms);
    if (ready < 0 && errno == EINTR) return 1;
    // A slice that ended idle is no time-out while time is left.
    return ready == 0 && left > slice_ms ? 1 : ready;
}

// Handshake steps until done or the establish time-out (counted from
// start_ms, so the look-up and connect used part of it) has passed; a peer
// that trickles bytes cannot stretch it.
int _core_sysdep_tls_handshake(core_sysdep_network_handle_t *handle, uint64_t start_ms) {
    core_sysdep_tls_state_t *tls = handle->tls;
    // DTLS retransmits on its timer, which only runs while the step is called.
    const uint64_t slice = handle->socket_type == CORE_SYSDEP_SOCKET_UDP_CLIENT ? 50 : UINT64_MAX;
    int res;
    while ((res = mbedtls_ssl_handshake(&tls->ssl)) != 0) {
        if (res != MBEDTLS_ERR_SSL_WANT_READ && res != MBEDTLS_ERR_SSL_WANT_WRITE) break;
        int ready = _core_sysdep_tls_wait(tls->net.fd, res == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, start_ms,
                                          handle->connect_timeout_ms, slice);
        if (ready == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        if (ready < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    return res;
}

int32_t _core_sysdep_tls_conf_ca(core_sysdep_network_handle_t *handle) {
    const vexa_sysdep_network_cred_t *cred = handle->cred;
    core_sysdep_tls_state_t *tls = handle->tls;
    // A null text with a length would be read from address 0: refuse either.
    if (cred->x509_server_cert == nullptr || cred->x509_server_cert_len == 0) {
        vexa_printf("invalid x509 server cert\n");
        return STATE_PORT_TLS_SERVER_CERT_INVALID;
    }
    // The texts are NUL-terminated; parsing length + 1 bytes marks them as PEM.
    int res = mbedtls_x509_crt_parse(&tls->ca_cert, reinterpret_cast<const unsigned char *>(cred->x509_server_cert),
                                     static_cast<size_t>(cred->x509_server_cert_len) + 1);
    if (res != 0) {
        vexa_printf("mbedtls_x509_crt_parse server cert error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return STATE_PORT_TLS_SERVER_CERT_INVALID;
    }
    if (cred->x509_client_cert != nullptr && cred->x509_client_cert_len != 0 &&
        cred->x509_client_privkey != nullptr && cred->x509_client_privkey_len != 0) {
        res = mbedtls_x509_crt_parse(&tls->client_cert,
                                     reinterpret_cast<const unsigned char *>(cred->x509_client_cert),
                                     static_cast<size_t>(cred->x509_client_cert_len) + 1);
        if (res != 0) {
            vexa_printf("mbedtls_x509_crt_parse client cert error, res: -0x%04X\n", static_cast<unsigned>(-res));
            return STATE_PORT_TLS_CLIENT_CERT_INVALID;
        }
        res = mbedtls_pk_parse_key(&tls->client_key, reinterpret_cast<const unsigned char *>(cred->x509_client_privkey),
                                   static_cast<size_t>(cred->x509_client_privkey_len) + 1, nullptr, 0);
        if (res != 0) {
            vexa_printf("mbedtls_pk_parse_key client pk error, res: -0x%04X\n", static_cast<unsigned>(-res));
            return STATE_PORT_TLS_CLIENT_KEY_INVALID;
        }
        res = mbedtls_ssl_conf_own_cert(&tls->conf, &tls->client_cert, &tls->client_key);
        if (res != 0) {
            vexa_printf("mbedtls_ssl_conf_own_cert error, res: -0x%04X\n", static_cast<unsigned>(-res));
            return STATE_PORT_TLS_CLIENT_CERT_INVALID;
        }
    }
    mbedtls_ssl_conf_ca_chain(&tls->conf, &tls->ca_cert, nullptr);
    return 0;
}

int32_t _core_sysdep_tls_conf_psk(core_sysdep_network_handle_t *handle) {
    core_sysdep_tls_state_t *tls = handle->tls;
    if (handle->psk == nullptr || handle->psk_id == nullptr) {
        vexa_printf("invalid psk\n");
        return STATE_PORT_TLS_PSK_CONFIG_FAILED;
    }
    int res = mbedtls_ssl_conf_psk(&tls->conf, reinterpret_cast<const unsigned char *>(handle->psk),
                                   strlen(handle->psk), reinterpret_cast<const unsigned char *>(handle->psk_id),
                                   strlen(handle->psk_id));
    if (res != 0) {
        vexa_printf("mbedtls_ssl_conf_psk error, res = -0x%04X\n", static_cast<unsigned>(-res));
        return STATE_PORT_TLS_PSK_CONFIG_FAILED;
    }
    mbedtls_ssl_conf_ciphersuites(&tls->conf, kPskCiphersuites);
    return 0;
}

}  // namespace

extern "C" unsigned char core_sysdep_tls_mfl_code(uint32_t max_tls_fragment) {
    if (max_tls_fragment <= 512) return MBEDTLS_SSL_MAX_FRAG_LEN_512;
    if (max_tls_fragment <= 1024) return MBEDTLS_SSL_MAX_FRAG_LEN_1024;
    if (max_tls_fragment <= 2048) return MBEDTLS_SSL_MAX_FRAG_LEN_2048;
    if (max_tls_fragment <= 4096) return MBEDTLS_SSL_MAX_FRAG_LEN_4096;
    return MBEDTLS_SSL_MAX_FRAG_LEN_NONE;
}

extern "C" int core_sysdep_tls_host_is_ipv4_literal(const char *host) {
    size_t len = strlen(host);
    if (len > 15) return 0;
    for (size_t i = 0; i < len; i++) {
        if ((host[i] < '0' || host[i] > '9') && host[i] != '.') return 0;
    }
    return 1;
}

extern "C" int32_t core_sysdep_tls_establish(core_sysdep_network_handle_t *handle) {
    const bool datagram = handle->socket_type == CORE_SYSDEP_SOCKET_UDP_CLIENT;

    // A second establish on the same handle starts from fresh contexts.
    core_sysdep_tls_release(handle);
    const uint64_t start = core_sysdep_network_clock_ms();

    auto *tls = static_cast<core_sysdep_tls_state_t *>(core_sysdep_malloc(sizeof(core_sysdep_tls_state_t), "port"));
    if (tls == nullptr) {
        vexa_printf("malloc failed\n");
        return STATE_PORT_NO_MEMORY;
    }
    memset(tls, 0, sizeof(*tls));
    handle->tls = tls;

    mbedtls_debug_set_threshold(0);
    _core_sysdep_tls_init_state(tls);
#if defined(MBEDTLS_PLATFORM_MEMORY) && !defined(MBEDTLS_PLATFORM_CALLOC_MACRO)
    mbedtls_platform_set_calloc_free(_core_mbedtls_calloc, _core_mbedtls_free);
#endif
    core_sysdep_mbedtls_mem_reset();

    if (handle->cred->max_tls_fragment == 0) {
        vexa_printf("invalid max_tls_fragment parameter\n");
        return STATE_PORT_TLS_MAX_FRAGMENT_INVALID;
    }
    vexa_printf("establish mbedtls connection with server(host='%s', port=[%u])\n", handle->host,
           static_cast<unsigned>(handle->port));

    int res = mbedtls_ssl_conf_max_frag_len(&tls->conf, core_sysdep_tls_mfl_code(handle->cred->max_tls_fragment));
    if (res != 0) {
        vexa_printf("mbedtls_ssl_conf_max_frag_len error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return res;
    }

    int32_t status = _core_sysdep_tls_connect(handle, start);
    if (status != 0) return status;

    res = mbedtls_ssl_config_defaults(&tls->conf, MBEDTLS_SSL_IS_CLIENT,
                                      datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (res != 0) {
        vexa_printf("mbedtls_ssl_config_defaults error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return res;
    }
    mbedtls_ssl_conf_min_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&tls->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_handshake_timeout(&tls->conf, 2000, 8000);
    if ((handle->cred->flags & VEXA_SYSDEP_NETWORK_CRED_FLAG_ALPN_H2) != 0 &&
        (res = mbedtls_ssl_conf_alpn_protocols(&tls->conf, kAlpnH2)) != 0) {
        vexa_printf("mbedtls_ssl_conf_alpn_protocols error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return res;
    }

    // Handshake randomness from a DRBG seeded by the OS entropy source, not
    // from the clock-seeded rand() behind core_sysdep_rand.
    res = mbedtls_ctr_drbg_seed(&tls->drbg, _core_sysdep_tls_os_entropy, nullptr, kDrbgPersonalisation,
                                sizeof(kDrbgPersonalisation) - 1);
    if (res != 0) {
        vexa_printf("mbedtls_ctr_drbg_seed error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return res;
    }
    mbedtls_ssl_conf_rng(&tls->conf, mbedtls_ctr_drbg_random, &tls->drbg);
    mbedtls_ssl_conf_dbg(&tls->conf, _mbedtls_debug, stdout);

    switch (handle->cred->option) {
        case VEXA_SYSDEP_NETWORK_CRED_CA_CERT:
            status = _core_sysdep_tls_conf_ca(handle);
            break;
        case VEXA_SYSDEP_NETWORK_CRED_PSK:
            status = _core_sysdep_tls_conf_psk(handle);
            break;
        default:
            vexa_printf("unsupported security option\n");
            status = STATE_PORT_TLS_CRED_OPTION_UNSUPPORTED;
            break;
    }
    if (status != 0) return status;

    res = mbedtls_ssl_setup(&tls->ssl, &tls->conf);
    if (res != 0) {
        vexa_printf("mbedtls_ssl_setup error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return res;
    }
    if (vexa_x509_host_is_ip(handle->host)) {
        // An address is no server name; the certificate must name it among
        // its address entries, which the library itself does not check.
        mbedtls_ssl_set_verify(&tls->ssl, vexa_x509_verify_ip_host, handle->host);
    } else {
        res = mbedtls_ssl_set_hostname(&tls->ssl, handle->host);
        if (res != 0) {
            vexa_printf("mbedtls_ssl_set_hostname error, res: -0x%04X\n", static_cast<unsigned>(-res));
            return res;
        }
    }
    if (datagram) {
        mbedtls_ssl_set_timer_cb(&tls->ssl, &tls->timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    }
    mbedtls_ssl_set_bio(&tls->ssl, &tls->net, _core_sysdep_tls_bio_send, _core_sysdep_tls_bio_recv, nullptr);

    if ((res = _core_sysdep_tls_handshake(handle, start)) != 0) {
        vexa_printf("mbedtls_ssl_handshake error, res: -0x%04X\n", static_cast<unsigned>(-res));
        return res == MBEDTLS_ERR_SSL_INVALID_RECORD ? STATE_PORT_TLS_BAD_RECORD : STATE_PORT_TLS_HANDSHAKE_FAILED;
    }

    uint32_t verify = mbedtls_ssl_get_verify_result(&tls->ssl);
    if (static_cast<int32_t>(verify) < 0) {
        vexa_printf("mbedtls_ssl_get_verify_result error, res: -0x%04X\n", static_cast<unsigned>(-static_cast<int32_t>(verify)));
        return static_cast<int32_t>(verify);
    }
    tls->established = 1;
    vexa_printf("success to establish mbedtls connection, fd = %d(cost %d bytes in total, max used %d bytes)\n",
           tls->net.fd, static_cast<int>(core_sysdep_mbedtls_mem_total()),
           static_cast<int>(core_sysdep_mbedtls_mem_max()));
    return 0;
}

namespace {

// How a read that is neither data nor "wait" ends the stream: the peer's
// FIN (the library reports it as 0), its close_notify or a reset all mean
// the peer is gone; anything else is a failure of the stream.
int32_t _core_sysdep_tls_recv_end(int res) {
    switch (res) {
        case 0:
        case MBEDTLS_ERR_SSL_CONN_EOF:
        case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        case MBEDTLS_ERR_NET_CONN_RESET:
            return STATE_PORT_TLS_RECV_PEER_CLOSED;
        case MBEDTLS_ERR_SSL_INVALID_RECORD:
            return STATE_PORT_TLS_BAD_RECORD;
        default:
            return STATE_PORT_TLS_RECV_FAILED;
    }
}

}  // namespace

// Like plain TCP, bytes that arrived before the end of the stream are
// returned first and the end is reported by the next call, and by every call
// after it: the session cannot be read again once it ended. The time-out
// bounds the whole call, however many records (or records without data)
// arrive in it.
extern "C" int32_t core_sysdep_tls_recv(core_sysdep_network_handle_t *handle, uint8_t *buffer, uint32_t len,
                                        uint32_t timeout_ms) {
    core_sysdep_tls_state_t *tls = handle->tls;
    if (tls == nullptr || !tls->established) return STATE_PORT_TLS_RECV_FAILED;
    uint32_t count = 0;
    const uint64_t start = core_sysdep_network_clock_ms();
    while (tls->recv_end == 0 && count < len) {
        int res;
        {
            core::mutex_guard lock(&g_vexa_sysdep_portfile, &tls->lock);
            res = mbedtls_ssl_read(&tls->ssl, buffer + count, len - count);
            // A record without data (an alert, a refused renegotiation) may
            // leave more bytes read already: read them before waiting.
            if (res == MBEDTLS_ERR_SSL_WANT_READ && mbedtls_ssl_check_pending(&tls->ssl)) res = kTlsReadAgain;
        }
        if (res > 0) {
            count += static_cast<uint32_t>(res);
            continue;
        }
        if (res == kTlsReadAgain || res == MBEDTLS_ERR_SSL_CLIENT_RECONNECT) continue;
        if (res == MBEDTLS_ERR_SSL_WANT_READ || res == MBEDTLS_ERR_SSL_WANT_WRITE) {
            int ready = _core_sysdep_tls_wait(tls->net.fd, res == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, start,
                                              timeout_ms, UINT64_MAX);
            if (ready > 0) continue;
            if (ready == 0) break;
            vexa_printf("mbedtls_ssl_recv, poll errno: %d\n", errno);
            res = MBEDTLS_ERR_NET_RECV_FAILED;
        }
        tls->recv_end = _core_sysdep_tls_recv_end(res);
        if (res == 0) {
            vexa_printf("mbedtls_ssl_recv, nwk connection closed\n");
        } else {
            vexa_printf("mbedtls_ssl_recv error, res: -0x%04X\n", static_cast<unsigned>(-res));
        }
    }
    if (count == 0 && tls->recv_end != 0) return tls->recv_end;
    return static_cast<int32_t>(count);
}

namespace {

int32_t _core_sysdep_tls_send_status(int res) {
    vexa_printf("mbedtls_ssl_send error, res: -0x%04X\n", static_cast<unsigned>(-res));
    if (res == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return STATE_PORT_TLS_SEND_PEER_CLOSED;
    if (res == MBEDTLS_ERR_SSL_INVALID_RECORD) return STATE_PORT_TLS_BAD_RECORD;
    return STATE_PORT_TLS_SEND_FAILED;
}

}  // namespace

// A record that is sealed is sent: the library keeps it and writes its rest
// before anything else (this send's next round, a later send, or an alert of
// the read path). So bytes are counted once their record is sealed, and a
// record left partly written when the time-out passes is counted too; the
// library is never handed a buffer again for bytes it holds already.
extern "C" int32_t core_sysdep_tls_send(core_sysdep_network_handle_t *handle, const uint8_t *buffer, uint32_t len,
                                        uint32_t timeout_ms) {
    core_sysdep_tls_state_t *tls = handle->tls;
    if (tls == nullptr || !tls->established) return STATE_PORT_TLS_SEND_FAILED;
    const uint64_t start = core_sysdep_network_clock_ms();
    uint32_t count = 0;
    uint32_t sealed = 0;  // bytes of this call in the record the library holds
    while (count + sealed < len || sealed > 0) {
        int res;
        {
            core::mutex_guard lock(&g_vexa_sysdep_portfile, &tls->lock);
            if (tls->ssl.out_left > 0) {
                res = mbedtls_ssl_flush_output(&tls->ssl);
            } else if (sealed > 0) {
                res = 0;  // flushed, maybe by another thread
            } else {
                int max = mbedtls_ssl_get_max_out_record_payload(&tls->ssl);
                uint32_t want = len - count;
                if (max > 0 && want > static_cast<uint32_t>(max)) want = static_cast<uint32_t>(max);
                res = mbedtls_ssl_write(&tls->ssl, buffer + count, want);
                if (res == MBEDTLS_ERR_SSL_WANT_WRITE && tls->ssl.out_left > 0) sealed = want;
            }
            if (res == 0 && tls->ssl.out_left == 0 && sealed > 0) {
                count += sealed;
                sealed = 0;
            }
        }
        if (res > 0) {
            count += static_cast<uint32_t>(res);
            continue;
        }
        if (res == 0) continue;
        if (res == MBEDTLS_ERR_SSL_WANT_WRITE || res == MBEDTLS_ERR_SSL_WANT_READ) {
            // Waiting for room; a handshake message in the way only needs the reader.
            int ready = _core_sysdep_tls_wait(tls->net.fd, POLLOUT, start, timeout_ms,
                                              res == MBEDTLS_ERR_SSL_WANT_READ ? 10 : UINT64_MAX);
            if (ready > 0) continue;
            if (ready == 0) {
                vexa_printf("_core_sysdep_network_tcp_send, nwk select timeout\n");
                break;
            }
            vexa_printf("_core_sysdep_network_tcp_send, errno: %d\n", errno);
            vexa_perror("_core_sysdep_network_tcp_send, nwk select failed: ");
            if (count + sealed > 0) break;
            return STATE_PORT_SELECT_FAILED;
        }
        if (count + sealed > 0) break;
        return _core_sysdep_tls_send_status(res);
    }
    return static_cast<int32_t>(count + sealed);
}

extern "C" void core_sysdep_tls_release(core_sysdep_network_handle_t *handle) {
    core_sysdep_tls_state_t *tls = handle->tls;
    if (tls == nullptr) return;
    handle->tls = nullptr;
    mbedtls_ssl_close_notify(&tls->ssl);
    mbedtls_net_free(&tls->net);
    mbedtls_x509_crt_free(&tls->ca_cert);
    mbedtls_x509_crt_free(&tls->client_cert);
    mbedtls_pk_free(&tls->client_key);
    mbedtls_ssl_free(&tls->ssl);
    mbedtls_ssl_config_free(&tls->conf);
    mbedtls_ctr_drbg_free(&tls->drbg);
    pthread_mutex_destroy(&tls->lock);
    core_sysdep_free(tls);
    core_sysdep_mbedtls_mem_reset();
}
