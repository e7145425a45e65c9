// Coded SDK log lines, their clipping, the format expansion and the hex dump.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "core_test_portfile.h"

namespace {

using core_test::portfile;
using core_test::set_clock;

// Sets the test clock to 1607412345678 ms, clears any platform time base, and turns time stamps on
// with dates off. TearDown restores the same settings. capture_ collects every line emitted during
// the test.
class CoreLog : public ::testing::Test {
 protected:
  void SetUp() override {
      set_clock(1607412345678ull);
      core_log_set_timestamp(portfile(), 0);
      // The tests below show that the first switch turns on the numeric time stamp and the second
      // turns on the calendar date.
      core_log_set_switches(1, 0);
  }
  void TearDown() override {
      core_log_set_timestamp(portfile(), 0);
      core_log_set_switches(1, 0);
  }
  // Drops the code half of each captured pair and keeps only the text.
  std::vector<std::string> texts() const {
      std::vector<std::string> out;
      for (const auto &l : capture_.lines()) out.push_back(l.second);
      return out;
  }
  // Expects exactly one line and returns it. If there is none, it returns an empty string so a
  // failing test can still compare.
  std::string only_line() const {
      auto t = texts();
      EXPECT_EQ(t.size(), 1u);
      return t.empty() ? std::string() : t[0];
  }
  core_test::log_capture capture_;
};

// The code STATE_PORT_DNS_FAILED becomes the tag 0F0B, and the message is kept exactly as given,
// including its CRLF.
TEST_F(CoreLog, LineCarriesTimeStampCodeTagAndMessage) {
    core_log(portfile(), STATE_PORT_DNS_FAILED, "hello\r\n");
    EXPECT_EQ(only_line(), "[1607412345.678][QK-0F0B] hello\r\n");
    ASSERT_EQ(capture_.lines().size(), 1u);
    EXPECT_EQ(capture_.lines()[0].first, STATE_PORT_DNS_FAILED);
}

// Each case uses its own capture so only its own line is seen. Below 1000 ms no dot is written,
// and 1001 becomes 1.001, keeping the leading zeros of the last three digits.
TEST_F(CoreLog, TimeStampGetsADotBeforeTheLastThreeDigits) {
    const struct {
        uint64_t ms;
        const char *line;
    } cases[] = {
        {0, "[0][QK-0000] m"},
        {999, "[999][QK-0000] m"},
        {1000, "[1.000][QK-0000] m"},
        {1001, "[1.001][QK-0000] m"},
    };
    for (const auto &c : cases) {
        core_test::log_capture capture;
        set_clock(c.ms);
        core_log(portfile(), 0, "m");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].second, c.line);
    }
}

// The tag prints the negated code as 16 bits. Code 1 negates to -1, which prints as FFFF, and code
// 0 prints as 0000.
TEST_F(CoreLog, CodeTagIsTheNegatedCodeInFourUpperCaseHexDigits) {
    core_log_set_switches(0, 0);
    const struct {
        int32_t code;
        const char *line;
    } cases[] = {
        {0, "[QK-0000] x"},
        {STATE_HTTP2_DISCONNECTED, "[QK-1E0A] x"},
        {STATE_MQTT_LOG_CONNECT, "[QK-0313] x"},
        {STATE_DM_LOG_RECV, "[QK-0A08] x"},
        {1, "[QK-FFFF] x"},
    };
    for (const auto &c : cases) {
        core_test::log_capture capture;
        core_log(portfile(), c.code, "x");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].second, c.line);
    }
}

// Zone +8 places 1607412345678 at 15:25:45 on 8 December, matching core_utc2date. Month and day
// get no leading zero.
TEST_F(CoreLog, DateSwitchAddsTheCalendarDateInZonePlusEight) {
    core_log_set_switches(1, 1);
    core_log(portfile(), STATE_MQTT_LOG_CONNECT, "up");
    EXPECT_EQ(only_line(), "[2020/12/8 15:25:45][1607412345.678][QK-0313] up");
}

// With a null portfile, neither a time stamp nor a tag is added.
TEST_F(CoreLog, WithoutPortfileTheLineIsTheMessageAlone) {
    core_log(nullptr, STATE_MQTT_LOG_CONNECT, "bare\r\n");
    EXPECT_EQ(only_line(), "bare\r\n");
}

