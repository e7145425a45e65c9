// Requests on one connection end within their bounds whatever the peer does
// with the bytes, and uploads survive the wall clock being set back or ahead.
// The connection runs over a portfile whose clock and network send the test
// controls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "h2_conn_internal.h"
#include "h2_endpoint_fixture.h"
#include "posix_port.h"
#include "vexa_http2_api.h"
#include "vexa_state.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_clock_offset{0};  // added to the wall clock
std::atomic<bool> g_step_armed{false};  // step the clock once the body's last frame is out
std::atomic<int64_t> g_step_ms{0};
std::atomic<long long> g_slow_until{0};  // steady ms: until then the peer takes one byte per send

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Whether the frames in buf hold a DATA frame that ends its stream.
bool ends_a_body(const uint8_t* buf, uint32_t len) {
  for (uint32_t at = 0; at + 9 <= len;) {
    uint32_t flen = (buf[at] << 16) | (buf[at + 1] << 8) | buf[at + 2];
    if (buf[at + 3] == 0 && (buf[at + 4] & 1) != 0) return true;
    at += 9 + flen;
  }
  return false;
}

uint64_t test_time() { return core_sysdep_time() + static_cast<uint64_t>(g_clock_offset.load()); }

int32_t test_send(void* handle, const uint8_t* buf, uint32_t len, uint32_t timeout_ms, core_sysdep_addr_t* addr) {
  if (steady_ms() < g_slow_until) {
    // A peer that takes one byte in each send time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return core_sysdep_network_send(handle, buf, 1, timeout_ms, addr);
  }
  int32_t n = core_sysdep_network_send(handle, buf, len, timeout_ms, addr);
  // After the frames were handed over (and their send time noted), so that
  // the wait for the answer spans the step.
  if (g_step_armed && ends_a_body(buf, len) && g_step_armed.exchange(false)) g_clock_offset += g_step_ms.load();
  return n;
}

vexa_sysdep_portfile_t make_port() {
  vexa_sysdep_portfile_t p = g_vexa_sysdep_portfile;
  p.core_sysdep_time = test_time;
  p.core_sysdep_network_send = test_send;
  return p;
}
const vexa_sysdep_portfile_t g_test_port = make_port();

struct HandleDeleter {
  void operator()(http2_handle_t* h) const { vexa_http2_deinit(&h); }
};
using Handle = std::unique_ptr<http2_handle_t, HandleDeleter>;
struct StreamDeleter {
  void operator()(http2_stream_t* s) const { vexa_http2_fileupload_deinit(&s); }
};
using Stream = std::unique_ptr<http2_stream_t, StreamDeleter>;

class H2Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock_offset = 0;
    g_step_armed = false;
    g_slow_until = 0;
    vexa_sysdep_set_portfile(&g_test_port);
    ca_ = norva_test::read_file(norva_test::test_pki().ca_crt);
  }
  void TearDown() override {
    g_slow_until = 0;
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
  }

  Handle connect(int port, uint32_t send_timeout_ms = 5000) {
    Handle h(vexa_http2_init());
    uint16_t p = static_cast<uint16_t>(port);
    vexa_sysdep_network_cred_t cred{};
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    cred.max_tls_fragment = 16384;
    cred.x509_server_cert = ca_.c_str();
    cred.x509_server_cert_len = static_cast<uint32_t>(ca_.size());
    uint8_t no_ping = 0;
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_HOST, const_cast<char*>("127.0.0.1"));
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PORT, &p);
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PRODUCT_KEY, const_cast<char*>(h2test::kProductKey));
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_NAME, const_cast<char*>(h2test::kDeviceName));
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_SECRET, const_cast<char*>(h2test::kDeviceSecret));
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_CRED, &cred);
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_ENABLE, &no_ping);
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_SEND_TIMEOUT_MS, &send_timeout_ms);
    EXPECT_EQ(vexa_http2_connect(h.get()), 0);
    return h;
  }

  std::string ca_;
};

Stream open_stream(http2_handle_t* h, int32_t* res) {
  Stream s(vexa_http2_fileupload_init(h));
  uint8_t overwrite = 1;
  vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_FILE_NAME, const_cast<char*>("b.bin"));
  vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_OVERWRITE, &overwrite);
  *res = vexa_http2_fileupload_open_stream(s.get());
  return s;
}

// Writes that keep moving a byte at a time must not hold the request (and
// the connection's locks) beyond the send time-out, nor beyond the stream
// time-out when that is shorter.
TEST_F(H2Bounds, RequestsEndWithinTheirBoundWhenThePeerTakesOneByteAtATime) {
  struct Case {
    const char* name;
    bool upload;  // else the open request
    uint32_t send_timeout_ms;
    uint32_t stream_timeout_ms;
  };
  const Case cases[] = {
      {"open, send time-out", false, 300, 10000},
      {"upload, send time-out", true, 300, 10000},
      {"open, stream time-out shorter than the send time-out", false, 5000, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2test::Endpoint ep;
    ASSERT_TRUE(ep.start());
    Handle h = connect(ep.port(), c.send_timeout_ms);
    h->stream_timeout_ms = c.stream_timeout_ms;
    std::string body = h2test::pattern(256 << 10, 5);
    Stream s;
    int32_t res = 0;
    if (c.upload) {
      s = open_stream(h.get(), &res);
      ASSERT_EQ(res, 0);
    }
    // The slow peer gives up being slow after a while, so a wait that is
    // not bounded still ends, late.
    g_slow_until = steady_ms() + 6000;
    auto t0 = Clock::now();
    if (c.upload) {
      res = vexa_http2_fileupload_send_data(s.get(), reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<uint32_t>(body.size()));
    } else {
      s = open_stream(h.get(), &res);
    }
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(res, 0);
    EXPECT_LT(ms, std::min(c.send_timeout_ms, c.stream_timeout_ms) + 1500);
    g_slow_until = 0;
    s.reset();
    vexa_http2_disconnect(h.get());
  }
}

TEST_F(H2Bounds, UploadsSurviveTheWallClockSetBackOrAhead) {
  const int64_t steps[] = {-1000, 1000, -3600000, 3600000};
  for (int64_t step : steps) {
    SCOPED_TRACE(testing::Message() << "clock step " << step << " ms");
    h2test::Endpoint ep;
    ASSERT_TRUE(ep.start({"--window", "65535"}));
    Handle h = connect(ep.port());
    std::thread pump([&] {
      while (vexa_http2_recv(h.get()) >= 0) {
      }
    });
    int32_t res = 0;
    Stream s = open_stream(h.get(), &res);
    ASSERT_EQ(res, 0);
    std::string body = h2test::pattern(1 << 20, 9);
    g_step_ms = step;
    g_step_armed = true;
    res = vexa_http2_fileupload_send_data(s.get(), reinterpret_cast<const uint8_t*>(body.data()),
                                          static_cast<uint32_t>(body.size()));
    EXPECT_EQ(res, 0);
    EXPECT_FALSE(g_step_armed) << "the clock did not step during the upload";
    if (res == 0) {
      EXPECT_EQ(vexa_http2_fileupload_close_stream(s.get()), 0);
      ASSERT_NE(s->store_id, nullptr);
      EXPECT_TRUE(ep.stored(s->store_id) == body);
    }
    s.reset();
    vexa_http2_disconnect(h.get());
    pump.join();
    g_clock_offset = 0;
  }
}

}  // namespace
