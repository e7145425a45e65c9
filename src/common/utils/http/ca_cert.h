/** @file
 * The trusted root built into the face SDK. Used by the HTTPS downloader
 * (unless the host configured its own root, see https_set_ca_cert) and handed
 * by the host to the MQTT connection and the HTTP/2 upload. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** PEM text, zero-terminated; strlen() is 1280. */
extern const char corvid_mv_ca_cert[];

#ifdef __cplusplus
}
#endif
