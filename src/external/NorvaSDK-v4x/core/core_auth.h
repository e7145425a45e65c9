/* Device sign-in credentials derived from product key, device name and
 * device secret: MQTT user name, client id and password, the TLS pre-shared
 * key pair and the HTTP authentication body. Results are portfile strings
 * allocated with the given module tag; the caller frees them. */
#ifndef CORE_AUTH_H
#define CORE_AUTH_H

#include <stdint.h>

#include "vexa_state.h"
#include "vexa_sysdep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed signing time stamp of every credential. */
#define CORE_AUTH_TIMESTAMP "2524608000000"
#define CORE_AUTH_SDK_VERSION "dur-u-4.0.0"
#define CORE_AUTH_SIGN_HEX_LEN 64

/* "<device name>&<product key>" */
int32_t core_auth_mqtt_username(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *module_name);

/* 64 upper-case hex characters of HMAC-SHA256(device secret, sign text). */
int32_t core_auth_mqtt_password(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *device_secret, uint8_t short_clientid,
                                const char *module_name);

/* "<pk>.<dn>|timestamp=...,_ss=1,_v=...,securemode=<mode>,signmethod=hmacsha256,ext=3,<extend>|"
 * (without "<pk>.<dn>" when short_clientid is 1). */
int32_t core_auth_mqtt_clientid(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                                const char *device_name, const char *secure_mode, const char *extend_clientid,
                                uint8_t short_clientid, const char *module_name);

/* Identity into *psk_id (caller frees), the 64 hex characters of the key
 * into psk (a zeroed buffer of 65 bytes). */
int32_t core_auth_tls_psk(const vexa_sysdep_portfile_t *sysdep, char **psk_id, char psk[65],
                          const char *product_key, const char *device_name, const char *device_secret,
                          const char *module_name);

/* JSON body of the HTTP device authentication request. */
int32_t core_auth_http_body(const vexa_sysdep_portfile_t *sysdep, char **dest, const char *product_key,
                            const char *device_name, const char *device_secret, const char *module_name);

#ifdef __cplusplus
}
#endif

#endif /* CORE_AUTH_H */
