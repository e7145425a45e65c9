// Device sign-in credentials: user name, client id, HMAC-SHA256 password, TLS
// pre-shared key and the HTTP authentication body.
#include <string.h>

#include "core_auth.h"
#include "core_guard.h"
#include "core_sha256.h"
#include "core_string.h"

namespace {

using text = core::block<char>;

// Upper-case hex of HMAC-SHA256(secret, msg) into a zeroed 65-byte buffer.
void sign_hex(const char *msg, const char *secret, char out[CORE_AUTH_SIGN_HEX_LEN + 1]) {
    // A SHA-256 digest is 32 bytes, so its hex text is 64 characters plus the terminator.
    uint8_t digest[CORE_SHA256_DIGEST_LENGTH] = {0};
    core_hmac_sha256(reinterpret_cast<const uint8_t *>(msg), static_cast<uint32_t>(strlen(msg)),
                     reinterpret_cast<const uint8_t *>(secret), static_cast<uint32_t>(strlen(secret)), digest);
    // Zeroing first guarantees the terminator after the 64 hex characters.
    memset(out, 0, CORE_AUTH_SIGN_HEX_LEN + 1);
    core_hex2str(digest, sizeof(digest), out, 0);
}

// Expands a template into a block owned by the holder.
int32_t expand(const vexa_sysdep_portfile_t *sysdep, text &out, const char *fmt, const char *const *args,
               uint8_t count, const char *module_name) {
    // out is assigned only on success, so a failing expansion leaves the caller's holder as it
    // was.
    char *s = nullptr;
    int32_t res = core_sprintf(sysdep, &s, fmt, args, count, module_name);
    if (res == STATE_SUCCESS) out = text(sysdep, s);
    return res;
}

int32_t check_identity(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                       const char *device_name) {
    // Checks run in this order, so with both the port file and product_key missing the result is
    // STATE_USER_INPUT_NULL.
    if (sysdep == nullptr || dest == nullptr) return STATE_USER_INPUT_NULL;
    if (product_key == nullptr) return STATE_USER_INPUT_PRODUCT_KEY_MISSING;
    if (device_name == nullptr) return STATE_USER_INPUT_DEVICE_NAME_MISSING;
    return STATE_SUCCESS;
}

}  // namespace

