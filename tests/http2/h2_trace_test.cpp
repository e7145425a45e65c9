// The HTTP/2 frame trace as an integrator receives it through the print hook.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>

#include "h2_endpoint_fixture.h"
#include "norvasdk_http2.h"
#include "vexa_print.h"

namespace {

struct Trace {
  std::mutex lock;
  std::string text;
};

// Appends under the mutex so that calls from different threads cannot interleave inside text.
void trace_hook(void* user, int32_t, const char* text, uint32_t len) {
  auto* t = static_cast<Trace*>(user);
  std::lock_guard<std::mutex> g(t->lock);
  t->text.append(text, len);
}

TEST(H2Trace, UploadTraceReachesTheHookAndShowsTheSignatureOnlyMasked) {
  h2test::Endpoint ep;
  ASSERT_TRUE(ep.start()) << ep.output();
  h2test::Config cfg(ep.port());
  Trace trace;
  // The hook is removed before the asserts so nothing more is written into trace after the upload.
  vexa_set_print_hook(trace_hook, &trace);
  ::testing::internal::CaptureStdout();
  std::string data = "trace me";
  http2_upload_req_t req{};
  req.data = reinterpret_cast<const uint8_t*>(data.data());
  req.file_name = "trace.bin";
  req.size = static_cast<uint32_t>(data.size());
  int rc = norvasdk_http2_upload(cfg.get(), &req);
  fflush(stdout);
  std::string on_stdout = ::testing::internal::GetCapturedStdout();
  vexa_set_print_hook(nullptr, nullptr);
  ASSERT_EQ(0, rc);
  ASSERT_NE(nullptr, req.store_id);
  free(req.store_id);

  // Empty stdout shows the trace goes only to the hook and is not printed as well.
  EXPECT_EQ("", on_stdout);
  EXPECT_NE(std::string::npos, trace.text.find("[INFO] C ---------> S (HEADERS)")) << trace.text;
  int sign_lines = 0;
  std::istringstream lines(trace.text);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = "> x-auth-param-sign: ";
    if (line.rfind(name, 0) != 0) continue;
    sign_lines++;
    // Four characters of the signature, then the ellipsis.
    EXPECT_EQ(name.size() + 4 + 3 + 1, line.size()) << line;
    EXPECT_EQ("...\r", line.substr(line.size() - 4)) << line;
  }
  EXPECT_EQ(1, sign_lines) << trace.text;
  EXPECT_NE(std::string::npos, trace.text.find("> x-auth-param-signmethod: hmacsha256\r\n"));
}

}  // namespace
