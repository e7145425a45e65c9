/** @file
 * Status codes of every device SDK module and the state log callback.
 *
 * Every device SDK operation returns a signed 32-bit status: 0 for success,
 * a negative code for failure. The same values are the codes of SDK log
 * lines; the names marked "log code" are used only there (or as the code of
 * diagnostic records). Each module owns one block of values. */
#ifndef VEXA_STATE_H
#define VEXA_STATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** General: argument errors (0x01xx) */
/** @{ */
#define STATE_SUCCESS                                   (0x0000)
#define STATE_USER_INPUT_NULL                           (-0x0101)
#define STATE_USER_INPUT_OUT_OF_RANGE                   (-0x0102)
#define STATE_USER_INPUT_PRODUCT_KEY_MISSING            (-0x0104)
#define STATE_USER_INPUT_DEVICE_NAME_MISSING            (-0x0105)
#define STATE_USER_INPUT_DEVICE_SECRET_MISSING          (-0x0106)
#define STATE_USER_INPUT_HOST_MISSING                   (-0x0108)
#define STATE_HANDLE_RELEASING                          (-0x0109)
#define STATE_JSON_VALUE_NOT_FOUND                      (-0x010A)
/** @} */

/** System and network layer (0x02xx) */
/** @{ */
#define STATE_SYS_NO_MEMORY                             (-0x0201)
#define STATE_SYS_NETWORK_SETOPT_FAILED                 (-0x0202)
#define STATE_SYS_NETWORK_ESTABLISH_FAILED              (-0x0203)
#define STATE_SYS_NETWORK_NOT_CONNECTED                 (-0x0204)
#define STATE_SYS_NETWORK_RECV_TIMEOUT                  (-0x0205)
#define STATE_SYS_NETWORK_SEND_TIMEOUT                  (-0x0206)
#define STATE_SYS_NETWORK_CRED_FAILED                   (-0x0208)
#define STATE_SYS_NETWORK_SEND_FAILED                   (-0x0209)
#define STATE_SYS_NETWORK_RECV_FAILED                   (-0x020A)
/** @} */

/** MQTT client (0x03xx) */
/** @{ */
#define STATE_MQTT_DIAG                                 (-0x0300) /**< diagnostic code */
#define STATE_MQTT_CONNACK_MALFORMED                    (-0x0301)
#define STATE_MQTT_CONNACK_PROTOCOL_VERSION             (-0x0302)
#define STATE_MQTT_CONNACK_SERVER_UNAVAILABLE           (-0x0303)
#define STATE_MQTT_CONNACK_BAD_USERNAME_OR_PASSWORD     (-0x0304)
#define STATE_MQTT_CONNACK_NOT_AUTHORIZED               (-0x0305)
#define STATE_MQTT_CONNACK_REFUSED                      (-0x0306)
#define STATE_MQTT_PUB_PACKET_ID_IN_USE                 (-0x0307)
#define STATE_MQTT_TOPIC_INVALID                        (-0x0308)
#define STATE_MQTT_LOG_TOPIC                            (-0x0309) /**< log code */
#define STATE_MQTT_LOG_HEXDUMP                          (-0x030A) /**< log code */
#define STATE_MQTT_CONNECT_ACCEPTED                     (-0x030B) /**< internal */
#define STATE_MQTT_REMAIN_LEN_INVALID                   (-0x030C)
#define STATE_MQTT_PACKET_BODY_TIMEOUT                  (-0x030D)
#define STATE_MQTT_PACKET_TYPE_UNEXPECTED               (-0x030E)
#define STATE_MQTT_SUBACK_FAILURE                       (-0x030F)
#define STATE_MQTT_SUBACK_INVALID                       (-0x0310)
#define STATE_MQTT_DEINIT_TIMEOUT                       (-0x0312)
#define STATE_MQTT_LOG_CONNECT                          (-0x0313) /**< log code */
#define STATE_MQTT_LOG_RECONNECTING                     (-0x0314) /**< log code */
#define STATE_MQTT_CONNECT_TIMEOUT                      (-0x0315) /**< also the port's connect time-out */
#define STATE_MQTT_LOG_DISCONNECT                       (-0x0316) /**< log code */
#define STATE_MQTT_LOG_USERNAME                         (-0x0317) /**< log code */
#define STATE_MQTT_LOG_PASSWORD                         (-0x0318) /**< log code */
#define STATE_MQTT_LOG_PSK                              (-0x031A) /**< log code */
#define STATE_MQTT_TOPIC_TOO_LONG                       (-0x031B)
#define STATE_MQTT_PAYLOAD_TOO_LONG                     (-0x031C)
#define STATE_MQTT_LOG_BACKUP_IP                        (-0x031D) /**< log code */
#define STATE_MQTT_PINGRESP_INVALID                     (-0x031E)
#define STATE_MQTT_PUBLISH_INVALID                      (-0x031F)
#define STATE_MQTT_PUBACK_INVALID                       (-0x0320)
#define STATE_MQTT_PROPERTY_UNKNOWN                     (-0x0321)
#define STATE_MQTT_NOT_VERSION_5                        (-0x0322)
#define STATE_MQTT_USER_PROPERTY_EMPTY                  (-0x0324)
#define STATE_MQTT_USER_PROPERTY_TOO_LONG               (-0x0325)
#define STATE_MQTT_PACKET_TOO_LARGE                     (-0x0326)
#define STATE_MQTT_FLOW_QUOTA_EXHAUSTED                 (-0x0327)
#define STATE_MQTT_SUB_ID_TOO_LARGE                     (-0x0328)
#define STATE_MQTT_PROPERTY_OVERRUN                     (-0x0329)
#define STATE_MQTT_QOS_UNSUPPORTED                      (-0x032A) /**< above the server's Maximum QoS */
#define STATE_MQTT_PUBACK_FAILURE                       (-0x032B) /**< PUBACK reason code 0x80 or above */
/** @} */

