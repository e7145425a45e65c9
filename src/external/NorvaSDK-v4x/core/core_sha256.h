/* SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104). */
#ifndef CORE_SHA256_H
#define CORE_SHA256_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_SHA256_DIGEST_LENGTH 32
#define CORE_SHA256_BLOCK_LENGTH 64

typedef struct {
    uint32_t total[2];  /* bytes absorbed: low word, high word */
    uint32_t state[8];
    uint8_t buffer[64]; /* pending partial block */
    uint32_t is224;     /* always 0 */
} core_sha256_context_t;

void core_sha256_init(core_sha256_context_t *ctx);
void core_sha256_free(core_sha256_context_t *ctx);
void core_sha256_starts(core_sha256_context_t *ctx);
void core_sha256_process(core_sha256_context_t *ctx, const uint8_t data[64]);
void core_sha256_update(core_sha256_context_t *ctx, const uint8_t *input, uint32_t input_len);
void core_sha256_finish(core_sha256_context_t *ctx, uint8_t output[32]);

/* One-shot digest. */
void core_sha256(const uint8_t *input, uint32_t input_len, uint8_t output[32]);

/* HMAC-SHA256. Keys longer than the 64-byte block are hashed first. A null
 * output, or a null msg / key with a non-zero length, writes nothing. */
void core_hmac_sha256(const uint8_t *msg, uint32_t msg_len, const uint8_t *key, uint32_t key_len,
                      uint8_t output[32]);

#ifdef __cplusplus
}
#endif

#endif /* CORE_SHA256_H */
