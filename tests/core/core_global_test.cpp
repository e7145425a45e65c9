// Portfile registration, the process-wide record, the log callback slot and
// the diagnostics sink.
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core_diag.h"
#include "core_global.h"
#include "core_test_portfile.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

using core_test::portfile;

// The getter returns the portfile only when every function slot is filled. If any slot is missing,
// it yields null.
TEST(CorePortfile, OnlyACompletePortfileIsHandedOut) {
    vexa_sysdep_set_portfile(nullptr);
    EXPECT_EQ(vexa_sysdep_get_portfile(), nullptr);

    vexa_sysdep_set_portfile(portfile());
    EXPECT_EQ(vexa_sysdep_get_portfile(), portfile());

    // Each slot in turn left empty.
    const size_t slots = sizeof(vexa_sysdep_portfile_t) / sizeof(void (*)(void));
    ASSERT_EQ(slots, 15u);
    for (size_t i = 0; i < slots; i++) {
        vexa_sysdep_portfile_t partial = *portfile();
        void (*empty)(void) = nullptr;
        // memcpy over the raw bytes clears slot i without naming its member. For example, i = 3
        // zeroes the bytes at offset 3 * sizeof(void (*)(void)).
        memcpy(reinterpret_cast<char *>(&partial) + i * sizeof(empty), &empty, sizeof(empty));
        vexa_sysdep_set_portfile(&partial);
        EXPECT_EQ(vexa_sysdep_get_portfile(), nullptr) << "slot " << i;
    }
    // Leaves the global portfile unset for the tests that follow.
    vexa_sysdep_set_portfile(nullptr);
}

// The test portfile's mutexes, counted.
std::atomic<int> g_mutexes_alive{0};
// Wraps the test portfile's mutex creation so the test can count how many mutexes are alive.
void *counting_mutex_init() {
    g_mutexes_alive++;
    return portfile()->core_sysdep_mutex_init();
}
void counting_mutex_deinit(void **m) {
    // Only a real mutex is counted down, so a deinit on a handle that is already cleared does not
    // push the count below zero.
    if (m != nullptr && *m != nullptr) g_mutexes_alive--;
    portfile()->core_sysdep_mutex_deinit(m);
}

// Two inits share one mutex, so the alive count is 1. The record keeps that mutex until used_count
// drops to 0. An extra deinit then leaves both the use count and the mutex count at 0.
TEST(CoreGlobal, TheMutexLivesFromTheFirstInitToTheLastDeinit) {
    vexa_sysdep_portfile_t counting = *portfile();
    counting.core_sysdep_mutex_init = counting_mutex_init;
    counting.core_sysdep_mutex_deinit = counting_mutex_deinit;
    core_global_t g{};

    ASSERT_EQ(core_global_init(&counting), STATE_SUCCESS);
    ASSERT_EQ(core_global_init(&counting), STATE_SUCCESS);
    core_global_snapshot(&g);
    EXPECT_EQ(g.used_count, 2u);
    EXPECT_EQ(g.is_inited, 1);
    EXPECT_EQ(g_mutexes_alive.load(), 1);

    ASSERT_EQ(core_global_deinit(&counting), STATE_SUCCESS);
    core_global_snapshot(&g);
    EXPECT_EQ(g.used_count, 1u);
    EXPECT_NE(g.mutex, nullptr);

    ASSERT_EQ(core_global_deinit(&counting), STATE_SUCCESS);
    core_global_snapshot(&g);
    EXPECT_EQ(g.used_count, 0u);
    EXPECT_EQ(g.is_inited, 0);
    EXPECT_EQ(g.mutex, nullptr);
    EXPECT_EQ(g_mutexes_alive.load(), 0);

    ASSERT_EQ(core_global_deinit(&counting), STATE_SUCCESS);  // one too many
    core_global_snapshot(&g);
    EXPECT_EQ(g.used_count, 0u);
    EXPECT_EQ(g_mutexes_alive.load(), 0);
}

// Ids come from one shared counter, so two calls in a row differ by 1. Four threads each drawing
// 2000 ids must get 8000 distinct values, filling exactly second+1 through second+8000.
TEST(CoreGlobal, MessageIdsAreConsecutiveAndUniqueAcrossThreads) {
    ASSERT_EQ(core_global_init(portfile()), STATE_SUCCESS);
    int32_t first = 0, second = 0;
    ASSERT_EQ(core_global_sorel_id_next(portfile(), &first), STATE_SUCCESS);
    ASSERT_EQ(core_global_sorel_id_next(portfile(), &second), STATE_SUCCESS);
    EXPECT_EQ(second, first + 1);

    std::mutex mu;
    std::set<int32_t> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            std::vector<int32_t> mine;
            for (int i = 0; i < 2000; i++) {
                int32_t id = 0;
                core_global_sorel_id_next(portfile(), &id);
                mine.push_back(id);
            }
            // Each thread collects its ids locally and merges them once under mu, because std::set
            // may not be written by two threads at once.
            std::lock_guard<std::mutex> lock(mu);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(seen.size(), 8000u);
    EXPECT_EQ(*seen.begin(), second + 1);
    EXPECT_EQ(*seen.rbegin(), second + 8000);
    EXPECT_EQ(core_global_sorel_id_next(portfile(), nullptr), STATE_USER_INPUT_NULL);
    core_global_deinit(portfile());
}