/** HTTP device client (0x04xx) */
/** @{ */
#define STATE_HTTP_STATUS_LINE_INVALID                  (-0x0401)
#define STATE_HTTP_BODY_COMPLETE                        (-0x0402)
#define STATE_HTTP_DEINIT_TIMEOUT                       (-0x0403)
#define STATE_HTTP_AUTH_CODE_NOT_200                    (-0x0404)
#define STATE_HTTP_AUTH_TIMEOUT                         (-0x0405)
#define STATE_HTTP_AUTH_TOKEN_MISSING                   (-0x0406)
#define STATE_HTTP_NOT_AUTHED                           (-0x0407)
#define STATE_HTTP_RECV_TIMEOUT                         (-0x0408)
#define STATE_HTTP_HEADER_TOO_LONG                      (-0x0409)
#define STATE_HTTP_HEADER_TIMEOUT                       (-0x040A)
#define STATE_HTTP_LOG_SEND_HEADER                      (-0x040B) /**< log code */
#define STATE_HTTP_LOG_SEND_BODY                        (-0x040C) /**< log code */
#define STATE_HTTP_LOG_RECV_HEADER                      (-0x040D) /**< log code */
#define STATE_HTTP_LOG_RECV_BODY                        (-0x040E) /**< log code */
#define STATE_HTTP_LOG_NETWORK_ERROR                    (-0x040F) /**< log code */
#define STATE_HTTP_LOG_AUTH_BODY                        (-0x0410) /**< log code */
#define STATE_HTTP_AUTH_BODY_INCOMPLETE                 (-0x0411)
#define STATE_HTTP_BODY_NONE                            (-0x0412)
/** The answer's head is malformed or frames its body ambiguously (two
 * different Content-Length values, Content-Length with Transfer-Encoding);
 * the connection is closed. */
#define STATE_HTTP_RESPONSE_INVALID                     (-0x0413)
/** @} */

/** Data model (0x0Axx) */
/** @{ */
#define STATE_DM_DIAG                                   (-0x0A00) /**< diagnostic code */
#define STATE_DM_EVENT_ID_MISSING                       (-0x0A01)
#define STATE_DM_SERVICE_ID_MISSING                     (-0x0A02)
#define STATE_DM_RRPC_ID_MISSING                        (-0x0A03)
#define STATE_DM_PARAMS_MISSING                         (-0x0A04)
#define STATE_DM_DATA_MISSING                           (-0x0A05)
#define STATE_DM_TOPIC_LEVEL_MISSING                    (-0x0A06)
#define STATE_DM_MQTT_HANDLE_MISSING                    (-0x0A07)
#define STATE_DM_LOG_RECV                               (-0x0A08) /**< log code */
#define STATE_DM_LOG_PARSE_FAILED                       (-0x0A09) /**< log code */
/** @} */

