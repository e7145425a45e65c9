// Uploads through norvasdk_http2_upload / _by_path against the local HTTP/2
// file endpoint: what arrives, what is answered, and how each failure ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "h2_endpoint_fixture.h"
#include "norvasdk_http2.h"

namespace {

using h2test::Config;
using h2test::Endpoint;
using h2test::StderrCapture;

struct Result {
  // -2 differs from the 0 and -1 the upload calls return, so a result that was never filled in
  // stands out.
  int rc = -2;
  std::string store_id;  // empty when none came back
};

Result upload_memory(Config& cfg, const std::string& data, const char* name) {
  http2_upload_req_t req{};
  req.data = reinterpret_cast<const uint8_t*>(data.data());
  req.file_name = name;
  req.size = static_cast<uint32_t>(data.size());
  Result r;
  r.rc = norvasdk_http2_upload(cfg.get(), &req);
  EXPECT_EQ(req.handle, nullptr);
  // The store id is allocated by the SDK; it is copied into the result and then freed here.
  if (req.store_id != nullptr) {
    r.store_id = req.store_id;
    free(req.store_id);
  }
  return r;
}

Result upload_path(Config& cfg, const std::string& path) {
  // The buffer starts zeroed, so store_id stays empty when the call copies nothing.
  char id[256] = {0};
  Result r;
  r.rc = norvasdk_http2_upload_by_path(cfg.get(), path.c_str(), id);
  r.store_id = id;
  return r;
}

// The stored file matches byte for byte, and the CRC the endpoint answered
// (logged by the upload) is the CRC of the bytes.
void expect_stored(const Endpoint& ep, const Result& r, const std::string& data, const std::string& log) {
  ASSERT_EQ(r.rc, 0);
  ASSERT_FALSE(r.store_id.empty());
  // Compared with == inside EXPECT_TRUE so a mismatch reports only the size instead of printing
  // both buffers of up to 20 MiB.
  EXPECT_TRUE(ep.stored(r.store_id) == data) << "stored bytes differ, size " << ep.stored(r.store_id).size();
  std::string crc_line = "store_id: " + r.store_id + ", crc64: " + std::to_string(h2test::crc64_ecma(data));
  EXPECT_NE(log.find(crc_line), std::string::npos) << crc_line;
}

class H2Upload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ep.start()) << ep.output(); }
  Endpoint ep;
};

TEST_F(H2Upload, MemoryAndPathUploadsArriveByteIdenticalWithMatchingCrc) {
  Config cfg(ep.port());
  norva_test::TempDir files;
  uint32_t seed = 1;
  // Sizes are 1, 16384, 1048576 and 20971520 bytes; seed grows by one so each size gets different
  // bytes.
  for (size_t size : {size_t{1}, size_t{16384}, size_t{1} << 20, size_t{20} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string data = h2test::pattern(size, seed++);
    {
      // Each capture lives in its own block so its text holds only the log of that one upload.
      StderrCapture cap;
      Result r = upload_memory(cfg, data, "memory.bin");
      expect_stored(ep, r, data, cap.text());
    }
    {
      std::string path = files.file("s_group" + std::to_string(size));
      ASSERT_TRUE(norva_test::write_file(path, data));
      StderrCapture cap;
      Result r = upload_path(cfg, path);
      expect_stored(ep, r, data, cap.text());
      // The endpoint logs the base name of the path together with the size.
      EXPECT_NE(ep.output().find("file=s_group" + std::to_string(size) + " size=" + std::to_string(size)),
                std::string::npos);
    }
  }
}

TEST_F(H2Upload, EmptyUploadStoresNothingAndGivesNoStoreId) {
  Config cfg(ep.port());
  {
    // From memory: connected and the worker ran, but the send step refuses 0 bytes.
    StderrCapture cap;
    Result r = upload_memory(cfg, "", "empty.bin");
    std::string log = cap.text();
    // The call still returns 0: the connection succeeded and the failed send is only logged.
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.store_id.empty());
    EXPECT_NE(log.find("vexa_http2_fileupload_send_data failed, res = -0x0102"), std::string::npos) << log;
  }
  {
    // By path: an empty file cannot be read.
    norva_test::TempDir files;
    ASSERT_TRUE(norva_test::write_file(files.file("empty"), ""));
    StderrCapture cap;
    Result r = upload_path(cfg, files.file("empty"));
    std::string log = cap.text();
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(log.find("file_content is null return -1"), std::string::npos);
  }
  // Checked after both uploads: the endpoint stored nothing for either.
  EXPECT_EQ(ep.output().find("stored "), std::string::npos);
}

