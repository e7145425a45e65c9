/** @file
 * The default POSIX platform port: the fifteen portfile operations, the
 * hooks handed to the TLS library and its memory counters. */
#ifndef POSIX_PORT_H
#define POSIX_PORT_H

#include <stddef.h>
#include <stdint.h>

#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The default portfile, filled with the functions below in slot order. */
extern const vexa_sysdep_portfile_t g_vexa_sysdep_portfile;

/** @cond internal */
/* Memory, time, sleep, random, mutex. */
/** A block of at least size bytes (not cleared) or null; name is a module tag. */
void *core_sysdep_malloc(uint32_t size, const char *name);
/** Releases a block; null is ignored. */
void core_sysdep_free(void *ptr);
/** Milliseconds of the realtime clock (64-bit on every target). */
uint64_t core_sysdep_time(void);
/** Sleeps time_ms milliseconds (resumed after signals). */
void core_sysdep_sleep(uint64_t time_ms);
/** Fills output with bytes from rand(). */
void core_sysdep_rand(uint8_t *output, uint32_t output_len);
/** A new pthread mutex, or null. */
void *core_sysdep_mutex_init(void);
/** Locks the mutex. */
void core_sysdep_mutex_lock(void *mutex);
/** Unlocks the mutex. */
void core_sysdep_mutex_unlock(void *mutex);
/** Destroys the mutex and clears the caller's handle. */
void core_sysdep_mutex_deinit(void **mutex);

/** The byte layout of core_sysdep_rand over any source of rand()-like values:
 * chunks of up to 4 bytes per value, most significant of the chunk first. */
void core_sysdep_rand_fill(uint8_t *output, uint32_t output_len, uint32_t (*next)(void *ctx), void *ctx);

/* Network (TCP, TLS, DTLS, UDP server). */
/** An unconnected TCP client handle with the defaults, or null. */
void *core_sysdep_network_init(void);
/** Sets one option of an unconnected handle; 0 or a negative STATE_PORT_ status. */
int32_t core_sysdep_network_setopt(void *handle, core_sysdep_network_option_t option, void *data);
/** Resolves, connects and, for TLS/DTLS, shakes hands, all within the connect
 * time-out as a whole (it also covers the look-up, which has no bound of its
 * own, and the backup address); 0 or a negative status. A look-up or connect
 * that outlasts it ends with STATE_MQTT_CONNECT_TIMEOUT, a handshake with
 * STATE_PORT_TLS_HANDSHAKE_FAILED. */
int32_t core_sysdep_network_establish(void *handle);
/** Receives up to len bytes within timeout_ms for the whole call (TLS too,
 * however many records arrive). Returns the count (0 when
 * nothing came in time) or a status. Once the peer closed the stream, the
 * bytes that came before are returned first and the next calls return
 * STATE_PORT_RECV_PEER_CLOSED (plain TCP: FIN; a reset is
 * STATE_PORT_RECV_FAILED) or STATE_PORT_TLS_RECV_PEER_CLOSED (TLS: FIN,
 * reset or close_notify). */
int32_t core_sysdep_network_recv(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr);
/** Sends up to len bytes within timeout_ms for the whole call; the count or a
 * negative status. TLS: the count includes a record that was sealed and only
 * partly written when the time ran out; its rest goes out first on the next
 * send. One TLS connection may be received on by one thread while others
 * send: its records are processed by one thread at a time, and a send waits
 * for that only while records are processed, never for a receive's wait. */
int32_t core_sysdep_network_send(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                 core_sysdep_addr_t *addr);
/** Closes and releases the handle and clears the caller's pointer. */
int32_t core_sysdep_network_deinit(void **handle);

/** @endcond */

struct addrinfo;
/** Name look-up function with getaddrinfo's arguments and result (released
 * with freeaddrinfo); 0 on success. */
typedef int (*core_sysdep_resolve_fn_t)(const char *host, const char *service, const struct addrinfo *hints,
                                        struct addrinfo **out);
/** Replaces the look-up function behind core_sysdep_network_resolve. Meant
 * for set-up, before connections are made.
 * @param fn the look-up function, or null for getaddrinfo
 */
void core_sysdep_network_set_resolver(core_sysdep_resolve_fn_t fn);
/** Resolves host:service within timeout_ms: address literals at once, names
 * on a thread of their own that is left behind (and cleans up after itself)
 * when the time-out passes.
 * @param host name or address literal
 * @param service port number as text
 * @param hints as for getaddrinfo
 * @param timeout_ms longest wait for the answer
 * @param out the list found (free with freeaddrinfo), set on success
 * @return 0, STATE_PORT_DNS_FAILED, or STATE_MQTT_CONNECT_TIMEOUT when the
 *         time-out passed first
 */
int32_t core_sysdep_network_resolve(const char *host, const char *service, const struct addrinfo *hints,
                                    uint32_t timeout_ms, struct addrinfo **out);

/** @cond internal */
/** TLS library hooks. Blocks from _core_mbedtls_calloc carry an 8-byte header
 * (magic 0x12345678, user size) in front of the pointer handed out. */
#define CORE_SYSDEP_MBEDTLS_MEM_MAGIC 0x12345678u
/** mbedTLS calloc hook: counted, cleared block or null. */
void *_core_mbedtls_calloc(size_t n, size_t size);
/** mbedTLS free hook. */
void _core_mbedtls_free(void *ptr);
/** mbedTLS random callback over core_sysdep_rand; 0. */
int _mbedtls_random(void *context, unsigned char *output, size_t output_len);
/** mbedTLS debug callback: forwards lines to the SDK log. */
void _mbedtls_debug(void *context, int level, const char *file, int line, const char *str);

/** Bytes currently allocated through the TLS hook and the peak since the last
 * reset. Process-wide; read and reset them only through the functions below,
 * which are safe while several TLS connections allocate at once. */
/** Current bytes (read through core_sysdep_mbedtls_mem_total). */
extern uint32_t g_mbedtls_total_mem_used;
/** Peak bytes (read through core_sysdep_mbedtls_mem_max). */
extern uint32_t g_mbedtls_max_mem_used;
/** Bytes allocated through the TLS hook now. */
uint32_t core_sysdep_mbedtls_mem_total(void);
/** Peak of those bytes since the last reset. */
uint32_t core_sysdep_mbedtls_mem_max(void);
/** Starts a new peak at the current total. */
void core_sysdep_mbedtls_mem_reset(void);
/** @endcond */

#ifdef __cplusplus
}
#endif

#endif /* POSIX_PORT_H */