// The getter copies the stored text without a terminator. Each read therefore zeroes buf first,
// and the STREQ checks rely on that.
TEST(CoreGlobal, BackupAddressIsCopiedWithoutTerminatorAndLongTextIsRefused) {
    ASSERT_EQ(core_global_init(portfile()), STATE_SUCCESS);
    char buf[16] = {0};
    ASSERT_EQ(core_global_get_mqtt_backup_ip(portfile(), buf), STATE_SUCCESS);
    EXPECT_EQ(buf[0], '\0');  // nothing set: nothing copied

    ASSERT_EQ(core_global_set_mqtt_backup_ip(portfile(), "192.168.100.200"), STATE_SUCCESS);  // 15 characters
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(core_global_get_mqtt_backup_ip(portfile(), buf), STATE_SUCCESS);
    EXPECT_STREQ(buf, "192.168.100.200");

    // This text is one character past the 15 that fit, so it is refused and the earlier stored
    // value stays.
    EXPECT_EQ(core_global_set_mqtt_backup_ip(portfile(), "192.168.100.2001"), STATE_USER_INPUT_OUT_OF_RANGE);
    memset(buf, 0, sizeof(buf));
    core_global_get_mqtt_backup_ip(portfile(), buf);
    EXPECT_STREQ(buf, "192.168.100.200");

    ASSERT_EQ(core_global_set_mqtt_backup_ip(portfile(), "10.0.0.1"), STATE_SUCCESS);
    memset(buf, 0, sizeof(buf));
    core_global_get_mqtt_backup_ip(portfile(), buf);
    EXPECT_STREQ(buf, "10.0.0.1");  // the longer earlier value was cleared
    // Setting the empty text clears the stored address, so the process-wide record ends as it
    // began.
    ASSERT_EQ(core_global_set_mqtt_backup_ip(portfile(), ""), STATE_SUCCESS);
    core_global_deinit(portfile());
}

// One call received by diag_sink. The payload is copied into the vector because the caller's
// buffer is not kept.
struct diag_record {
    void *handle;
    uint64_t timestamp;
    int32_t code;
    std::vector<uint8_t> data;
};
std::vector<diag_record> g_diag;
// Appends every call it receives to g_diag, which the diag test then inspects.
void diag_sink(void *handle, uint64_t ts, int32_t code, const uint8_t *data, uint32_t len) {
    g_diag.push_back({handle, ts, code, std::vector<uint8_t>(data, data + len)});
}

// Before a sink is set, nothing is recorded. Once set, each record carries the owner handle given
// to core_diag_set_cb and the clock value 123456 as its time stamp. Setting a null callback stops
// delivery again.
TEST(CoreDiag, RecordsGoToTheInstalledSinkWithTheLogTimeStamp) {
    const uint8_t connect_started[] = {0x00, 0x10, 0x01, 0x00};
    core_diag(portfile(), STATE_MQTT_DIAG, connect_started, 4);  // default sink: nothing happens
    EXPECT_TRUE(g_diag.empty());

    int owner = 0;
    core_test::set_clock(123456);
    core_diag_set_cb(&owner, diag_sink);
    core_diag(portfile(), STATE_MQTT_DIAG, connect_started, 4);
    ASSERT_EQ(g_diag.size(), 1u);
    EXPECT_EQ(g_diag[0].handle, &owner);
    EXPECT_EQ(g_diag[0].timestamp, 123456u);
    EXPECT_EQ(g_diag[0].code, STATE_MQTT_DIAG);
    EXPECT_EQ(g_diag[0].data, std::vector<uint8_t>(connect_started, connect_started + 4));

    core_diag_set_cb(&owner, nullptr);
    core_diag(portfile(), STATE_DM_DIAG, connect_started, 4);
    EXPECT_EQ(g_diag.size(), 1u);
}

// Port codes form the block from -0x0001 to -0x0FFF. -0x0FFF is inside it, while -0x1000, 0 and a
// TLS library code are outside.
TEST(CoreState, PortCodesAreRecognisedByTheirBlock) {
    EXPECT_TRUE(STATE_IS_PORT_CODE(STATE_PORT_NULL_ARGUMENT));
    EXPECT_TRUE(STATE_IS_PORT_CODE(STATE_PORT_TLS_HANDSHAKE_FAILED));
    EXPECT_TRUE(STATE_IS_PORT_CODE(-0x0FFF));
    EXPECT_FALSE(STATE_IS_PORT_CODE(STATE_MQTT_CONNECT_TIMEOUT));
    EXPECT_FALSE(STATE_IS_PORT_CODE(-0x1000));
    EXPECT_FALSE(STATE_IS_PORT_CODE(-0x7200));  // a TLS library code
    EXPECT_FALSE(STATE_IS_PORT_CODE(0));
}

}  // namespace
