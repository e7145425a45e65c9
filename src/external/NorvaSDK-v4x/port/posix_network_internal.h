/* The default port's network handle and the pieces its six operations are
 * built from (plain TCP, TLS/DTLS, UDP server). Internal to the port and its
 * tests; SDK code sees the handle only as a void pointer. */
#ifndef POSIX_NETWORK_INTERNAL_H
#define POSIX_NETWORK_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>

#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TLS library state (a few KB; the record buffers are the library's own
 * allocations): a block of its own, allocated by TLS/DTLS set-up only, so
 * plain TCP and UDP handles stay small. */
typedef struct {
    mbedtls_net_context net; /* holds the socket of TLS and DTLS handles */
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_timing_delay_context timer;
    mbedtls_x509_crt ca_cert;
    mbedtls_x509_crt client_cert;
    mbedtls_pk_context client_key;
    mbedtls_ctr_drbg_context drbg;
    pthread_mutex_t lock; /* one thread at a time in the session: the library
                             allows no more, and its read path writes too (alerts).
                             Held while records are processed, never across a wait. */
    uint8_t established; /* 1 after a completed handshake; reads and writes need it */
    int32_t recv_end;    /* 0 while the stream is open, else the status every later
                            receive returns: the peer closed it or it failed */
} core_sysdep_tls_state_t;

/* Bytes a plain TCP receive read beyond what its caller asked for, handed
 * out by the next receives: small reads (a packet's fixed header, then its
 * length bytes) cost no system call each. Allocated by the first small
 * receive, emptied by establish, freed by deinit. */
#define CORE_SYSDEP_TCP_READ_AHEAD 256u
typedef struct {
    uint8_t *buf; /* CORE_SYSDEP_TCP_READ_AHEAD bytes, or null */
    uint16_t pos;
    uint16_t len;
} core_sysdep_read_ahead_t;

typedef struct {
    int fd; /* plain TCP client or UDP server socket; -1 when none */
    core_sysdep_socket_type_t socket_type;
    vexa_sysdep_network_cred_t *cred;
    char *host;
    char backup_ip[16];
    uint16_t port;
    uint32_t connect_timeout_ms;
    char *psk_id;
    char *psk;
    core_sysdep_tls_state_t *tls; /* null until a TLS/DTLS set-up, which initialises
                                     every context of the block at once */
    core_sysdep_read_ahead_t ahead; /* plain TCP receive only */
} core_sysdep_network_handle_t;

#define CORE_SYSDEP_DEFAULT_CONNECT_TIMEOUT_MS 10000u

/* Milliseconds of a monotonic clock; only differences are meaningful. */
uint64_t core_sysdep_network_clock_ms(void);

/* Waits up to timeout_ms for the socket to allow events (POLLIN/POLLOUT): >0
 * ready, 0 timed out, <0 failed with errno set (EBADF when the socket is not
 * open). Unlike select it works for any descriptor number. */
int core_sysdep_network_wait_fd(int fd, short events, uint64_t timeout_ms);

/* Resolves host:port and connects to the first address that answers, all
 * within timeout_ms; the socket is left non-blocking. socktype/protocol are
 * SOCK_STREAM/IPPROTO_TCP or SOCK_DGRAM/IPPROTO_UDP. 0 and *fd_out set, or
 * STATE_PORT_DNS_FAILED, STATE_PORT_SOCKET_CREATE_FAILED,
 * STATE_PORT_CONNECT_FAILED or STATE_MQTT_CONNECT_TIMEOUT of the last address
 * (also when the look-up outlasts the time-out). */
int32_t core_sysdep_network_connect(const char *host, uint16_t port, int socktype, int protocol,
                                    uint32_t timeout_ms, int *fd_out);

/* Connects handle's host (then its backup address after a DNS failure) with
 * what is left of connect_timeout_ms counted from start_ms. */
int32_t core_sysdep_connect_with_backup(core_sysdep_network_handle_t *handle, int socktype, int protocol,
                                        uint64_t start_ms, int *fd_out);

/* What one transfer step of a deadline loop asks for next. */
typedef enum {
    CORE_SYSDEP_STEP_NEXT,  /* *count updated (or not): check the count and deadline */
    CORE_SYSDEP_STEP_RETRY, /* interrupted: wait again at once */
    CORE_SYSDEP_STEP_STOP,  /* return the count moved so far */
    CORE_SYSDEP_STEP_FAIL   /* return *status */
} core_sysdep_step_t;

/* Moves bytes once the socket is ready; *count is what moved so far. */
typedef core_sysdep_step_t (*core_sysdep_step_fn_t)(void *ctx, uint32_t *count, int32_t *status);

/* Plain TCP: connect (with the backup address after a DNS failure) and the
 * deadline loops. Receive and send return the count moved or a status. */
int32_t core_sysdep_tcp_establish(core_sysdep_network_handle_t *handle);
int32_t core_sysdep_tcp_recv(core_sysdep_network_handle_t *handle, uint8_t *buffer, uint32_t len,
                             uint32_t timeout_ms);
int32_t core_sysdep_tcp_send(int fd, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms);

/* TLS over TCP (socket type 0) and DTLS over UDP (type 2). */
int32_t core_sysdep_tls_establish(core_sysdep_network_handle_t *handle);
int32_t core_sysdep_tls_recv(core_sysdep_network_handle_t *handle, uint8_t *buffer, uint32_t len,
                             uint32_t timeout_ms);
int32_t core_sysdep_tls_send(core_sysdep_network_handle_t *handle, const uint8_t *buffer, uint32_t len,
                             uint32_t timeout_ms);
/* Sends the close notification when a session is up, frees every TLS context
 * (closing the socket) and the TLS block, and resets the TLS memory counters.
 * No-op when no TLS state exists. */
void core_sysdep_tls_release(core_sysdep_network_handle_t *handle);

/* The maximum-fragment-length code asked for by a wanted fragment size:
 * MBEDTLS_SSL_MAX_FRAG_LEN_512 ... _4096, or _NONE above 4096. */
unsigned char core_sysdep_tls_mfl_code(uint32_t max_tls_fragment);
/* 1 when host is at most 15 characters of digits and dots (an IPv4 literal,
 * which is not sent as a server name), else 0. */
int core_sysdep_tls_host_is_ipv4_literal(const char *host);

/* Bound UDP server socket (socket type 3). */
int32_t core_sysdep_udp_server_establish(core_sysdep_network_handle_t *handle);
int32_t core_sysdep_udp_server_recv(int fd, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                    core_sysdep_addr_t *addr);
int32_t core_sysdep_udp_server_send(int fd, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                    const core_sysdep_addr_t *addr);

#ifdef __cplusplus
}
#endif

#endif /* POSIX_NETWORK_INTERNAL_H */
