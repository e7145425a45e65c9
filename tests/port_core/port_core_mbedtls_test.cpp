// The TLS library hooks: accounting allocator, random source, debug printer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "posix_port.h"

namespace {

// Counters are reset before and after each test so that every total starts from zero.
class MbedtlsHooks : public ::testing::Test {
 protected:
  void SetUp() override { core_sysdep_mbedtls_mem_reset(); }
  void TearDown() override { core_sysdep_mbedtls_mem_reset(); }
};

// A zero count or a zero size returns null and adds nothing to the total.
TEST_F(MbedtlsHooks, CallocOfNothingIsNull) {
    EXPECT_EQ(_core_mbedtls_calloc(0, 16), nullptr);
    EXPECT_EQ(_core_mbedtls_calloc(16, 0), nullptr);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
}

// Besides zeroing, the 8 bytes before the user pointer must hold two 32-bit words: 0x12345678 and
// the requested size, 3 * 4 = 12.
TEST_F(MbedtlsHooks, CallocClearsCountsAndRecordsItsHeader) {
    uint8_t *p = static_cast<uint8_t *>(_core_mbedtls_calloc(3, 4));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 12; i++) EXPECT_EQ(p[i], 0);
    uint32_t header[2];
    memcpy(header, p - 8, sizeof(header));
    EXPECT_EQ(header[0], 0x12345678u);
    EXPECT_EQ(header[1], 12u);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 12u);
    EXPECT_EQ(core_sysdep_mbedtls_mem_max(), 12u);

    void *q = _core_mbedtls_calloc(1, 100);
    ASSERT_NE(q, nullptr);
    // Totals add up, 12 + 100 = 112, and freeing p subtracts its recorded 12.
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 112u);
    _core_mbedtls_free(p);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 100u);
    EXPECT_EQ(core_sysdep_mbedtls_mem_max(), 112u);  // the peak stays
    _core_mbedtls_free(q);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
    // Freeing null is accepted and leaves the total unchanged.
    _core_mbedtls_free(nullptr);
}

TEST_F(MbedtlsHooks, CallocRefusesProductsThatOverflow) {
    // SIZE_MAX / 2 * 4 overflows size_t.
    EXPECT_EQ(_core_mbedtls_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(_core_mbedtls_calloc(65536, 65536), nullptr);  // 2^32 does not fit the 32-bit header
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
}

TEST_F(MbedtlsHooks, FreeOfABlockWithoutTheMagicWarnsAndLeavesItAlone) {
    // A fake block whose first word differs from the hook's value; user points just past its two
    // header words, as the hook's own pointers do.
    uint32_t block[4] = {0xDEADBEEF, 4, 0, 0};
    uint8_t *user = reinterpret_cast<uint8_t *>(block) + 8;
    void *p = _core_mbedtls_calloc(1, 4);
    ASSERT_NE(p, nullptr);
    testing::internal::CaptureStdout();
    _core_mbedtls_free(user);  // not from the hook: a real free would crash
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning - invalid mem info magic: 0xdeadbeef\r\n");
    // The rejected free leaves the total unchanged, so p's 4 bytes are still counted.
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 4u);
    _core_mbedtls_free(p);
}

// A block counted before a reset and freed after it must leave the total at 0 rather than wrapping
// below zero.
TEST_F(MbedtlsHooks, AResetWhileBlocksLiveDoesNotWrapTheTotal) {
    void *p = _core_mbedtls_calloc(1, 64);
    core_sysdep_mbedtls_mem_reset();  // a new TLS set-up
    _core_mbedtls_free(p);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
}

// Each thread holds at most 32 + 32 = 64 bytes at once, so the peak lies between 64 and 4 * 64,
// and the matching frees bring the total back to 0.
TEST_F(MbedtlsHooks, CountersStayConsistentUnderConcurrentConnections) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++) {
                void *a = _core_mbedtls_calloc(1, 32);
                void *b = _core_mbedtls_calloc(2, 16);
                _core_mbedtls_free(a);
                _core_mbedtls_free(b);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
    EXPECT_GE(core_sysdep_mbedtls_mem_max(), 64u);
    EXPECT_LE(core_sysdep_mbedtls_mem_max(), 4u * 64u);
}

// Context is null; success means a 0 return and a buffer that is no longer all zeros.
TEST_F(MbedtlsHooks, RandomSourceFillsAndReportsSuccess) {
    std::vector<unsigned char> out(64, 0);
    EXPECT_EQ(_mbedtls_random(nullptr, out.data(), out.size()), 0);
    EXPECT_NE(out, std::vector<unsigned char>(64, 0));
}

// A null context prints nothing; with stdout as the context, only the message and a newline are
// printed.
TEST_F(MbedtlsHooks, DebugPrintsOnlyWithAContext) {
    testing::internal::CaptureStdout();
    _mbedtls_debug(nullptr, 1, "f.c", 1, "hidden");
    _mbedtls_debug(stdout, 1, "f.c", 1, "shown");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
}

}  // namespace
