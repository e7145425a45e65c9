// TLS 1.2 over TCP and DTLS 1.2 over UDP on mbedTLS: set-up, the receive and
// send loops, and release.
#include <errno.h>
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
}

int32_t _core_sysdep_tls_connect(core_sysdep_network_handle_t *handle) {
    const bool datagram = handle->socket_type == CORE_SYSDEP_SOCKET_UDP_CLIENT;
    const int socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    const int protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
    int32_t res = core_sysdep_network_connect(handle->host, handle->port, socktype, protocol,
                                              handle->connect_timeout_ms, &handle->tls->net.fd);
    if (res == STATE_PORT_DNS_FAILED && handle->backup_ip[0] != '\0') {
        vexa_printf("using backup ip: %s\n", handle->backup_ip);
        res = core_sysdep_network_connect(handle->backup_ip, handle->port, socktype, protocol,
                                          handle->connect_timeout_ms, &handle->tls->net.fd);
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

    int32_t status = _core_sysdep_tls_connect(handle);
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
    mbedtls_ssl_set_bio(&tls->ssl, &tls->net, _core_sysdep_tls_bio_send, mbedtls_net_recv, mbedtls_net_recv_timeout);
    mbedtls_ssl_conf_read_timeout(&tls->conf, handle->connect_timeout_ms);

    while ((res = mbedtls_ssl_handshake(&tls->ssl)) != 0) {
        if (res == MBEDTLS_ERR_SSL_WANT_READ || res == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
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
// after it: the session cannot be read again once it ended.
extern "C" int32_t core_sysdep_tls_recv(core_sysdep_network_handle_t *handle, uint8_t *buffer, uint32_t len,
                                        uint32_t timeout_ms) {
    core_sysdep_tls_state_t *tls = handle->tls;
    if (tls == nullptr || !tls->established) return STATE_PORT_TLS_RECV_FAILED;
    uint32_t count = 0;
    if (tls->recv_end == 0) {
        mbedtls_ssl_conf_read_timeout(&tls->conf, timeout_ms);
        while (count < len) {
            int res = mbedtls_ssl_read(&tls->ssl, buffer + count, len - count);
            if (res > 0) {
                count += static_cast<uint32_t>(res);
                continue;
            }
            if (res == MBEDTLS_ERR_SSL_TIMEOUT) break;
            if (res == MBEDTLS_ERR_SSL_WANT_READ || res == MBEDTLS_ERR_SSL_WANT_WRITE ||
                res == MBEDTLS_ERR_SSL_CLIENT_RECONNECT) {
                continue;
            }
            tls->recv_end = _core_sysdep_tls_recv_end(res);
            if (res == 0) {
                vexa_printf("mbedtls_ssl_recv, nwk connection closed\n");
            } else {
                vexa_printf("mbedtls_ssl_recv error, res: -0x%04X\n", static_cast<unsigned>(-res));
            }
            break;
        }
    }
    if (count == 0 && tls->recv_end != 0) return tls->recv_end;
    return static_cast<int32_t>(count);
}

namespace {

struct TlsTransfer {
    core_sysdep_tls_state_t *tls;
    const uint8_t *out;
    uint32_t len;
};

core_sysdep_step_t _core_sysdep_tls_send_step(void *ctx, uint32_t *count, int32_t *status) {
    const auto *io = static_cast<const TlsTransfer *>(ctx);
    int res = mbedtls_ssl_write(&io->tls->ssl, io->out + *count, io->len - *count);
    if (res == 0) return CORE_SYSDEP_STEP_STOP;
    if (res > 0) {
        *count += static_cast<uint32_t>(res);
    } else if (res != MBEDTLS_ERR_SSL_WANT_READ && res != MBEDTLS_ERR_SSL_WANT_WRITE) {
        if (*count > 0) return CORE_SYSDEP_STEP_STOP;
        vexa_printf("mbedtls_ssl_send error, res: -0x%04X\n", static_cast<unsigned>(-res));
        if (res == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
            *status = STATE_PORT_TLS_SEND_PEER_CLOSED;
        } else if (res == MBEDTLS_ERR_SSL_INVALID_RECORD) {
            *status = STATE_PORT_TLS_BAD_RECORD;
        } else {
            *status = STATE_PORT_TLS_SEND_FAILED;
        }
        return CORE_SYSDEP_STEP_FAIL;
    }
    return CORE_SYSDEP_STEP_NEXT;
}

}  // namespace

extern "C" int32_t core_sysdep_tls_send(core_sysdep_network_handle_t *handle, const uint8_t *buffer, uint32_t len,
                                        uint32_t timeout_ms) {
    core_sysdep_tls_state_t *tls = handle->tls;
    if (tls == nullptr || !tls->established) return STATE_PORT_TLS_SEND_FAILED;
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    if (setsockopt(tls->net.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        vexa_printf("setsockopt error, errno: %d\r\n", errno);
        return STATE_PORT_TLS_SEND_FAILED;
    }
    TlsTransfer io{tls, buffer, len};
    return core_sysdep_deadline_loop(tls->net.fd, 1, len, timeout_ms, _core_sysdep_tls_send_step, &io);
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
    core_sysdep_free(tls);
    core_sysdep_mbedtls_mem_reset();
}
