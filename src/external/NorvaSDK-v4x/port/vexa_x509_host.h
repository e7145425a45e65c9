/** @file
 * Checking a server certificate against a host given as an IP address.
 *
 * The TLS library checks a host name only against the certificate's dNSName
 * entries (and its common name), so a host that is an address is checked
 * here instead, against the iPAddress entries of the certificate's subject
 * alternative names; a dNSName that spells the address exactly is accepted
 * too. The network port uses it for every TLS connection to an address, and
 * other TLS clients on the same library can install the same check. */
#ifndef VEXA_X509_HOST_H
#define VEXA_X509_HOST_H

#include <stdint.h>

#include <mbedtls/x509_crt.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Whether host is an IP address literal: at most 15 characters of decimal
 * digits and dots (IPv4), or an IPv6 address. Such a host is not sent as a
 * server name and is checked with vexa_x509_check_ip_host instead of the
 * library's name check.
 * @return 1 for an address literal, 0 otherwise (also for null).
 * @param host the host text, or null
 */
int vexa_x509_host_is_ip(const char *host);

/**
 * Checks that a certificate names the address host: an iPAddress entry of
 * its subject alternative names holds the same address (4 or 16 bytes), or a
 * dNSName entry equals the host text. The common name is not consulted.
 * @return 0 when the certificate names the host; MBEDTLS_X509_BADCERT_CN_MISMATCH
 *         when it does not, when host is no address or the certificate has no
 *         readable subject alternative names.
 * @param crt the server's certificate
 * @param host the address the client connected to
 */
uint32_t vexa_x509_check_ip_host(const mbedtls_x509_crt *crt, const char *host);

/**
 * Certificate verification callback for mbedtls_ssl_set_verify or
 * mbedtls_ssl_conf_verify; ctx is the host text (NUL-terminated, alive
 * until the handshake ends). For the server's own certificate (depth 0) it
 * adds the result of vexa_x509_check_ip_host to *flags, so that the
 * handshake (or the verification result) fails for a certificate that does
 * not name the address. Certificates of the chain above are left alone.
 * @return 0 (the flags carry the verdict).
 * @param ctx the host text
 * @param crt the certificate being verified
 * @param depth its place in the chain (0 = the server's own)
 * @param flags the verification flags, added to
 */
int vexa_x509_verify_ip_host(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_X509_HOST_H */
