// The default port's memory, clock, sleep, random and mutex operations.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "posix_port.h"

namespace {

// Each slot must hold the matching core_sysdep function; checking slot by slot catches two entries
// stored in the wrong order.
TEST(PosixPortfile, SlotsHoldTheDefaultFunctionsInOrder) {
    const vexa_sysdep_portfile_t &p = g_vexa_sysdep_portfile;
    EXPECT_EQ(p.core_sysdep_malloc, &core_sysdep_malloc);
    EXPECT_EQ(p.core_sysdep_free, &core_sysdep_free);
    EXPECT_EQ(p.core_sysdep_time, &core_sysdep_time);
    EXPECT_EQ(p.core_sysdep_sleep, &core_sysdep_sleep);
    EXPECT_EQ(p.core_sysdep_network_init, &core_sysdep_network_init);
    EXPECT_EQ(p.core_sysdep_network_setopt, &core_sysdep_network_setopt);
    EXPECT_EQ(p.core_sysdep_network_establish, &core_sysdep_network_establish);
    EXPECT_EQ(p.core_sysdep_network_recv, &core_sysdep_network_recv);
    EXPECT_EQ(p.core_sysdep_network_send, &core_sysdep_network_send);
    EXPECT_EQ(p.core_sysdep_network_deinit, &core_sysdep_network_deinit);
    EXPECT_EQ(p.core_sysdep_rand, &core_sysdep_rand);
    EXPECT_EQ(p.core_sysdep_mutex_init, &core_sysdep_mutex_init);
    EXPECT_EQ(p.core_sysdep_mutex_lock, &core_sysdep_mutex_lock);
    EXPECT_EQ(p.core_sysdep_mutex_unlock, &core_sysdep_mutex_unlock);
    EXPECT_EQ(p.core_sysdep_mutex_deinit, &core_sysdep_mutex_deinit);
}

// Brackets the port clock between two system_clock readings with 1 ms of slack on each side; a
// value above 2^32 shows the milliseconds are not cut to 32 bits.
TEST(PosixPortTime, IsWallClockMillisecondsSince1970In64Bits) {
    uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    uint64_t t = core_sysdep_time();
    uint64_t after = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    EXPECT_GT(t, 1ull << 32);
    EXPECT_GE(t + 1, before);
    EXPECT_LE(t, after + 1);
}

TEST(PosixPortSleep, BlocksAtLeastTheAskedTime) {
    // Each sleep must last at least ms and less than ms + 500, so a zero sleep must return
    // promptly.
    for (uint64_t ms : {0ull, 30ull, 1100ull}) {  // 1100 ms crosses a whole second
        auto start = std::chrono::steady_clock::now();
        core_sysdep_sleep(ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(static_cast<uint64_t>(took.count()), ms);
        EXPECT_LT(static_cast<uint64_t>(took.count()), ms + 500);
    }
}

// Fake generator for core_sysdep_rand_fill: it returns and removes the front value, so the test
// can count how many were drawn.
uint32_t next_from_list(void *ctx) {
    auto *values = static_cast<std::vector<uint32_t> *>(ctx);
    uint32_t v = values->front();
    values->erase(values->begin());
    return v;
}

// Trace for len 6: 0x11223344 fills bytes 0 to 3 most significant first, then 0x55667788 supplies
// the final two. Short tails keep low bytes too: len 3 gives 22 33 44 and len 1 gives 44.
TEST(PosixPortRand, EachValueFillsUpToFourBytesMostSignificantFirst) {
    const struct {
        uint32_t len;
        std::vector<uint8_t> expected;
        size_t values_used;
    } cases[] = {
        {6, {0x11, 0x22, 0x33, 0x44, 0x77, 0x88}, 2},  // the second chunk takes the low two bytes
        {4, {0x11, 0x22, 0x33, 0x44}, 1},
        {1, {0x44}, 1},
        {3, {0x22, 0x33, 0x44}, 1},
        {0, {}, 0},
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> values = {0x11223344, 0x55667788, 0x99AABBCC};
        // One extra byte preset to 0xEE detects writes past len.
        std::vector<uint8_t> out(c.len + 1, 0xEE);
        core_sysdep_rand_fill(out.data(), c.len, next_from_list, &values);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.len), c.expected) << c.len;
        EXPECT_EQ(out[c.len], 0xEE) << "wrote past " << c.len;
        // Three values are supplied, so three minus those left is the number drawn; len 0 must
        // draw none.
        EXPECT_EQ(3 - values.size(), c.values_used) << c.len;
    }
}

TEST(PosixPortRand, FillsFromThePlatformGenerator) {
    // rand() gives at most 31 bits, so the first byte of every 4-byte chunk
    // has its top bit clear; across 256 chunks the other bytes do not.
    std::vector<uint8_t> a(1024, 0), b(1024, 0);
    core_sysdep_rand(a.data(), static_cast<uint32_t>(a.size()));
    core_sysdep_rand(b.data(), static_cast<uint32_t>(b.size()));
    bool other_high = false;
    // Only bytes at offsets divisible by four must stay below 0x80; the rest only need to reach it
    // once.
    for (size_t i = 0; i < a.size(); i++) {
        if (i % 4 == 0) {
            ASSERT_LT(a[i], 0x80) << i;
        } else if (a[i] >= 0x80) {
            other_high = true;
        }
    }
    EXPECT_TRUE(other_high);
    // Two consecutive fills must differ, showing the generator advances between calls.
    EXPECT_NE(a, b);
    core_sysdep_rand(nullptr, 0);  // nothing to store
}

// deinit takes the pointer's address and nulls it; a second deinit on the nulled pointer and null
// arguments to every call must return without effect.
TEST(PosixPortMutex, DeinitClearsTheHandleAndNullHandlesAreIgnored) {
    void *m = core_sysdep_mutex_init();
    ASSERT_NE(m, nullptr);
    core_sysdep_mutex_lock(m);
    core_sysdep_mutex_unlock(m);
    core_sysdep_mutex_deinit(&m);
    EXPECT_EQ(m, nullptr);
    core_sysdep_mutex_deinit(&m);  // already cleared
    core_sysdep_mutex_deinit(nullptr);
    core_sysdep_mutex_lock(nullptr);
    core_sysdep_mutex_unlock(nullptr);
}

// Four threads each add 20000 under the port mutex, so any lost update would leave the total below
// 80000.
TEST(PosixPortMutex, ExcludesOtherThreads) {
    void *m = core_sysdep_mutex_init();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                core_sysdep_mutex_lock(m);
                counter++;
                core_sysdep_mutex_unlock(m);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(counter, 80000);
    core_sysdep_mutex_deinit(&m);
}

}  // namespace
