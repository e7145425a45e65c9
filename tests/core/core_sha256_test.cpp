// SHA-256 against the FIPS 180-4 examples, HMAC-SHA256 against RFC 4231.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core_sha256.h"
#include "core_string.h"

namespace {

// Produces the hex text of up to 64 bytes, so out holds 128 digits plus the terminating zero. The
// expected digests are lowercase, and this call must produce lowercase to match them.
std::string hex(const uint8_t *d, size_t n) {
    char out[129] = {0};
    core_hex2str(d, static_cast<uint32_t>(n), out, 1);
    return out;
}

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

struct digest_case {
    std::string message;
    const char *digest;
};

const std::string kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMsg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The FIPS 180-4 examples: the empty message, "abc", and the 448-bit and 896-bit messages.
const digest_case kDigests[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kMsg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kMsg896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(CoreSha256, OneShotMatchesThePublishedExamples) {
    for (const auto &c : kDigests) {
        uint8_t out[32];
        core_sha256(reinterpret_cast<const uint8_t *>(c.message.data()), static_cast<uint32_t>(c.message.size()),
                    out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.message;
    }
}

// One million 'a' bytes are fed 997 at a time. 1003 full chunks make 999991 bytes and a last chunk
// adds 9, so updates end at varied offsets within the 64-byte blocks.
TEST(CoreSha256, MillionAsFedInUnevenPieces) {
    core_sha256_context_t ctx;
    // init and then starts must come before any update, and finish writes the 32-byte digest.
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    std::vector<uint8_t> chunk(997, 'a');
    size_t left = 1000000;
    while (left > 0) {
        size_t n = left < chunk.size() ? left : chunk.size();
        core_sha256_update(&ctx, chunk.data(), static_cast<uint32_t>(n));
        left -= n;
    }
    uint8_t out[32];
    core_sha256_finish(&ctx, out);
    EXPECT_EQ(hex(out, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CoreSha256, EverySplitOfAMessageGivesTheSameDigest) {
    // Splits across the 55/56/64-byte padding boundaries of the 896-bit example.
    for (size_t split = 0; split <= kMsg896.size(); split++) {
        core_sha256_context_t ctx;
        core_sha256_init(&ctx);
        core_sha256_starts(&ctx);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(kMsg896.data());
        // Each split feeds the prefix, then an empty update, then the rest. The empty call must
        // leave the state unchanged.
        core_sha256_update(&ctx, p, static_cast<uint32_t>(split));
        core_sha256_update(&ctx, p + split, 0);
        core_sha256_update(&ctx, p + split, static_cast<uint32_t>(kMsg896.size() - split));
        uint8_t out[32];
        core_sha256_finish(&ctx, out);
        // Frees each context after finish, since the loop builds a new one every time.
        core_sha256_free(&ctx);
        ASSERT_EQ(hex(out, 32), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1") << split;
    }
}

// Padding adds one 0x80 byte and an 8-byte length. 55 + 1 + 8 = 64 fits one block, 56 + 9 = 65
// spills into a second, and 64 + 9 = 73 needs a whole extra block.
TEST(CoreSha256, PaddingBoundaryLengths) {
    // 55 bytes fits the length in one block, 56 needs a second (checked with sha256sum).
    struct {
        size_t n;
        const char *digest;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> msg(c.n, 'a');
        uint8_t out[32];
        core_sha256(msg.data(), static_cast<uint32_t>(msg.size()), out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.n;
    }
}

struct hmac_case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char *mac;  // truncated cases give a shorter text
};

// Runs the RFC cases in order, and the failure message shows the case number.
TEST(CoreHmacSha256, MatchesRfc4231) {
    std::vector<uint8_t> key4;
    // Builds the key of bytes 1 through 25 used by the fourth case.
    for (uint8_t i = 1; i <= 25; i++) key4.push_back(i);
    const hmac_case cases[] = {
        {repeat(0x0b, 20), bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        // Keys longer than the block are hashed first.
        {repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int n = 1;
    for (const auto &c : cases) {
        uint8_t out[32];
        core_hmac_sha256(c.data.data(), static_cast<uint32_t>(c.data.size()), c.key.data(),
                         static_cast<uint32_t>(c.key.size()), out);
        std::string expected = c.mac;
        // Only the first expected.size() hex digits are compared, so the truncation case checks
        // just the leading 32 digits, which is 128 bits.
        EXPECT_EQ(hex(out, 32).substr(0, expected.size()), expected) << "RFC 4231 case " << n;
        n++;
    }
}

// A key of exactly one 64-byte block is the longest key used directly, whereas the 131-byte keys
// above are hashed first.
TEST(CoreHmacSha256, KeysOfExactlyOneBlockAreUsedAsIs) {
    // 64 bytes: padded, not hashed (reference from openssl dgst -hmac).
    std::string key(64, 'k');
    std::string msg = "message";
    uint8_t out[32];
    core_hmac_sha256(reinterpret_cast<const uint8_t *>(msg.data()), static_cast<uint32_t>(msg.size()),
                     reinterpret_cast<const uint8_t *>(key.data()), 64, out);
    EXPECT_EQ(hex(out, 32), "890f3a16e0ca0aaa3bf180f70fa8e3970b3fd6505e98fde157988dcc19d1685c");
}

// Each call with a null data, key or output pointer must return without writing, so out keeps its
// 0x5A fill.
TEST(CoreHmacSha256, NullArgumentsWriteNothing) {
    uint8_t out[32];
    memset(out, 0x5A, sizeof(out));
    const uint8_t k[] = {1, 2, 3};
    core_hmac_sha256(nullptr, 3, k, 3, out);
    core_hmac_sha256(k, 3, nullptr, 3, out);
    core_hmac_sha256(k, 3, k, 3, nullptr);
    for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
}

}  // namespace