// The 10-character tag counts toward the 160-character limit. A 150-character message fills the
// limit exactly and gains a CRLF, while 149 gives 159 characters and no CRLF.
TEST_F(CoreLog, ContentIsClippedAt160CharactersAndThenEndsInCrLf) {
    core_log_set_switches(0, 0);
    const struct {
        size_t message_len;
        std::string expected;
    } cases[] = {
        {200, "[QK-0000] " + std::string(150, 'a') + "\r\n"},
        {150, "[QK-0000] " + std::string(150, 'a') + "\r\n"},  // content exactly 160
        {149, "[QK-0000] " + std::string(149, 'a')},           // shorter: ends with the content
    };
    for (const auto &c : cases) {
        core_test::log_capture capture;
        core_log(portfile(), 0, std::string(c.message_len, 'a').c_str());
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].second, c.expected) << c.message_len;
    }
    core_test::log_capture capture;
    std::string long_arg(300, 'b');
    // Clipping also applies after %s is expanded. Ten tag characters plus 300 keep only 150 b's
    // and drop the tail.
    core_log1(portfile(), 0, "%s tail", long_arg.c_str());
    EXPECT_EQ(capture.lines()[0].second, "[QK-0000] " + std::string(150, 'b') + "\r\n");
}

// Arguments are passed as pointers: %s takes a string, %d takes a pointer to a uint32_t printed
// unsigned, and %.*s takes a length pointer followed by the text. Unmatched specifiers and a lone
// % are copied as plain text.
TEST_F(CoreLog, FormatExpandsStringsCountedStringsAndUnsignedNumbers) {
    core_log_set_switches(0, 0);
    const char topic[] = "/sys/pk/dn/thing/event/NOT_THIS";
    // 22 characters stop just before /NOT_THIS, which shows that %.*s honours the length.
    uint32_t topic_len = 22;
    uint32_t number = 4294967295u;  // a negative value prints as its unsigned equivalent
    uint32_t ms = 42;
    const struct {
        std::string expected;
        void (*run)(const void *, const void *, const void *);
        const void *a, *b, *c;
    } cases[] = {
        {"[QK-0000] v:%s", [](const void *a, const void *, const void *) { core_log1(portfile(), 0, "%s:%s", a); },
         "v", nullptr, nullptr},
        {"[QK-0000] pub: /sys/pk/dn/thing/event\r\n",
         [](const void *a, const void *b, const void *) { core_log2(portfile(), 0, "pub: %.*s\r\n", a, b); },
         &topic_len, topic, nullptr},
        {"[QK-0000] n=4294967295 t=42ms",
         [](const void *a, const void *b, const void *) { core_log2(portfile(), 0, "n=%d t=%dms", a, b); },
         &number, &ms, nullptr},
        {"[QK-0000] a b 42",
         [](const void *a, const void *b, const void *c) { core_log3(portfile(), 0, "%s %s %d", a, b, c); }, "a",
         "b", &ms},
        // "%.*s" needs two arguments: with only one left it is plain text.
        {"[QK-0000] x %.*s", [](const void *a, const void *, const void *) { core_log1(portfile(), 0, "%s %.*s", a); },
         "x", nullptr, nullptr},
        {"[QK-0000] 100%", [](const void *a, const void *, const void *) { core_log1(portfile(), 0, "100%", a); },
         "unused", nullptr, nullptr},
    };
    // Each case gets its own capture so lines from different cases do not mix.
    for (const auto &c : cases) {
        core_test::log_capture capture;
        c.run(c.a, c.b, c.c);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].second, c.expected);
    }
}

// With no log callback, nothing is formatted, so the invalid pointers are never read. Reaching
// SUCCEED means no call touched them.
TEST(CoreLogWithoutCallback, BuildsNothingAndReadsNoArgument) {
    vexa_state_set_logcb(nullptr);
    // Pointers that would fault if dereferenced.
    const void *bogus = reinterpret_cast<const void *>(0x1);
    core_log1(portfile(), 0, "%s", bogus);
    core_log2(portfile(), 0, "%d %.*s", bogus, bogus);
    core_log3(portfile(), 0, "%s%s%s", bogus, bogus, bogus);
    core_log(portfile(), 0, static_cast<const char *>(bogus));
    core_log_hexdump(0, '<', static_cast<const uint8_t *>(bogus), 16);
    SUCCEED();
}

