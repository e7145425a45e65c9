// The request signature of the open-stream request.
#include <string.h>

#include "core_sha256.h"
#include "core_string.h"
#include "h2_conn_internal.h"
#include "vexa_state.h"

// Builds "clientId<pk>.<dn>deviceName<dn>productKey<pk>" and signs it with HMAC-SHA256 keyed by
// the device secret. The digest is written to out as hex. For example, pk "a1" and dn "d" give
// "clientIda1.ddeviceNamedproductKeya1".
int32_t _http2_generate_sign(const char *product_key, const char *device_name, const char *device_secret,
                             char out[H2_SIGN_LEN + 1]) {
    const vexa_sysdep_portfile_t *sysdep = _http2_sysdep();
    if (product_key == nullptr || device_name == nullptr || device_secret == nullptr || out == nullptr)
        return STATE_USER_INPUT_NULL;
    // Without a connection port, the global port is used instead.
    if (sysdep == nullptr) sysdep = vexa_sysdep_get_portfile();
    if (sysdep == nullptr) return STATE_USER_INPUT_NULL;
    const char *args[] = {product_key, device_name, device_name, product_key};
    char *text = nullptr;
    int32_t res = core_sprintf(sysdep, &text, "clientId%s.%sdeviceName%sproductKey%s", args, 4, H2_MODULE_NAME);
    // If formatting fails, its error is returned and out is left untouched.
    if (res < 0) return res;
    uint8_t digest[CORE_SHA256_DIGEST_LENGTH];
    core_hmac_sha256(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(strlen(text)),
                     reinterpret_cast<const uint8_t *>(device_secret), static_cast<uint32_t>(strlen(device_secret)),
                     digest);
    sysdep->core_sysdep_free(text);
    // out is cleared first so the hex text is terminated inside its H2_SIGN_LEN + 1 bytes.
    memset(out, 0, H2_SIGN_LEN + 1);
    return core_hex2str(digest, sizeof(digest), out, 0);
}
