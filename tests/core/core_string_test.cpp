// Number and hex converters, portfile strings and "%s" templates.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core_string.h"
#include "core_test_portfile.h"

namespace {

using core_test::allocator;
using core_test::portfile;
using core_test::reset_allocator;

// One row of the str2uint table. It holds the text, how many characters the parser reads, the
// state expected, and what out should hold afterwards (7 where the call must leave it untouched).
struct parse_case {
    const char *text;
    uint8_t len;
    int32_t status;
    uint32_t value;
};

// Rejected inputs must leave out at 7. "123456" read with len 3 yields 123. The ten digits
// "4294967296" do not fit 32 bits and are expected to give 0.
TEST(CoreNumbers, Str2uintParsesExactlyLenDigitsAndRejectsOthersUnchanged) {
    const parse_case cases[] = {
        {"0042", 4, STATE_SUCCESS, 42},
        {"12a", 3, STATE_USER_INPUT_OUT_OF_RANGE, 7},
        {"-1", 2, STATE_USER_INPUT_OUT_OF_RANGE, 7},
        {" 1", 2, STATE_USER_INPUT_OUT_OF_RANGE, 7},
        {"123456", 3, STATE_SUCCESS, 123},  // only len characters are read
        {"", 0, STATE_SUCCESS, 0},
        {"4294967295", 10, STATE_SUCCESS, 4294967295u},
        {"4294967296", 10, STATE_SUCCESS, 0},  // wraps modulo 2^32
    };
    for (const auto &c : cases) {
        // The seed is 7 rather than 0 so that an untouched output can be told apart from a parsed
        // zero. For example, the empty text with len 0 must still set out to 0.
        uint32_t out = 7;
        EXPECT_EQ(core_str2uint(c.text, c.len, &out), c.status) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

// Twenty digits is the width of UINT64_MAX. The later case seeds out with 5 to check that a
// rejected parse leaves it alone.
TEST(CoreNumbers, Str2uint64ReadsTwentyDigits) {
    uint64_t out = 0;
    ASSERT_EQ(core_str2uint64("18446744073709551615", 20, &out), STATE_SUCCESS);
    EXPECT_EQ(out, UINT64_MAX);
    out = 5;
    EXPECT_EQ(core_str2uint64("1x", 2, &out), STATE_USER_INPUT_OUT_OF_RANGE);
    EXPECT_EQ(out, 5u);
}

// Each row wraps one converter call in a lambda, so the three converters, each taking a different
// value type, share one loop.
TEST(CoreNumbers, ConvertersWriteDigitsWithoutLeadingZerosOrTerminator) {
    struct {
        std::string expected;
        // A plain function pointer accepts only capture-free lambdas, so each row passes its value
        // as a literal.
        int32_t (*run)(char *, uint8_t *);
    } cases[] = {
        {"0", [](char *o, uint8_t *n) { return core_uint2str(0, o, n); }},
        {"4294967295", [](char *o, uint8_t *n) { return core_uint2str(UINT32_MAX, o, n); }},
        {"1000", [](char *o, uint8_t *n) { return core_uint2str(1000, o, n); }},
        {"18446744073709551615", [](char *o, uint8_t *n) { return core_uint642str(UINT64_MAX, o, n); }},
        {"0", [](char *o, uint8_t *n) { return core_uint642str(0, o, n); }},
        {"-2147483648", [](char *o, uint8_t *n) { return core_int2str(INT32_MIN, o, n); }},
        {"2147483647", [](char *o, uint8_t *n) { return core_int2str(INT32_MAX, o, n); }},
        {"-1", [](char *o, uint8_t *n) { return core_int2str(-1, o, n); }},
        {"0", [](char *o, uint8_t *n) { return core_int2str(0, o, n); }},
    };
    for (const auto &c : cases) {
        char out[24];
        // Filling with '#' makes any byte written after the digits, a NUL terminator included,
        // show up at out[n].
        memset(out, '#', sizeof(out));
        uint8_t n = 0;
        ASSERT_EQ(c.run(out, &n), STATE_SUCCESS);
        // The count returned through n delimits the text, because no terminator is written.
        EXPECT_EQ(std::string(out, n), c.expected);
        EXPECT_EQ(out[n], '#') << "wrote past the digits of " << c.expected;
    }
    // Zero-filled so that "12" reads as a C string even though the converter adds no NUL.
    char out[11] = {0};
    EXPECT_EQ(core_uint2str(12, out, nullptr), STATE_SUCCESS);  // the count is optional
    EXPECT_STREQ(out, "12");
}

// A last argument of 0 gives uppercase digits and 1 gives lowercase. Each byte becomes two digits,
// so 4 bytes fill 8 characters and the zeroed ninth ends the string.
TEST(CoreHex, Hex2strUsesTheRequestedCase) {
    const uint8_t bytes[] = {0x0F, 0xA0, 0x00, 0xFF};
    char upper[9] = {0};
    char lower[9] = {0};
    ASSERT_EQ(core_hex2str(bytes, 4, upper, 0), STATE_SUCCESS);
    ASSERT_EQ(core_hex2str(bytes, 4, lower, 1), STATE_SUCCESS);
    EXPECT_STREQ(upper, "0FA000FF");
    EXPECT_STREQ(lower, "0fa000ff");
}

TEST(CoreHex, Str2hexAcceptsBothCasesAndRejectsOddOrNonHexTextUnchanged) {
    // The four characters decode to only two bytes, so out[2] keeping 0x33 shows nothing is
    // written past len/2 bytes.
    uint8_t out[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(core_str2hex("0fA0", 4, out), STATE_SUCCESS);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(out[1], 0xA0);
    EXPECT_EQ(out[2], 0x33);

    // Refused inputs are an odd length, a non-hex digit in either nibble, and "12zz". In "12zz"
    // the valid first pair must not be stored before the bad second pair is found.
    const char *bad[] = {"0fA", "0g", "g0", "0 ", "12zz"};
    for (const char *text : bad) {
        uint8_t keep[2] = {0x55, 0x66};
        EXPECT_EQ(core_str2hex(text, static_cast<uint32_t>(strlen(text)), keep), STATE_USER_INPUT_OUT_OF_RANGE)
            << text;
        EXPECT_EQ(keep[0], 0x55) << text;
        EXPECT_EQ(keep[1], 0x66) << text;
    }
}

// Each call gets a null input or output pointer. The *2str calls also pass a null count, which
// alone is accepted, so their refusal comes from the null text pointer.
TEST(CoreNumbers, NullArgumentsAreRefused) {
    uint32_t u = 0;
    uint64_t u64 = 0;
    char text[32];
    uint8_t bytes[4];
    EXPECT_EQ(core_str2uint(nullptr, 2, &u), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_str2uint("12", 2, nullptr), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_str2uint64(nullptr, 2, &u64), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_uint2str(1, nullptr, nullptr), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_uint642str(1, nullptr, nullptr), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_int2str(1, nullptr, nullptr), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_hex2str(nullptr, 2, text, 0), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_hex2str(bytes, 2, nullptr, 0), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_str2hex(nullptr, 2, bytes), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_str2hex("00", 2, nullptr), STATE_USER_INPUT_NULL);
}

// The counters start from zero for each test, and TearDown requires every block to be freed again,
// so each test releases what it receives.
class CoreText : public ::testing::Test {
 protected:
  void SetUp() override { reset_allocator(); }
  void TearDown() override { EXPECT_EQ(allocator().live, 0) << "a block was leaked"; }
  // Frees through the portfile so live drops, then nulls the caller's pointer so that no stale
  // block is freed twice or passed to strdup.
  void release(char *&s) {
      portfile()->core_sysdep_free(s);
      s = nullptr;
  }
};

// The second core_strdup releases the block dest already held. That leaves one block live after
// two tagged allocations.
TEST_F(CoreText, StrdupCopiesWithTheModuleTagAndReplacesTheEarlierCopy) {
    char *dest = nullptr;
    ASSERT_EQ(core_strdup(portfile(), &dest, "first", "MQTT"), STATE_SUCCESS);
    EXPECT_STREQ(dest, "first");
    ASSERT_EQ(core_strdup(portfile(), &dest, "second value", "MQTT"), STATE_SUCCESS);
    EXPECT_STREQ(dest, "second value");
    EXPECT_EQ(allocator().live, 1);  // the first copy was released
    EXPECT_EQ(allocator().tags, (std::vector<std::string>{"MQTT", "MQTT"}));
    release(dest);
}

// Here the old block is itself the source. The expected "same" requires the new block to be filled
// before the old one is released.
TEST_F(CoreText, StrdupOfItsOwnValueKeepsTheText) {
    char *dest = nullptr;
    ASSERT_EQ(core_strdup(portfile(), &dest, "same", "dm"), STATE_SUCCESS);
    ASSERT_EQ(core_strdup(portfile(), &dest, dest, "dm"), STATE_SUCCESS);
    EXPECT_STREQ(dest, "same");
    release(dest);
}

TEST_F(CoreText, StrdupThatCannotAllocateLeavesDestNullAndReleasesTheOldCopy) {
    char *dest = nullptr;
    ASSERT_EQ(core_strdup(portfile(), &dest, "old", "dm"), STATE_SUCCESS);
    // fail_at 0 makes the very next allocation fail. The reset also zeroes live, which is why
    // freeing the earlier block takes it to -1.
    reset_allocator(0);
    EXPECT_EQ(core_strdup(portfile(), &dest, "new", "dm"), STATE_SYS_NO_MEMORY);
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(allocator().live, -1);  // the old block (counted before the reset) was freed
    // Restores zeroed counters so TearDown's live == 0 check passes after the -1.
    reset_allocator();
}

TEST_F(CoreText, StrdupRefusesNullArguments) {
    char *dest = nullptr;
    EXPECT_EQ(core_strdup(nullptr, &dest, "x", "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_strdup(portfile(), nullptr, "x", "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_strdup(portfile(), &dest, nullptr, "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(dest, nullptr);
}

// "%s" is the only placeholder: "%d" and a lone "%" stay as text, and a null argument expands to
// nothing. In "%%s" the first "%" is kept and the "%s" after it is expanded. Each call makes one
// allocation of exactly the expanded length plus a terminator, e.g. 6 bytes for "dn&pk".
TEST_F(CoreText, SprintfExpandsPlaceholdersIntoAnExactlySizedBlock) {
    struct {
        const char *fmt;
        std::vector<const char *> args;
        std::string expected;
    } cases[] = {
        {"%s&%s", {"a", nullptr}, "a&"},
        {"%s&%s", {"dn", "pk"}, "dn&pk"},
        {"100% sure %s", {"x"}, "100% sure x"},
        {"%d%%s", {"x"}, "%d%x"},
        {"trailing %", {}, "trailing %"},
        {"", {}, ""},
        // More arguments than placeholders: the rest is ignored.
        {"only %s", {"one", "two", "three"}, "only one"},
        // More placeholders than arguments: the extra ones stay as text.
        {"%s-%s-%s", {"a"}, "a-%s-%s"},
    };
    for (const auto &c : cases) {
        // Reset for each row so that sizes and tags hold only this row's allocation.
        reset_allocator();
        char *dest = nullptr;
        ASSERT_EQ(core_sprintf(portfile(), &dest, c.fmt, c.args.data(), static_cast<uint8_t>(c.args.size()), "LOG"),
                  STATE_SUCCESS)
            << c.fmt;
        EXPECT_EQ(std::string(dest), c.expected) << c.fmt;
        ASSERT_EQ(allocator().sizes.size(), 1u);
        EXPECT_EQ(allocator().sizes[0], c.expected.size() + 1) << c.fmt;
        EXPECT_EQ(allocator().tags[0], "LOG");
        release(dest);
    }
}

// Unlike core_strdup, core_sprintf replaces dest without freeing its old block, so first stays
// readable. When allocation fails, dest keeps the value it had.
TEST_F(CoreText, SprintfDoesNotReleaseTheEarlierValueAndLeavesItOnFailure) {
    char *first = nullptr;
    const char *args[] = {"v"};
    ASSERT_EQ(core_sprintf(portfile(), &first, "%s", args, 1, "dm"), STATE_SUCCESS);
    char *dest = first;
    ASSERT_EQ(core_sprintf(portfile(), &dest, "[%s]", args, 1, "dm"), STATE_SUCCESS);
    EXPECT_NE(dest, first);
    EXPECT_STREQ(first, "v");
    release(dest);

    reset_allocator(0);
    dest = first;
    EXPECT_EQ(core_sprintf(portfile(), &dest, "[%s]", args, 1, "dm"), STATE_SYS_NO_MEMORY);
    EXPECT_EQ(dest, first);
    reset_allocator();
    // Plain free rather than release(): this block was counted before the reset, so release would
    // push live below zero and fail TearDown.
    free(first);  // allocated before the reset
}

TEST_F(CoreText, SprintfRefusesNullArguments) {
    char *dest = nullptr;
    const char *args[] = {"a"};
    EXPECT_EQ(core_sprintf(nullptr, &dest, "%s", args, 1, "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_sprintf(portfile(), nullptr, "%s", args, 1, "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_sprintf(portfile(), &dest, nullptr, args, 1, "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_sprintf(portfile(), &dest, "%s", nullptr, 1, "dm"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(dest, nullptr);
}

// A 300-character prefix takes the format past 255, the largest uint8_t, so its length must be
// handled in a wider type.
TEST_F(CoreText, SprintfHandlesFormatsLongerThan255Characters) {
    std::string fmt(300, 'x');
    fmt += "%s";
    const char *args[] = {"end"};
    char *dest = nullptr;
    ASSERT_EQ(core_sprintf(portfile(), &dest, fmt.c_str(), args, 1, "dm"), STATE_SUCCESS);
    EXPECT_EQ(std::string(dest), std::string(300, 'x') + "end");
    release(dest);
}

}  // namespace