/** Platform port (0x0Fxx); the port's connect time-out is STATE_MQTT_CONNECT_TIMEOUT. */
/** @{ */
#define STATE_PORT_NULL_ARGUMENT                        (-0x0F01)
#define STATE_PORT_ARGUMENT_OUT_OF_RANGE                (-0x0F02)
#define STATE_PORT_NO_MEMORY                            (-0x0F03)
#define STATE_PORT_HOST_MISSING                         (-0x0F04)
#define STATE_PORT_SOCKET_TYPE_UNSUPPORTED              (-0x0F06)
#define STATE_PORT_DATAGRAM_CRED_MISSING                (-0x0F07)
#define STATE_PORT_SOCKET_TYPE_INVALID                  (-0x0F0A)
#define STATE_PORT_DNS_FAILED                           (-0x0F0B)
#define STATE_PORT_SOCKET_CREATE_FAILED                 (-0x0F0C)
#define STATE_PORT_SOCKET_OPTION_FAILED                 (-0x0F0D)
#define STATE_PORT_SOCKET_BIND_FAILED                   (-0x0F0E)
#define STATE_PORT_CONNECT_FAILED                       (-0x0F10)
#define STATE_PORT_SELECT_FAILED                        (-0x0F11)
#define STATE_PORT_SEND_FAILED                          (-0x0F12)
#define STATE_PORT_RECV_FAILED                          (-0x0F13)
#define STATE_PORT_SEND_PEER_CLOSED                     (-0x0F14)
#define STATE_PORT_RECV_PEER_CLOSED                     (-0x0F15)
#define STATE_PORT_TLS_CRED_OPTION_UNSUPPORTED          (-0x0F16)
#define STATE_PORT_TLS_MAX_FRAGMENT_INVALID             (-0x0F17)
#define STATE_PORT_TLS_SERVER_CERT_INVALID              (-0x0F18)
#define STATE_PORT_TLS_CLIENT_CERT_INVALID              (-0x0F19)
#define STATE_PORT_TLS_CLIENT_KEY_INVALID               (-0x0F1A)
#define STATE_PORT_TLS_BAD_RECORD                       (-0x0F1D)
#define STATE_PORT_TLS_RECV_FAILED                      (-0x0F1E)
#define STATE_PORT_TLS_SEND_FAILED                      (-0x0F1F)
#define STATE_PORT_TLS_RECV_PEER_CLOSED                 (-0x0F20)
#define STATE_PORT_TLS_SEND_PEER_CLOSED                 (-0x0F21)
#define STATE_PORT_TLS_PSK_CONFIG_FAILED                (-0x0F22)
#define STATE_PORT_TLS_HANDSHAKE_FAILED                 (-0x0F23)
/** @} */
/** Bounds of the port block: network results in this range are passed through. */
/** @{ */
#define STATE_PORT_BLOCK_FIRST                          (-0x0F01)
#define STATE_PORT_BLOCK_LAST                           (-0x0FFF)
/** @} */

/** HTTP/2 channel (0x1Exx) */
/** @{ */
#define STATE_HTTP2_AUTH_INFO_MISSING                   (-0x1E01)
#define STATE_HTTP2_CRED_MISSING                        (-0x1E02)
#define STATE_HTTP2_CRED_MODE_INVALID                   (-0x1E03)
#define STATE_HTTP2_RESPONSE_TIMEOUT                    (-0x1E05)
#define STATE_HTTP2_STATUS_NOT_200                      (-0x1E06)
#define STATE_HTTP2_UPLOAD_ID_MISSING                   (-0x1E07)
#define STATE_HTTP2_RECV_FAILED                         (-0x1E09)
#define STATE_HTTP2_DISCONNECTED                        (-0x1E0A)
#define STATE_HTTP2_PATH_TOO_LONG                       (-0x1E0B)
/** @} */
/** The HTTP/2 channel's own names for the same values. */
/** @{ */
#define STATE_HTTP2_DEVICE_INFO_MISSING                 STATE_HTTP2_AUTH_INFO_MISSING
#define STATE_HTTP2_CRED_UNSUPPORTED                    STATE_HTTP2_CRED_MODE_INVALID
#define STATE_HTTP2_RESPONSE_NOT_OK                     STATE_HTTP2_STATUS_NOT_200
#define STATE_HTTP2_UPLOAD_FIELD_MISSING                STATE_HTTP2_UPLOAD_ID_MISSING
#define STATE_HTTP2_HEADER_TOO_LONG                     STATE_HTTP2_PATH_TOO_LONG
/** @} */

/** True when a status lies in the platform port's block. */
#define STATE_IS_PORT_CODE(code) ((code) <= STATE_PORT_BLOCK_FIRST && (code) >= STATE_PORT_BLOCK_LAST)

/** The state log callback: receives every SDK log line with its status code.
 * It may be called from several SDK threads at once; its result is ignored. */
typedef int32_t (*vexa_state_logcb_t)(int32_t code, const char *message);

/** Installs the state log callback; null switches SDK logging off. Returns 0.
 * @param handler the callback, or null
 * @return 0
 */
int32_t vexa_state_set_logcb(vexa_state_logcb_t handler);

/** The state log callback installed now, so that a library built on the SDK
 * installs its own only when the integrator has none.
 * @return the callback, or null when none is installed
 */
vexa_state_logcb_t vexa_state_get_logcb(void);

/** Version of the device SDK library, e.g. "4.0.1" (a static text).
 * @return the version text, never null
 */
const char *vexa_sdk_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_STATE_H */