extern "C" {

int32_t core_auth_mqtt_username(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *module_name) {
    int32_t res = check_identity(sysdep, dest, product_key, device_name);
    if (res != STATE_SUCCESS) return res;
    // Device name first: device "d1" and product "p1" give "d1&p1".
    const char *args[] = {device_name, product_key};
    return core_sprintf(sysdep, dest, "%s&%s", args, 2, module_name);
}

int32_t core_auth_mqtt_password(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *device_secret, uint8_t short_clientid,
                                const char *module_name) {
    int32_t res = check_identity(sysdep, dest, product_key, device_name);
    if (res != STATE_SUCCESS) return res;
    if (device_secret == nullptr) return STATE_USER_INPUT_DEVICE_SECRET_MISSING;
    text plain;
    // Only a value of exactly 1 selects the short form; any other value takes the long one.
    if (short_clientid == 1) {
        const char *args[] = {device_name, product_key, CORE_AUTH_TIMESTAMP};
        res = expand(sysdep, plain, "clientIddeviceName%sproductKey%stimestamp%s", args, 3, module_name);
    } else {
        const char *args[] = {product_key, device_name, device_name, product_key, CORE_AUTH_TIMESTAMP};
        // Example: product "p1", device "d1" sign "clientIdp1.d1deviceNamed1productKeyp1timestamp"
        // followed by CORE_AUTH_TIMESTAMP.
        res = expand(sysdep, plain, "clientId%s.%sdeviceName%sproductKey%stimestamp%s", args, 5, module_name);
    }
    if (res != STATE_SUCCESS) return res;
    char sign[CORE_AUTH_SIGN_HEX_LEN + 1];
    sign_hex(plain.get(), device_secret, sign);
    // dest receives a heap copy of the signature; plain is released by its holder on return.
    return core_strdup(sysdep, dest, sign, module_name);
}

int32_t core_auth_mqtt_clientid(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *secure_mode, const char *extend_clientid,
                                uint8_t short_clientid, const char *module_name) {
    if (sysdep == nullptr || dest == nullptr) return STATE_USER_INPUT_NULL;
    // The short client id uses neither product_key nor device_name, so they are checked only on
    // the long path.
    if (short_clientid == 1) {
        const char *args[] = {CORE_AUTH_TIMESTAMP, CORE_AUTH_SDK_VERSION, secure_mode, extend_clientid};
        return core_sprintf(sysdep, dest,
                            "|timestamp=%s,_ss=1,_v=%s,securemode=%s,signmethod=hmacsha256,ext=3,%s|", args, 4,
                            module_name);
    }
    int32_t res = check_identity(sysdep, dest, product_key, device_name);
    if (res != STATE_SUCCESS) return res;
    const char *args[] = {product_key, device_name, CORE_AUTH_TIMESTAMP, CORE_AUTH_SDK_VERSION, secure_mode,
                          extend_clientid};
    // Same attributes as the short form, prefixed with "<product_key>.<device_name>".
    return core_sprintf(sysdep, dest,
                        "%s.%s|timestamp=%s,_ss=1,_v=%s,securemode=%s,signmethod=hmacsha256,ext=3,%s|", args, 6,
                        module_name);
}

int32_t core_auth_tls_psk(const vexa_sysdep_portfile_t *sysdep, char **psk_id, char psk[65],
                          const char *product_key, const char *device_name, const char *device_secret,
                          const char *module_name) {
    // psk is checked before the identity checks; psk_id is checked as their dest.
    if (psk == nullptr) return STATE_USER_INPUT_NULL;
    int32_t res = check_identity(sysdep, psk_id, product_key, device_name);
    if (res != STATE_SUCCESS) return res;
    if (device_secret == nullptr) return STATE_USER_INPUT_DEVICE_SECRET_MISSING;
    text identity;
    const char *id_args[] = {"devicename", "hmacsha256", product_key, device_name, CORE_AUTH_TIMESTAMP};
    // Example: product "p1", device "d1" give "devicename|hmacsha256|p1&d1|" followed by the
    // timestamp.
    res = expand(sysdep, identity, "%s|%s|%s&%s|%s", id_args, 5, module_name);
    if (res != STATE_SUCCESS) return res;
    text plain;
    const char *sign_args[] = {product_key, device_name, CORE_AUTH_TIMESTAMP};
    res = expand(sysdep, plain, "id%s&%stimestamp%s", sign_args, 3, module_name);
    if (res != STATE_SUCCESS) return res;  // the identity holder frees it
    // Writes 64 hex characters and the terminator, filling the 65-byte psk.
    sign_hex(plain.get(), device_secret, psk);
    *psk_id = identity.release();
    return STATE_SUCCESS;
}

int32_t core_auth_http_body(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                            const char *device_name, const char *device_secret, const char *module_name) {
    int32_t res = check_identity(sysdep, dest, product_key, device_name);
    if (res != STATE_SUCCESS) return res;
    if (device_secret == nullptr) return STATE_USER_INPUT_DEVICE_SECRET_MISSING;
    text plain;
    // This signed text has no timestamp, unlike the MQTT password's.
    const char *sign_args[] = {product_key, device_name, device_name, product_key};
    res = expand(sysdep, plain, "clientId%s.%sdeviceName%sproductKey%s", sign_args, 4, module_name);
    if (res != STATE_SUCCESS) return res;
    char sign[CORE_AUTH_SIGN_HEX_LEN + 1];
    sign_hex(plain.get(), device_secret, sign);
    const char *body_args[] = {product_key, device_name, device_name, product_key, sign};
    // The signature and identity go into a JSON object; the values are inserted exactly as given.
    return core_sprintf(sysdep, dest,
                        "{\"clientId\":\"%s.%s\",\"signmethod\":\"hmacsha256\",\"deviceName\":\"%s\","
                        "\"productKey\":\"%s\",\"sign\":\"%s\"}",
                        body_args, 5, module_name);
}

}  // extern "C"
