// Milliseconds since 1970 to calendar dates.
#include <gtest/gtest.h>

#include <time.h>

#include <random>

#include "core_string.h"

namespace {

// One conversion case: milliseconds since 1970, a zone offset in whole hours that is applied
// before conversion, and the calendar fields expected back.
struct date_case {
    uint64_t ms;
    int8_t zone;
    core_date_t expected;
};

// Each instant is checked field by field, and the streamed ms value names the failing case.
// 951782400000 falls on 29 February 2000, which is a leap day because 2000 divides by 400. The
// pair around 4107542400000 checks that the day after 28 February 2100 is 1 March.
TEST(CoreUtc2date, ConvertsKnownInstants) {
    const date_case cases[] = {
        {0, 8, {1970, 1, 1, 8, 0, 0, 0}},
        {951782400000ull, 0, {2000, 2, 29, 0, 0, 0, 0}},
        {1607412345678ull, 8, {2020, 12, 8, 15, 25, 45, 678}},
        {1607412345678ull, -8, {2020, 12, 7, 23, 25, 45, 678}},
        {4107542399999ull, 0, {2100, 2, 28, 23, 59, 59, 999}},  // 2100 is not a leap year
        {4107542400000ull, 0, {2100, 3, 1, 0, 0, 0, 0}},
        {946684799999ull, 8, {2000, 1, 1, 7, 59, 59, 999}},
    };
    for (const auto &c : cases) {
        core_date_t d{};
        ASSERT_EQ(core_utc2date(c.ms, c.zone, &d), STATE_SUCCESS);
        EXPECT_EQ(d.year, c.expected.year) << c.ms;
        EXPECT_EQ(d.mon, c.expected.mon) << c.ms;
        EXPECT_EQ(d.day, c.expected.day) << c.ms;
        EXPECT_EQ(d.hour, c.expected.hour) << c.ms;
        EXPECT_EQ(d.min, c.expected.min) << c.ms;
        EXPECT_EQ(d.sec, c.expected.sec) << c.ms;
        EXPECT_EQ(d.msec, c.expected.msec) << c.ms;
    }
}

// The reference is gmtime_r on the same instant, already shifted by the zone, so both sides
// convert the same second count. The fixed seed makes the 20000 samples repeatable.
TEST(CoreUtc2date, AgreesWithTheCLibraryOverFourCenturies) {
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int64_t> secs(0, 13569465600ll);  // 1970 .. 2400
    for (int i = 0; i < 20000; i++) {
        int64_t s = secs(rng);
        // rng() % 25 gives 0..24, so zones run from -12 to +12 hours.
        int zone = static_cast<int>(rng() % 25) - 12;
        // Instants that the shift would push before 1970 are skipped, because the converter
        // refuses them, as the null test below shows.
        if (s + 3600ll * zone < 0) continue;
        time_t shifted = static_cast<time_t>(s + 3600ll * zone);
        struct tm tm {};
        ASSERT_NE(gmtime_r(&shifted, &tm), nullptr);
        core_date_t d{};
        // A fixed 321 ms is added so the millisecond field is checked apart from the seconds.
        ASSERT_EQ(core_utc2date(static_cast<uint64_t>(s) * 1000 + 321, static_cast<int8_t>(zone), &d), STATE_SUCCESS);
        ASSERT_EQ(d.year, static_cast<uint32_t>(tm.tm_year + 1900)) << s;
        ASSERT_EQ(d.mon, static_cast<uint32_t>(tm.tm_mon + 1)) << s;
        ASSERT_EQ(d.day, static_cast<uint32_t>(tm.tm_mday)) << s;
        ASSERT_EQ(d.hour, static_cast<uint32_t>(tm.tm_hour)) << s;
        ASSERT_EQ(d.min, static_cast<uint32_t>(tm.tm_min)) << s;
        ASSERT_EQ(d.sec, static_cast<uint32_t>(tm.tm_sec)) << s;
        ASSERT_EQ(d.msec, 321u);
    }
}

TEST(CoreUtc2date, RefusesNullAndTimesShiftedBefore1970) {
    EXPECT_EQ(core_utc2date(0, 0, nullptr), STATE_USER_INPUT_NULL);
    core_date_t d{1, 2, 3, 4, 5, 6, 7};
    // 1000 ms shifted by -1 hour lands 3599 seconds before 1970, so the call is out of range. d
    // keeps year 1, which shows nothing is written on refusal.
    EXPECT_EQ(core_utc2date(1000, -1, &d), STATE_USER_INPUT_OUT_OF_RANGE);
    EXPECT_EQ(d.year, 1u);
}

// Only a plausible month and a year above 584 million are checked. The point is that the largest
// possible input returns at all.
TEST(CoreUtc2date, HugeInstantsFinishQuickly) {
    core_date_t d{};
    ASSERT_EQ(core_utc2date(UINT64_MAX, 0, &d), STATE_SUCCESS);
    // 2^64 ms is about 584.5 million years after 1970.
    EXPECT_GT(d.year, 584000000u);
    EXPECT_GE(d.mon, 1u);
    EXPECT_LE(d.mon, 12u);
}

}  // namespace
