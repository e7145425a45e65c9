// A server that accepts the connection but never answers: the request waits
// for the stream time-out (10 s) and the upload then ends cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "h2_endpoint_fixture.h"
#include "norvasdk_http2.h"

namespace {

TEST(H2UploadTimeout, UnansweredOpenGivesUpAfterTheStreamTimeout) {
  h2test::Endpoint ep;
  ASSERT_TRUE(ep.start({"--stall", "open"}));
  h2test::Config cfg(ep.port());
  http2_upload_req_t req{};
  req.data = reinterpret_cast<const uint8_t*>("abc");
  req.file_name = "a";
  req.size = 3;
  h2test::StderrCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(norvasdk_http2_upload(cfg.get(), &req), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string log = cap.text();
  EXPECT_EQ(req.store_id, nullptr);
  EXPECT_NE(log.find("vexa_http2_fileupload_open_stream failed, res = -0x1e05"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
