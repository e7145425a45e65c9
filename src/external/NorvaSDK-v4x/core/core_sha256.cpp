// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104).
#include <string.h>

#include "core_sha256.h"

namespace {

// The 64 SHA-256 round constants, indexed by round number in core_sha256_process.
const uint32_t K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

// n must lie in 1..31, because n = 0 would shift by 32. Every call here passes a constant in that
// range.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes big-endian: 01 02 03 04 gives 0x01020304.
inline uint32_t load_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The inverse of load_be32: 0x01020304 is written as 01 02 03 04.
inline void store_be32(uint32_t v, uint8_t *p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

extern "C" {

void core_sha256_init(core_sha256_context_t *ctx) {
    // Zeroing alone does not make the context usable; core_sha256_starts must follow before any
    // update.
    if (ctx != nullptr) memset(ctx, 0, sizeof(*ctx));
}

void core_sha256_free(core_sha256_context_t *ctx) {
    // Clears the whole context so no hash state stays behind in the caller's memory.
    if (ctx != nullptr) memset(ctx, 0, sizeof(*ctx));
}

void core_sha256_starts(core_sha256_context_t *ctx) {
    if (ctx == nullptr) return;
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->is224 = 0;
    static const uint32_t kInit[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    // Loads the SHA-256 initial hash values. Together with the zeroed totals, this resets a
    // context for reuse.
    memcpy(ctx->state, kInit, sizeof(kInit));
}

// Compresses one full 64-byte block into state only; total and buffer are untouched. ctx must be
// non-null, as it is never checked here.
void core_sha256_process(core_sha256_context_t *ctx, const uint8_t data[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
    // Expands the 16 input words into the 64-word schedule, each word built from four earlier
    // ones.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    // One round per schedule word and constant, rotating the eight working variables down by one
    // each round.
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adds the round results into the chaining state modulo 2^32, so the next block continues from
    // here.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void core_sha256_update(core_sha256_context_t *ctx, const uint8_t *input, uint32_t input_len) {
    if (ctx == nullptr || input == nullptr || input_len == 0) return;
    // fill is the number of bytes already waiting in buffer, the running total modulo 64. After 70
    // bytes in total, fill is 6.
    uint32_t fill = ctx->total[0] & 0x3F;
    ctx->total[0] += input_len;
    // The low word wrapped, so the carry goes into the high word, giving a 64-bit byte count.
    if (ctx->total[0] < input_len) ctx->total[1]++;
    uint32_t room = 64 - fill;
    // Completes a partly filled buffer first. With fill 6 and 100 new bytes, room is 58. Those 58
    // bytes finish the block, and the remaining 42 fall through to the copy at the end.
    if (fill != 0 && input_len >= room) {
        memcpy(ctx->buffer + fill, input, room);
        core_sha256_process(ctx, ctx->buffer);
        input += room;
        input_len -= room;
        fill = 0;
    }
    // Whole blocks are compressed straight from the input without passing through buffer.
    while (input_len >= 64) {
        core_sha256_process(ctx, input);
        input += 64;
        input_len -= 64;
    }
    // The tail lands after the pending bytes. Fill is still the old count only when the input was
    // too short to complete a block; otherwise it is 0.
    if (input_len > 0) memcpy(ctx->buffer + fill, input, input_len);
}

void core_sha256_finish(core_sha256_context_t *ctx, uint8_t output[32]) {
    if (ctx == nullptr || output == nullptr) return;
    uint32_t used = ctx->total[0] & 0x3F;
    // Message length in bits, big-endian, in the last 8 bytes.
    uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    uint32_t low = ctx->total[0] << 3;
    // The 0x80 marker always fits, because used is at most 63 before it.
    ctx->buffer[used++] = 0x80;
    // Only 56 bytes may precede the 8-byte length. With used 60, the marker makes 61, so this
    // block is zero-filled and compressed, and the length goes into a fresh block. With used 55,
    // the marker makes 56 and everything fits in one block.
    if (used > 56) {
        memset(ctx->buffer + used, 0, 64 - used);
        core_sha256_process(ctx, ctx->buffer);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    store_be32(high, ctx->buffer + 56);
    store_be32(low, ctx->buffer + 60);
    core_sha256_process(ctx, ctx->buffer);
    // The digest is the eight state words big-endian. The context is not reset, so reuse needs
    // core_sha256_starts.
    for (int i = 0; i < 8; i++) store_be32(ctx->state[i], output + 4 * i);
}

void core_sha256(const uint8_t *input, uint32_t input_len, uint8_t output[32]) {
    // A null input with length 0 hashes the empty message, since update returns early on a zero
    // length.
    if (output == nullptr || (input == nullptr && input_len > 0)) return;
    core_sha256_context_t ctx;
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    core_sha256_update(&ctx, input, input_len);
    core_sha256_finish(&ctx, output);
    core_sha256_free(&ctx);
}

void core_hmac_sha256(const uint8_t *msg, uint32_t msg_len, const uint8_t *key, uint32_t key_len,
                      uint8_t output[32]) {
    if (output == nullptr || (msg == nullptr && msg_len > 0) || (key == nullptr && key_len > 0)) return;
    // A key longer than the block is replaced by its digest (RFC 2104), so long
    // device secrets still sign correctly.
    uint8_t k[CORE_SHA256_BLOCK_LENGTH] = {0};
    // A key of exactly 64 bytes is copied as is. Only longer keys are hashed down to 32 bytes,
    // with the rest of k left zero.
    if (key_len > CORE_SHA256_BLOCK_LENGTH) {
        core_sha256(key, key_len, k);
    } else if (key_len > 0) {
        memcpy(k, key, key_len);
    }
    uint8_t pad[CORE_SHA256_BLOCK_LENGTH];
    uint8_t inner[CORE_SHA256_DIGEST_LENGTH];
    core_sha256_context_t ctx;

    // Inner pad: the 64-byte key XOR 0x36, hashed ahead of the message.
    for (int i = 0; i < CORE_SHA256_BLOCK_LENGTH; i++) pad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    core_sha256_update(&ctx, pad, sizeof(pad));
    core_sha256_update(&ctx, msg, msg_len);
    core_sha256_finish(&ctx, inner);

    // Outer pad: key XOR 0x5C. Calling core_sha256_starts is enough to reuse ctx, because it
    // resets the state and both totals.
    for (int i = 0; i < CORE_SHA256_BLOCK_LENGTH; i++) pad[i] = static_cast<uint8_t>(k[i] ^ 0x5C);
    core_sha256_starts(&ctx);
    core_sha256_update(&ctx, pad, sizeof(pad));
    core_sha256_update(&ctx, inner, sizeof(inner));
    core_sha256_finish(&ctx, output);
    core_sha256_free(&ctx);
    // Overwrites the key and pad copies on the stack once the MAC is produced.
    memset(k, 0, sizeof(k));
    memset(pad, 0, sizeof(pad));
}

}  // extern "C"
