/* Pure parsers of the data-model receive path: topic levels and the JSON
 * fields of requests and replies. Bytes and lengths in, views into the same
 * bytes out; nothing is allocated and nothing past a given length is read. */
#ifndef DM_PARSE_H
#define DM_PARSE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Level n (1 = the text after the leading '/') of a topic: the text between
 * its n-th '/' and the next '/' or the end. The last character is never taken
 * as a separator. STATE_DM_TOPIC_LEVEL_MISSING when the topic has fewer
 * levels or the level is empty. */
int32_t dm_topic_level(const char *topic, uint32_t topic_len, uint32_t n, const char **level, uint32_t *level_len);

/* A decimal number of 1 to 20 digits that does not exceed max. */
int32_t dm_parse_uint(const char *text, uint32_t len, uint64_t max, uint64_t *out);

/* Property set and service calls: "id" (a decimal number, quoted or not) and
 * "params". STATE_JSON_VALUE_NOT_FOUND without "id", STATE_USER_INPUT_OUT_OF_RANGE
 * when "id" is not a number, STATE_DM_PARAMS_MISSING without "params". */
int32_t dm_parse_request(const char *payload, uint32_t len, uint64_t *msg_id, const char **params,
                         uint32_t *params_len);

typedef struct {
    uint32_t msg_id;
    uint32_t code;
    const char *data;
    uint32_t data_len;
    const char *message; /* null when absent */
    uint32_t message_len;
} dm_generic_reply_t;

/* Replies: "id" and "code" (32-bit numbers) and "data" required, "message"
 * optional. A negative status when a required field is missing or not a number. */
int32_t dm_parse_generic_reply(const char *payload, uint32_t len, dm_generic_reply_t *out);

#ifdef __cplusplus
}
#endif

#endif /* DM_PARSE_H */