TEST_F(H2Upload, PathWithoutSlashIsItsOwnFileNameAndMissingFileFails) {
  Config cfg(ep.port());
  norva_test::TempDir files;
  ASSERT_TRUE(norva_test::write_file(files.file("plain_name.json"), "{\"a\":1}"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The relative path resolves against the temporary directory; the old directory is restored
  // before any assert so a failed assert cannot leave it changed.
  ASSERT_EQ(chdir(files.path().c_str()), 0);
  Result r = upload_path(cfg, "plain_name.json");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(ep.stored(r.store_id), "{\"a\":1}");
  EXPECT_NE(ep.output().find("file=plain_name.json "), std::string::npos);

  StderrCapture cap;
  EXPECT_EQ(upload_path(cfg, files.file("missing")).rc, -1);
  EXPECT_NE(cap.text().find("file_content is null return -1"), std::string::npos);
}

TEST_F(H2Upload, TwoThreadsUploadingAtOnceEachGetTheirOwnFile) {
  // 3 MiB and 2 MiB of different bytes; each thread builds its own Config.
  std::string a = h2test::pattern(3 << 20, 11), b = h2test::pattern(2 << 20, 12);
  Result ra, rb;
  std::thread ta([&] {
    Config cfg(ep.port());
    ra = upload_memory(cfg, a, "a.bin");
  });
  std::thread tb([&] {
    Config cfg(ep.port());
    rb = upload_memory(cfg, b, "b.bin");
  });
  ta.join();
  tb.join();
  ASSERT_EQ(ra.rc, 0);
  ASSERT_EQ(rb.rc, 0);
  ASSERT_NE(ra.store_id, rb.store_id);
  EXPECT_TRUE(ep.stored(ra.store_id) == a);
  EXPECT_TRUE(ep.stored(rb.store_id) == b);
}

TEST_F(H2Upload, StoreIdTooLongForTheCallersBufferIsNotCopied) {
  Endpoint long_ids;
  ASSERT_TRUE(long_ids.start({"--store-id-length", "128"}));
  norva_test::TempDir files;
  ASSERT_TRUE(norva_test::write_file(files.file("g"), "data"));
  {
    Config cfg(long_ids.port());
    char id[256];
    // 255 'k' characters and a terminator, so any write into the buffer would show.
    std::memset(id, 'k', sizeof(id) - 1);
    id[255] = '\0';
    StderrCapture cap;
    // By path, an id of 128 characters is refused with a log line while the call still returns 0;
    // the endpoint started at 127 below shows that length is copied.
    EXPECT_EQ(norvasdk_http2_upload_by_path(cfg.get(), files.file("g").c_str(), id), 0);
    EXPECT_EQ(std::string(id), std::string(255, 'k'));  // untouched
    EXPECT_NE(cap.text().find("store id of 128 characters does not fit"), std::string::npos);
    // From memory the caller gets the whole id.
    Result r = upload_memory(cfg, "data", "g");
    EXPECT_EQ(r.store_id.size(), 128u);
    EXPECT_EQ(long_ids.stored(r.store_id), "data");
  }
  Endpoint fitting;
  ASSERT_TRUE(fitting.start({"--store-id-length", "127"}));
  Config cfg(fitting.port());
  Result r = upload_path(cfg, files.file("g"));
  ASSERT_EQ(r.store_id.size(), 127u);
  EXPECT_EQ(fitting.stored(r.store_id), "data");
}

// The registry and control files are rewritten between uploads with no restart: a registry naming
// another device and a refused open each leave no store id, and restoring ours or setting
// refuse_open to 0 stores again. rc is 0 in every step.
TEST(H2Endpoint, RegistryAndControlFileChangesApplyWhileItRuns) {
  norva_test::TempDir ctl;
  std::string control = ctl.file("control.json");
  ASSERT_TRUE(norva_test::write_file(control, "{}"));
  Endpoint ep;
  ASSERT_TRUE(ep.start({"--control", control}));
  Config cfg(ep.port());
  std::string other = "{\"devices\": [{\"product_key\": \"pk1\", \"device_name\": \"someone-else\", "
                      "\"device_secret\": \"x\"}]}";
  std::string ours = norva_test::read_file(ep.registry_path());
  struct Step {
    std::string registry, control;
    bool stored;
  };
  for (const Step& s : {Step{other, "{}", false}, Step{ours, "{}", true}, Step{ours, "{\"refuse_open\": 503}", false},
                        Step{ours, "{\"refuse_open\": 0}", true}}) {
    ASSERT_TRUE(norva_test::write_file(ep.registry_path(), s.registry));
    ASSERT_TRUE(norva_test::write_file(control, s.control));
    Result r = upload_memory(cfg, "payload", "p.txt");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(!r.store_id.empty(), s.stored) << s.control;
  }
}

// Each failure: the status the worker logs, no store id, and the call
// returns (so worker and pump ended).
struct FailureCase {
  const char* name;
  std::vector<std::string> flags;
  const char* secret;
  const char* logged;
};

class H2UploadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(H2UploadFailure, EndsWithoutStoreIdAndLogsTheStatus) {
  const FailureCase& c = GetParam();
  Endpoint ep;
  ASSERT_TRUE(ep.start(c.flags, c.secret));
  Config cfg(ep.port());
  // 4 MiB of data, so "--drop-after 1048576" cuts the connection a quarter of the way through the
  // upload.
  std::string data = h2test::pattern(4 << 20, 7);
  StderrCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  Result r = upload_memory(cfg, data, "f.bin");
  // took covers the whole call; the five-second bound checks that each failure ends the worker and
  // pump promptly.
  auto took = std::chrono::steady_clock::now() - t0;
  std::string log = cap.text();
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.store_id.empty());
  // Only the last 4000 characters of the log are printed on failure.
  EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(ep.output().find("stored "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H2UploadFailure,
    ::testing::Values(
        FailureCase{"RefusedOpen", {"--refuse-open", "503"}, h2test::kDeviceSecret,
                    "vexa_http2_fileupload_open_stream failed, res = -0x1e06"},
        FailureCase{"BadSignature", {}, "another-secret", "vexa_http2_fileupload_open_stream failed, res = -0x1e06"},
        FailureCase{"ServerDropsConnectionMidUpload", {"--drop-after", "1048576"}, h2test::kDeviceSecret,
                    "vexa_http2_fileupload_send_data failed, res = -0x"},
        FailureCase{"ServerHangsUpWithoutClosingTls", {"--hangup", "open"}, h2test::kDeviceSecret,
                    "vexa_http2_fileupload_open_stream failed, res = -0x0386"},
        FailureCase{"ServerResetsTheSend", {"--reset", "send"}, h2test::kDeviceSecret,
                    "vexa_http2_fileupload_send_data failed, res = -0x1e05"},
        FailureCase{"ServerResetsTheClose", {"--reset", "close"}, h2test::kDeviceSecret,
                    "vexa_http2_fileupload_close_stream failed, res = -0x1e05"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H2UploadConnect, UnreachableEndpointFailsWithoutStartingAWorker) {
  // free_tcp_port returns a port with nothing listening, so the connection is refused.
  Config cfg(norva_test::free_tcp_port());
  StderrCapture cap;
  http2_upload_req_t req{};
  req.data = reinterpret_cast<const uint8_t*>("x");
  req.file_name = "x";
  req.size = 1;
  EXPECT_EQ(norvasdk_http2_upload(cfg.get(), &req), -1);
  std::string log = cap.text();
  EXPECT_EQ(req.store_id, nullptr);
  EXPECT_NE(log.find("vexa_http2_connect failed: -0x0F"), std::string::npos) << log;
  // Without this line in the log, no pump ran.
  EXPECT_EQ(log.find("vexa_http2_recv res"), std::string::npos);  // no pump, no worker
}

TEST(H2UploadConnect, ServerCertificateFromAnotherCaIsRefused) {
  Endpoint ep;
  ASSERT_TRUE(ep.start());
  Config cfg(ep.port());
  std::string other = norva_test::read_file(norva_test::test_pki().other_ca_crt);
  // The configuration keeps only the pointer, so other must live until the upload ends, which it
  // does as a local of the test.
  cfg.get()->ca_cert = other.c_str();
  StderrCapture cap;
  EXPECT_EQ(upload_memory(cfg, "x", "x").rc, -1);
  EXPECT_NE(cap.text().find("vexa_http2_connect failed: -0x"), std::string::npos);
}

TEST(H2UploadConnect, HostNameFromTheConfigurationIsCheckedAgainstTheCertificate) {
  const auto& pki = norva_test::test_pki();
  Endpoint good, wrong;
  ASSERT_TRUE(good.start());
  ASSERT_TRUE(wrong.start_with(pki.wrong_host_crt, pki.wrong_host_key));
  struct Case {
    Endpoint* ep;
    const char* host;
    int rc;
  };
  // Reached by address, the certificate must name the address too.
  for (const Case& c : {Case{&good, "localhost", 0}, Case{&good, "127.0.0.1", 0}, Case{&wrong, "localhost", -1},
                        Case{&wrong, "127.0.0.1", -1}}) {
    SCOPED_TRACE(c.host);
    Config cfg(c.ep->port(), c.host);
    Result r = upload_memory(cfg, "named", "n.txt");
    EXPECT_EQ(r.rc, c.rc);
    // A store id comes back exactly when the call returns 0.
    EXPECT_EQ(r.store_id.empty(), c.rc != 0);
  }
}

}  // namespace
