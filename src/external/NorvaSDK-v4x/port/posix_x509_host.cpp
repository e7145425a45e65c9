// Certificate check for hosts given as an IP address: the subject
// alternative names are walked with the library's ASN.1 reader, since its
// certificate parser does not interpret iPAddress entries.
#include <arpa/inet.h>
#include <string.h>

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>

#include "posix_network_internal.h"
#include "vexa_x509_host.h"

namespace {

// GeneralName choices of RFC 5280 (context-specific, primitive).
constexpr unsigned char kDnsName = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
constexpr unsigned char kIpAddress = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;

struct Address {
    unsigned char bytes[16];
    size_t len = 0;  // 4, 16, or 0 when the text is no address
};

Address _vexa_x509_parse_address(const char *host) {
    Address a;
    if (inet_pton(AF_INET, host, a.bytes) == 1) {
        a.len = 4;
    } else if (inet_pton(AF_INET6, host, a.bytes) == 1) {
        a.len = 16;
    }
    return a;
}

bool _vexa_x509_names_host(unsigned char tag, const unsigned char *value, size_t len, const char *host,
                           const Address &address) {
    if (tag == kIpAddress) return address.len != 0 && len == address.len && memcmp(value, address.bytes, len) == 0;
    if (tag == kDnsName) return len == strlen(host) && memcmp(value, host, len) == 0;
    return false;
}

// Walks GeneralNames ::= SEQUENCE OF GeneralName in [p, end).
bool _vexa_x509_general_names_name(unsigned char *p, const unsigned char *end, const char *host,
                                   const Address &address) {
    size_t len = 0;
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
    end = p + len;
    while (p < end) {
        unsigned char tag = *p++;
        if (mbedtls_asn1_get_len(&p, end, &len) != 0) return false;
        if (_vexa_x509_names_host(tag, p, len, host, address)) return true;
        p += len;
    }
    return false;
}

// Finds the subject alternative name extension in the certificate's
// extensions (Extensions ::= SEQUENCE OF Extension, possibly still inside
// its explicit [3] tag) and checks its names.
bool _vexa_x509_san_names(const mbedtls_x509_crt *crt, const char *host, const Address &address) {
    unsigned char *p = crt->v3_ext.p;
    if (p == nullptr || crt->v3_ext.len == 0) return false;
    const unsigned char *end = p + crt->v3_ext.len;
    size_t len = 0;
    if (*p == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 3)) {
        if (mbedtls_asn1_get_tag(&p, end, &len, *p) != 0) return false;
        end = p + len;
    }
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
    end = p + len;
    while (p < end) {
        // Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
        if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
        const unsigned char *ext_end = p + len;
        mbedtls_x509_buf oid;
        if (mbedtls_asn1_get_tag(&p, ext_end, &oid.len, MBEDTLS_ASN1_OID) != 0) return false;
        oid.p = p;
        p += oid.len;
        int critical = 0;
        int res = mbedtls_asn1_get_bool(&p, ext_end, &critical);
        if (res != 0 && res != MBEDTLS_ERR_ASN1_UNEXPECTED_TAG) return false;
        if (mbedtls_asn1_get_tag(&p, ext_end, &len, MBEDTLS_ASN1_OCTET_STRING) != 0 || p + len != ext_end) return false;
        if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) == 0) {
            return _vexa_x509_general_names_name(p, ext_end, host, address);
        }
        p = const_cast<unsigned char *>(ext_end);
    }
    return false;
}

}  // namespace

extern "C" int vexa_x509_host_is_ip(const char *host) {
    if (host == nullptr || host[0] == '\0') return 0;
    if (core_sysdep_tls_host_is_ipv4_literal(host)) return 1;
    unsigned char bytes[16];
    return inet_pton(AF_INET6, host, bytes) == 1 ? 1 : 0;
}

extern "C" uint32_t vexa_x509_check_ip_host(const mbedtls_x509_crt *crt, const char *host) {
    if (crt == nullptr || host == nullptr || !vexa_x509_host_is_ip(host)) return MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return _vexa_x509_san_names(crt, host, _vexa_x509_parse_address(host)) ? 0 : MBEDTLS_X509_BADCERT_CN_MISMATCH;
}

extern "C" int vexa_x509_verify_ip_host(void *ctx, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
    if (depth == 0 && flags != nullptr) *flags |= vexa_x509_check_ip_host(crt, static_cast<const char *>(ctx));
    return 0;
}
