/** @file
 * The platform port ("portfile"): the fifteen operations through which the
 * device SDK reaches memory, the clock, sleep, the network, random bytes and
 * mutexes, plus the records of its network operations. */
#ifndef VEXA_SYSDEP_H
#define VEXA_SYSDEP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Socket types, the value of CORE_SYSDEP_NETWORK_SOCKET_TYPE (a u32). */
typedef uint32_t core_sysdep_socket_type_t;
enum {
    CORE_SYSDEP_SOCKET_TCP_CLIENT = 0,  /**< stream; TLS when a credential with option != 0 is set */
    CORE_SYSDEP_SOCKET_UNSUPPORTED = 1, /**< accepted by setopt; every later call fails */
    CORE_SYSDEP_SOCKET_UDP_CLIENT = 2,  /**< datagram; always DTLS, credential required */
    CORE_SYSDEP_SOCKET_UDP_SERVER = 3   /**< IPv4 datagram socket bound to the local port */
};

/** Options of core_sysdep_network_setopt and what their data points to. */
typedef uint32_t core_sysdep_network_option_t;
enum {
    CORE_SYSDEP_NETWORK_SOCKET_TYPE = 0,        /**< uint32_t (core_sysdep_socket_type_t) */
    CORE_SYSDEP_NETWORK_HOST = 1,               /**< NUL-terminated host name or address text */
    CORE_SYSDEP_NETWORK_BACKUP_IP = 2,          /**< NUL-terminated IPv4 text, at most 15 characters */
    CORE_SYSDEP_NETWORK_PORT = 3,               /**< uint16_t */
    CORE_SYSDEP_NETWORK_CONNECT_TIMEOUT_MS = 4, /**< uint32_t */
    CORE_SYSDEP_NETWORK_CRED = 5,               /**< vexa_sysdep_network_cred_t, copied whole */
    CORE_SYSDEP_NETWORK_PSK = 6,                /**< core_sysdep_psk_t, both strings copied */
    CORE_SYSDEP_NETWORK_MAX = 7                 /**< first value out of range */
};

/** Peer address of UDP server handles: dotted IPv4 text and port in host order. */
typedef struct {
    char addr[16];  /**< dotted IPv4 text */
    uint16_t port;  /**< port in host order */
} core_sysdep_addr_t;

/** Pre-shared key pair; the key bytes are the characters of `psk`. */
typedef struct {
    const char *psk_id;  /**< identity */
    const char *psk;  /**< key text */
} core_sysdep_psk_t;

/** Values of vexa_sysdep_network_cred_t.option. */
typedef uint32_t vexa_sysdep_network_cred_option_t;
enum {
    VEXA_SYSDEP_NETWORK_CRED_NONE = 0,    /**< plain connection */
    VEXA_SYSDEP_NETWORK_CRED_CA_CERT = 1, /**< verify the server against a CA chain; optional client certificate */
    VEXA_SYSDEP_NETWORK_CRED_PSK = 2      /**< TLS with a pre-shared key */
};

/** Network credential. Only the pointers are copied: the PEM texts must stay
 * valid (and NUL-terminated) until the connection is established. */
typedef struct {
    vexa_sysdep_network_cred_option_t option;  /**< a VEXA_SYSDEP_NETWORK_CRED_ value */
    uint32_t max_tls_fragment;          /**< must not be 0 for TLS */
    uint32_t flags;                     /**< set by callers; the port reads only the VEXA_SYSDEP_NETWORK_CRED_FLAG_ bits */
    const char *x509_server_cert;       /**< PEM of the trusted CA certificate(s) */
    uint32_t x509_server_cert_len;      /**< without the terminating NUL */
    const char *x509_client_cert;       /**< PEM of the client certificate, or null */
    uint32_t x509_client_cert_len;  /**< without the terminating NUL */
    const char *x509_client_privkey;    /**< PEM of the client private key, or null */
    uint32_t x509_client_privkey_len;  /**< without the terminating NUL */
    uint32_t reserved;                  /**< callers leave 0 */
} vexa_sysdep_network_cred_t;

/** Bit of `flags`: offer the application protocol "h2" (ALPN) in the TLS
 * handshake. A server that selects no protocol is accepted too. */
#define VEXA_SYSDEP_NETWORK_CRED_FLAG_ALPN_H2 0x2u

/** The fifteen platform operations, in this order. All slots must be set. */
typedef struct {
    /** A block of at least size bytes (not cleared) or null; name is a module tag. */
    void *(*core_sysdep_malloc)(uint32_t size, const char *name);
    void (*core_sysdep_free)(void *ptr);  /**< Releases a block from core_sysdep_malloc; null is ignored. */
    /** Milliseconds; the SDK uses differences and prints it as a time stamp. */
    uint64_t (*core_sysdep_time)(void);
    void (*core_sysdep_sleep)(uint64_t time_ms);  /**< Sleeps time_ms milliseconds. */
    /** An unconnected network handle, or null. */
    void *(*core_sysdep_network_init)(void);
    int32_t (*core_sysdep_network_setopt)(void *handle, core_sysdep_network_option_t option, void *data);  /**< Sets one option of an unconnected handle (data points to its value); 0 or a negative status. */
    int32_t (*core_sysdep_network_establish)(void *handle);  /**< Connects (and for TLS shakes hands) within the connect time-out; 0 or a negative status. */
    /** Bytes moved (0..len; fewer when the time-out passed) or a negative status.
     * A stream the peer closed (or reset) is a status, never "0 bytes": the
     * bytes that came before the close first, the status on the next call. */
    int32_t (*core_sysdep_network_recv)(void *handle, uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                        core_sysdep_addr_t *addr);
    int32_t (*core_sysdep_network_send)(void *handle, const uint8_t *buffer, uint32_t len, uint32_t timeout_ms,
                                        core_sysdep_addr_t *addr);  /**< Bytes sent (0..len; fewer when the time-out passed) or a negative status. */
    /** Closes and releases the handle and clears the caller's pointer. */
    int32_t (*core_sysdep_network_deinit)(void **handle);
    void (*core_sysdep_rand)(uint8_t *output, uint32_t output_len);  /**< Fills output with random bytes. */
    /** A new unlocked, non-recursive mutex, or null. */
    void *(*core_sysdep_mutex_init)(void);
    void (*core_sysdep_mutex_lock)(void *mutex);  /**< Locks; blocks until the mutex is free. */
    void (*core_sysdep_mutex_unlock)(void *mutex);  /**< Unlocks a mutex held by this thread. */
    /** Destroys the mutex and clears the caller's handle. */
    void (*core_sysdep_mutex_deinit)(void **mutex);
} vexa_sysdep_portfile_t;

/** Registers the portfile (null allowed); the record must outlive every SDK handle.
 * @param portfile the table of platform operations, or null to remove it
 */
void vexa_sysdep_set_portfile(const vexa_sysdep_portfile_t *portfile);

/** The registered portfile when it is set and all fifteen slots are set, else null.
 * @return the registered table, or null
 */
const vexa_sysdep_portfile_t *vexa_sysdep_get_portfile(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_SYSDEP_H */
