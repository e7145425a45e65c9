// The print hook: default streams, redirection, silencing, long texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_test_portfile.h"
#include "vexa_print.h"
#include "vexa_sysdep.h"

namespace {

// Holds the texts received by capture_hook. It is locked because the thread test calls the hook
// from several threads.
struct Captured {
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> texts;
};

// A hook in the form vexa_set_print_hook expects. user is the Captured object passed at install,
// and text is copied using its explicit length.
void capture_hook(void *user, int32_t stream, const char *text, uint32_t len) {
    auto *c = static_cast<Captured *>(user);
    std::lock_guard<std::mutex> g(c->lock);
    c->texts.emplace_back(stream, std::string(text, len));
}

// TearDown restores the default hook and clears the global portfile, which the long-text test
// sets.
class PrintHook : public ::testing::Test {
 protected:
  void TearDown() override {
      vexa_set_print_hook(nullptr, nullptr);
      vexa_sysdep_set_portfile(nullptr);
  }
  Captured captured_;
};

// The default hook writes VEXA_PRINT_STDOUT to stdout and VEXA_PRINT_STDERR to stderr. stdout is
// flushed before the capture is read because it may be buffered.
TEST_F(PrintHook, DefaultWritesEachStreamWhereItBelongs) {
    struct Case {
        int32_t stream;
        bool to_stdout;
    } cases[] = {{VEXA_PRINT_STDOUT, true}, {VEXA_PRINT_STDERR, false}};
    for (const Case &c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        vexa_print(c.stream, "line\n", 5);
        fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.to_stdout ? "line\n" : "") << c.stream;
        EXPECT_EQ(err, c.to_stdout ? "" : "line\n") << c.stream;
    }
}

// With a hook installed, nothing reaches the real streams. vexa_perror writes to the stderr stream
// as prefix, colon, reason, or the reason alone when the prefix is null. The reason comes from
// errno.
TEST_F(PrintHook, PrintfAndPerrorReachTheInstalledHookWithTheirStream) {
    vexa_set_print_hook(capture_hook, &captured_);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    vexa_printf("fd=%d host='%s'\n", 7, "h");
    errno = ENOENT;
    vexa_perror("open");
    vexa_perror(nullptr);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::string reason = strerror(ENOENT);
    std::vector<std::pair<int32_t, std::string>> want = {{VEXA_PRINT_STDOUT, "fd=7 host='h'\n"},
                                                         {VEXA_PRINT_STDERR, "open: " + reason + "\n"},
                                                         {VEXA_PRINT_STDERR, reason + "\n"}};
    EXPECT_EQ(captured_.texts, want);
}

TEST_F(PrintHook, NullHookRestoresTheDefaultAndDiscardSilences) {
    // vexa_print_discard drops all text. Installing a null hook afterwards brings back the default
    // stdout output.
    vexa_set_print_hook(vexa_print_discard, nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    vexa_printf("%s\n", "dropped");
    vexa_perror("dropped");
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    vexa_set_print_hook(nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    vexa_printf("%s\n", "back");
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "back\n");
}

// Without a portfile, the printf text is cut to a fixed buffer. With a portfile, the text is
// allocated whole and freed, leaving no live allocations. When allocation fails, the output equals
// the cut text of the first call.
TEST_F(PrintHook, LongTextArrivesWholeWithAPortfileAndCutWithout) {
    vexa_set_print_hook(capture_hook, &captured_);
    std::string body(5000, 'b');
    vexa_printf("%s", body.c_str());
    vexa_sysdep_set_portfile(core_test::portfile());
    core_test::reset_allocator();
    vexa_printf("%s", body.c_str());
    ASSERT_EQ(captured_.texts.size(), 2u);
    EXPECT_LT(captured_.texts[0].second.size(), body.size());
    EXPECT_EQ(captured_.texts[0].second, body.substr(0, captured_.texts[0].second.size()));
    EXPECT_EQ(captured_.texts[1].second, body);
    EXPECT_EQ(core_test::allocator().live, 0);

    // A failing allocator still yields the cut text rather than nothing.
    core_test::reset_allocator(0);
    vexa_printf("%s", body.c_str());
    ASSERT_EQ(captured_.texts.size(), 3u);
    EXPECT_EQ(captured_.texts[2].second, captured_.texts[0].second);
}

// Each of the 800 texts must parse as one full line, which shows that texts from concurrent
// threads are neither split nor merged.
TEST_F(PrintHook, TextsFromManyThreadsArriveWhole) {
    vexa_set_print_hook(capture_hook, &captured_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) vexa_printf("thread %d line %d\n", t, i);
        });
    }
    for (auto &th : threads) th.join();
    ASSERT_EQ(captured_.texts.size(), 800u);
    for (const auto &text : captured_.texts) {
        int t = -1, i = -1;
        EXPECT_EQ(sscanf(text.second.c_str(), "thread %d line %d\n", &t, &i), 2) << text.second;
    }
}

}  // namespace