// 20 bytes give one full row of 16, with an extra space after the eighth byte, then a row of 4
// padded to the same width. Bytes 00 and 7F show as '.', while 20 and 7E show as themselves. A
// bare CRLF line comes before and after the rows.
TEST_F(CoreLog, HexDumpOfTwentyBytesGivesOneFullRowAndOnePaddedRow) {
    std::string data = "0123456789ABCDEF";
    data += std::string("\x00\x7f\x20\x7e", 4);
    core_log_hexdump(STATE_MQTT_LOG_HEXDUMP, '>', reinterpret_cast<const uint8_t *>(data.data()),
                     static_cast<uint32_t>(data.size()));
    auto t = texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "\r\n");
    EXPECT_EQ(t[1], "[QK-030A] > 30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46 | 0123456789ABCDEF\r\n");
    // 38 spaces pad the 11 hex characters to the 49 that a full row uses before the bar. 12 spaces
    // pad the 4 text characters to 16.
    EXPECT_EQ(t[2], "[QK-030A] > 00 7F 20 7E" + std::string(38, ' ') + "| .. ~" + std::string(12, ' ') + "\r\n");
    EXPECT_EQ(t[3], "\r\n");
    EXPECT_EQ(t[1].size(), t[2].size());
    for (const auto &l : capture_.lines()) EXPECT_EQ(l.first, STATE_MQTT_LOG_HEXDUMP);
}

// A zero length or a null pointer produces no lines at all, not even the blank CRLF lines.
TEST_F(CoreLog, HexDumpOfNothingCallsNothing) {
    core_log_hexdump(0, '<', reinterpret_cast<const uint8_t *>("x"), 0);
    core_log_hexdump(0, '<', nullptr, 4);
    EXPECT_TRUE(texts().empty());
}

// A set base advances by elapsed clock time: base 5000 at clock 1000 gives 5300 at clock 1300.
// When the clock falls back to 200, those 200 ms count as elapsed, so 5300 + 200 = 5500. Once the
// clock reaches 6000, above the adjusted time, it is used directly. A base of 0 returns the raw
// clock, and a null portfile returns 0.
TEST_F(CoreLog, TimeStampFollowsAPlatformBaseWhileTheDeviceClockIsBehind) {
    set_clock(1000);
    core_log_set_timestamp(portfile(), 5000);
    EXPECT_EQ(core_log_get_timestamp(portfile()), 5000u);
    set_clock(1300);
    EXPECT_EQ(core_log_get_timestamp(portfile()), 5300u);
    set_clock(200);  // the clock went back: its value counts as time passed
    EXPECT_EQ(core_log_get_timestamp(portfile()), 5500u);
    set_clock(6000);  // the device clock passed the base: it is trusted again
    EXPECT_EQ(core_log_get_timestamp(portfile()), 6000u);
    core_log_set_timestamp(portfile(), 0);
    set_clock(10);
    EXPECT_EQ(core_log_get_timestamp(portfile()), 10u);
    EXPECT_EQ(core_log_get_timestamp(nullptr), 0u);
}

TEST_F(CoreLog, ManyThreadsLogAtOnce) {
    // A base of 2^45 ms gives every line a long time stamp while four threads log at once.
    core_log_set_timestamp(portfile(), 1ull << 45);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            uint32_t n = static_cast<uint32_t>(t);
            // n is passed by pointer, which is how %d takes its argument here.
            for (int i = 0; i < 200; i++) core_log1(portfile(), STATE_MQTT_LOG_TOPIC, "thread %d\r\n", &n);
        });
    }
    for (auto &th : threads) th.join();
    auto t = texts();
    ASSERT_EQ(t.size(), 800u);
    for (const auto &line : t) {
        // Each of the 800 lines must be whole: it must contain the tag for STATE_MQTT_LOG_TOPIC
        // and the message, and end in CRLF, so no line is interleaved with another.
        ASSERT_NE(line.find("[QK-0309] thread "), std::string::npos) << line;
        ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    }
}

}  // namespace
