// The connection and stream API used directly: options, connect checks,
// keep-alive PINGs, request validation, flow control and resumed uploads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "h2_endpoint_fixture.h"
#include "posix_port.h"
#include "vexa_http2_api.h"
#include "vexa_state.h"

namespace {

using namespace std::chrono_literals;

// The deleter passes the address of the pointer, as deinit expects. The unique_ptr releases the
// handle even when an ASSERT leaves the test early.
struct HandleDeleter {
  void operator()(http2_handle_t* h) const { vexa_http2_deinit(&h); }
};
using Handle = std::unique_ptr<http2_handle_t, HandleDeleter>;

// Streams are declared after their handle in every test, so they are destroyed first and deinit
// always runs while the handle still exists.
struct StreamDeleter {
  void operator()(http2_stream_t* s) const { vexa_http2_fileupload_deinit(&s); }
};
using Stream = std::unique_ptr<http2_stream_t, StreamDeleter>;

// Atomic because the test thread reads it while a Pump thread may be receiving. Tests that count
// events reset it first.
std::atomic<int> g_disconnected{0};
// Every event type other than a disconnect is ignored.
void on_event(http2_handle_t*, const vexa_http2_event_t* e, void*) {
  if (e->type == VEXA_HTTP2EVT_DISCONNECTED) g_disconnected++;
}

class H2Connection : public ::testing::Test {
 protected:
  // Puts the default portfile back in place, so the real clock and the real network send are used
  // whatever an earlier suite installed.
  void SetUp() override {
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    ca_ = norva_test::read_file(norva_test::test_pki().ca_crt);
    g_disconnected = 0;
  }

  // A configured handle for the test device at port (not connected).
  Handle make(int port, const char* secret = h2test::kDeviceSecret) {
    // Sets up a CA-certificate TLS credential, the loopback host, the test device and the event
    // handler. It does not connect.
    Handle h(vexa_http2_init());
    EXPECT_TRUE(h);
    uint16_t p = static_cast<uint16_t>(port);
    vexa_sysdep_network_cred_t cred{};
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    cred.max_tls_fragment = 16384;
    cred.x509_server_cert = ca_.c_str();
    cred.x509_server_cert_len = static_cast<uint32_t>(ca_.size());
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_HOST, const_cast<char*>("127.0.0.1")), 0);
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_PORT, &p), 0);
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_PRODUCT_KEY, const_cast<char*>(h2test::kProductKey)), 0);
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_NAME, const_cast<char*>(h2test::kDeviceName)), 0);
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_SECRET, const_cast<char*>(secret)), 0);
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_CRED, &cred), 0);
    EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_EVENT_HANDLER, reinterpret_cast<void*>(on_event)), 0);
    return h;
  }

  // Pumps the connection on its own thread until the pump ends.
  class Pump {
   public:
    // The thread starts inside the constructor and calls recv until it returns a negative value.
    // It then stores that value for join and ended.
    explicit Pump(http2_handle_t* h) : t_([this, h] {
        int32_t r;
        while ((r = vexa_http2_recv(h)) >= 0) {
        }
        result_ = r;
      }) {}
    // Joining here blocks until recv fails, so each test disconnects the handle, or lets the
    // server end the connection, before a Pump goes out of scope.
    ~Pump() {
      if (t_.joinable()) t_.join();
    }
    int32_t join() {
      t_.join();
      return result_;
    }
    // The loop stores only negative results, so 1 can never be a real outcome and marks a pump
    // that is still running.
    bool ended() const { return result_ != 1; }

   private:
    // Declared before t_ so that it is built before the thread starts and writes to it; keep this
    // order.
    std::atomic<int32_t> result_{1};
    std::thread t_;
  };

  std::string ca_;
};

// Option 13 lies outside the enum range. A null value or a null handle gives
// STATE_USER_INPUT_NULL. The reserved option is accepted and has no effect. Deinit refuses a
// pointer to a null handle.
TEST_F(H2Connection, SetoptRefusesUnknownOptionsAndNullArguments) {
  Handle h(vexa_http2_init());
  ASSERT_TRUE(h);
  uint32_t v = 1;
  EXPECT_EQ(vexa_http2_setopt(h.get(), static_cast<vexa_http2_option_t>(13), &v), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_PORT, nullptr), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_http2_setopt(nullptr, VEXA_H2_OPT_PORT, &v), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_http2_setopt(h.get(), VEXA_H2_OPT_RESERVED, &v), 0);
  http2_handle_t* null_handle = nullptr;
  EXPECT_EQ(vexa_http2_deinit(&null_handle), STATE_USER_INPUT_NULL);
}

TEST_F(H2Connection, ConnectChecksCredentialAndDeviceBeforeTouchingTheNetwork) {
  // Since nothing listens on this port, each code below can only come from a check made before
  // connecting.
  int port = norva_test::free_tcp_port();  // nothing listens: a network attempt would fail differently
  {
    Handle h(vexa_http2_init());
    // A bare handle has no credential at all.
    EXPECT_EQ(vexa_http2_connect(h.get()), STATE_HTTP2_CRED_MISSING);
  }
  {
    Handle h = make(port);
    vexa_sysdep_network_cred_t psk{};
    psk.option = VEXA_SYSDEP_NETWORK_CRED_PSK;
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_CRED, &psk);
    // A PSK credential is refused, so only CA-certificate mode gets past this check.
    EXPECT_EQ(vexa_http2_connect(h.get()), STATE_HTTP2_CRED_MODE_INVALID);
  }
  {
    Handle h(vexa_http2_init());
    vexa_sysdep_network_cred_t cred{};
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_CRED, &cred);
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PRODUCT_KEY, const_cast<char*>("pk"));
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_NAME, const_cast<char*>("dn"));
    // Credential, product key and device name are present, but there is no device secret.
    EXPECT_EQ(vexa_http2_connect(h.get()), STATE_HTTP2_AUTH_INFO_MISSING);
  }
  EXPECT_EQ(vexa_http2_connect(nullptr), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_http2_recv(nullptr), STATE_USER_INPUT_NULL);
}

TEST_F(H2Connection, SilentServerIsGivenUpAfterThreeUnansweredPings) {
  h2test::Endpoint ep;
  // The silent server never answers PINGs. At a 100 ms interval, giving up after three unanswered
  // PINGs takes at least 300 ms, and the upper bound of 3 s catches a wait that is far too long.
  ASSERT_TRUE(ep.start({"--silent"}));
  Handle h = make(ep.port());
  uint32_t interval = 100;
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_INTERVAL_MS, &interval);
  ASSERT_EQ(vexa_http2_connect(h.get()), 0);
  auto t0 = std::chrono::steady_clock::now();
  Pump pump(h.get());
  // The pump ends with STATE_HTTP2_DISCONNECTED and exactly one disconnect event.
  EXPECT_EQ(pump.join(), STATE_HTTP2_DISCONNECTED);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(g_disconnected.load(), 1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(H2Connection, AnsweredPingsKeepTheConnectionAndDisabledPingsAreNeverCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    uint8_t ping;
  };
  // A server that answers keeps the connection alive. With PINGs disabled, silence from the server
  // is never counted.
  for (const Case& c : {Case{"answering server, pings on", {}, 1}, Case{"silent server, pings off", {"--silent"}, 0}}) {
    SCOPED_TRACE(c.name);
    g_disconnected = 0;
    h2test::Endpoint ep;
    ASSERT_TRUE(ep.start(c.flags));
    Handle h = make(ep.port());
    uint32_t interval = 40;
    uint8_t ping = c.ping;
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_INTERVAL_MS, &interval);
    vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_ENABLE, &ping);
    ASSERT_EQ(vexa_http2_connect(h.get()), 0);
    auto until = std::chrono::steady_clock::now() + 600ms;  // about 15 ping intervals
    int32_t r = 0;
    while (r >= 0 && std::chrono::steady_clock::now() < until) r = vexa_http2_recv(h.get());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_disconnected.load(), 0);
  }
}

// The handle is never connected, so every refusal below has to happen before any network use.
TEST_F(H2Connection, RequestsWithMissingFieldsOrLongPathsAreRefusedUpFront) {
  Handle h = make(norva_test::free_tcp_port());
  Stream s(vexa_http2_fileupload_init(h.get()));
  ASSERT_TRUE(s);
  uint8_t byte = 1;
  uint32_t v = 0;
  // Upload option 4 lies outside the enum range.
  EXPECT_EQ(vexa_http2_fileupload_setopt(s.get(), static_cast<vexa_http2_upload_option_t>(4), &v),
            STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_http2_fileupload_open_stream(s.get()), STATE_HTTP2_UPLOAD_ID_MISSING);      // no file name
  EXPECT_EQ(vexa_http2_fileupload_send_data(s.get(), &byte, 1), STATE_HTTP2_UPLOAD_ID_MISSING);  // no upload id
  EXPECT_EQ(vexa_http2_fileupload_close_stream(s.get()), STATE_HTTP2_UPLOAD_ID_MISSING);
  // A zero length gives out-of-range even though there is no upload id, so the length is checked
  // before the id.
  EXPECT_EQ(vexa_http2_fileupload_send_data(s.get(), &byte, 0), STATE_USER_INPUT_OUT_OF_RANGE);

  // "/stream/<kind>/" + path must stay within 64 characters; one more here.
  std::string path(64 - 13 + 1, 'p');
  // A stream built by hand reaches the lower-level calls directly. The path is 64 - 13 + 1 = 52
  // characters, so the full path is 13 + 52 = 65 characters.
  http2_stream_t raw{};
  raw.handle = h.get();
  raw.path = path.c_str();
  raw.data_stream_id = const_cast<char*>("ds");
  EXPECT_EQ(vexa_http2_open_stream(&raw, nullptr), STATE_HTTP2_PATH_TOO_LONG);
  // With data_stream_id set on this hand-built stream, send and close are refused with
  // out-of-range.
  EXPECT_EQ(vexa_http2_send_data(&raw, &byte, 1, nullptr), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_http2_close_stream(&raw, nullptr), STATE_USER_INPUT_OUT_OF_RANGE);
  raw.data_stream_id = nullptr;

  // Product key and device name together longer than 126 characters.
  std::string long_pk(100, 'k'), long_dn(27, 'd');
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_PRODUCT_KEY, const_cast<char*>(long_pk.c_str()));
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_DEVICE_NAME, const_cast<char*>(long_dn.c_str()));
  // 100 + 27 = 127 characters, one more than the 126 allowed.
  EXPECT_EQ(vexa_http2_open_stream(s.get(), nullptr), STATE_HTTP2_PATH_TOO_LONG);
}

// Process CPU seconds (all threads).
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Adds user and system time. The microsecond parts are summed and then divided by 1e6.
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Cursor over the source string, plus a count of how many times the read callback ran.
struct Chunks {
  const std::string* data;
  size_t pos = 0;
  int calls = 0;
};

// Returns at most 1000 bytes per call, even when len is larger. Once pos reaches the end of the
// data it returns 0.
int32_t read_odd_pieces(http2_handle_t*, uint8_t* buf, uint32_t len, void* ud) {
  auto* c = static_cast<Chunks*>(ud);
  size_t n = std::min<size_t>({len, 1000, c->data->size() - c->pos});
  memcpy(buf, c->data->data() + c->pos, n);
  c->pos += n;
  c->calls++;
  return static_cast<int32_t>(n);
}

TEST_F(H2Connection, BodiesWaitForTheServersSmallWindowWithoutSpinning) {
  h2test::Endpoint ep;
  // A 65535-byte window is far below the 1 MiB bodies, so the uploads must wait for WINDOW_UPDATE
  // frames many times.
  ASSERT_TRUE(ep.start({"--window", "65535"}));
  Handle h = make(ep.port());
  uint8_t no_ping = 0;
  vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_ENABLE, &no_ping);
  ASSERT_EQ(vexa_http2_connect(h.get()), 0);
  Pump pump(h.get());

  // The second body is 1048909 bytes, so the callback hands out 1048 pieces of 1000 bytes and a
  // last piece of 909.
  std::string a = h2test::pattern(1 << 20, 21), b = h2test::pattern((1 << 20) + 333, 22);
  std::string ids[2];
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; i++) {
    Stream s(vexa_http2_fileupload_init(h.get()));
    uint8_t overwrite = 1;
    vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_FILE_NAME, const_cast<char*>("w.bin"));
    vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_OVERWRITE, &overwrite);
    ASSERT_EQ(vexa_http2_fileupload_open_stream(s.get()), 0);
    if (i == 0) {
      ASSERT_EQ(vexa_http2_fileupload_send_data(s.get(), reinterpret_cast<const uint8_t*>(a.data()),
                                                static_cast<uint32_t>(a.size())), 0);
    } else {
      uint32_t size = static_cast<uint32_t>(b.size());
      // Tells the callback upload its total size; sent_len must end at exactly that value.
      vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_FILE_SIZE, &size);
      Chunks c{&b};
      ASSERT_EQ(vexa_http2_fileupload_send_data2(s.get(), read_odd_pieces, &c), 0);
      EXPECT_EQ(s->sent_len, size);
      // Each call gives at most 1000 bytes, so at least 1048 calls are needed.
      EXPECT_GE(c.calls, static_cast<int>(size / 1000));
    }
    ASSERT_EQ(vexa_http2_fileupload_close_stream(s.get()), 0);
    ASSERT_NE(s->store_id, nullptr);
    // The id is copied into a std::string because the stream and its store_id are freed at the end
    // of this iteration.
    ids[i] = s->store_id;
  }
  double cpu = cpu_seconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vexa_http2_disconnect(h.get());
  // Disconnecting under the pump makes its recv fail with STATE_HTTP2_RECV_FAILED.
  EXPECT_EQ(pump.join(), STATE_HTTP2_RECV_FAILED);
  EXPECT_TRUE(ep.stored(ids[0]) == a);
  EXPECT_TRUE(ep.stored(ids[1]) == b);
  // Waiting for window updates blocks; a busy loop would burn a core (cpu ~ wall or more).
  EXPECT_LT(cpu, 0.6 * wall) << "cpu " << cpu << " s over " << wall << " s";
}

// A server that shuts the connection down (FIN, no close_notify) under a
// waiting request ends that request and the pump at once, whichever of the
// two reads the end, instead of leaving the request to its 10 s time-out.
TEST_F(H2Connection, ServerHangUpEndsTheWaitingRequestAndThePumpAtOnce) {
  // Short receive time-outs change whether the request or the pump reads the hang-up first, and
  // each case runs three times for the same reason.
  struct Case {
    const char* kind;
    uint32_t recv_timeout_ms;
  } cases[] = {{"open", 20}, {"open", 2}, {"send", 20}, {"send", 2}};
  for (const Case& c : cases) {
    for (int run = 0; run < 3; run++) {
      SCOPED_TRACE(testing::Message() << c.kind << " recv time-out " << c.recv_timeout_ms << " run " << run);
      h2test::Endpoint ep;
      ASSERT_TRUE(ep.start({"--hangup", c.kind}));
      Handle h = make(ep.port());
      uint8_t no_ping = 0;
      uint32_t recv_timeout = c.recv_timeout_ms;
      vexa_http2_setopt(h.get(), VEXA_H2_OPT_PING_ENABLE, &no_ping);
      vexa_http2_setopt(h.get(), VEXA_H2_OPT_RECV_TIMEOUT_MS, &recv_timeout);
      ASSERT_EQ(vexa_http2_connect(h.get()), 0);
      Pump pump(h.get());
      Stream s(vexa_http2_fileupload_init(h.get()));
      uint8_t overwrite = 1;
      vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_FILE_NAME, const_cast<char*>("h.bin"));
      vexa_http2_fileupload_setopt(s.get(), VEXA_H2_UPLOAD_OPT_OVERWRITE, &overwrite);
      auto t0 = std::chrono::steady_clock::now();
      int32_t res = vexa_http2_fileupload_open_stream(s.get());
      if (std::string(c.kind) == "send") {
        ASSERT_EQ(res, 0);
        // The clock restarts so that only the send is timed, not the open.
        t0 = std::chrono::steady_clock::now();
        res = vexa_http2_fileupload_send_data(s.get(), reinterpret_cast<const uint8_t*>("abc"), 3);
      }
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(res, 0);
      // A response time-out would mean the request waited out its own limit instead of seeing the
      // hang-up.
      EXPECT_NE(res, STATE_HTTP2_RESPONSE_TIMEOUT);
      EXPECT_LT(took, 3s);
      // The pump ends by itself: it is disconnected only if it did not.
      EXPECT_TRUE(norva_test::wait_until([&] { return pump.ended(); }, 3s));
      vexa_http2_disconnect(h.get());
      EXPECT_EQ(pump.join(), STATE_HTTP2_RECV_FAILED);
    }
  }
}

TEST_F(H2Connection, UploadIdWithoutOverwriteResumesTheUpload) {
  h2test::Endpoint ep;
  ASSERT_TRUE(ep.start());
  Handle h = make(ep.port());
  ASSERT_EQ(vexa_http2_connect(h.get()), 0);
  Pump pump(h.get());
  std::string part1 = "first part|", part2 = "second part";

  Stream first(vexa_http2_fileupload_init(h.get()));
  vexa_http2_fileupload_setopt(first.get(), VEXA_H2_UPLOAD_OPT_FILE_NAME, const_cast<char*>("r.txt"));
  ASSERT_EQ(vexa_http2_fileupload_open_stream(first.get()), 0);  // overwrite 0, no id: a new upload
  ASSERT_NE(first->upload_id, nullptr);
  ASSERT_EQ(vexa_http2_fileupload_send_data(first.get(), reinterpret_cast<const uint8_t*>(part1.data()),
                                            static_cast<uint32_t>(part1.size())), 0);
  // After one send the append position equals the bytes sent, here 11.
  EXPECT_EQ(first->next_append_position, part1.size());

  Stream resumed(vexa_http2_fileupload_init(h.get()));
  vexa_http2_fileupload_setopt(resumed.get(), VEXA_H2_UPLOAD_OPT_FILE_NAME, const_cast<char*>("r.txt"));
  // An upload id given without overwrite asks to resume the upload rather than start a new one.
  vexa_http2_fileupload_setopt(resumed.get(), VEXA_H2_UPLOAD_OPT_UPLOAD_ID, first->upload_id);
  ASSERT_EQ(vexa_http2_fileupload_open_stream(resumed.get()), 0);
  // The resumed stream takes its append position from the earlier upload, so new data goes after
  // the first 11 bytes.
  EXPECT_EQ(resumed->next_append_position, part1.size());
  EXPECT_STREQ(resumed->upload_id, first->upload_id);
  ASSERT_EQ(vexa_http2_fileupload_send_data(resumed.get(), reinterpret_cast<const uint8_t*>(part2.data()),
                                            static_cast<uint32_t>(part2.size())), 0);
  ASSERT_EQ(vexa_http2_fileupload_close_stream(resumed.get()), 0);
  ASSERT_NE(resumed->store_id, nullptr);
  EXPECT_EQ(ep.stored(resumed->store_id), part1 + part2);
  // crc64 is the decimal text of the CRC-64/ECMA value of the whole stored content, both parts
  // together.
  EXPECT_EQ(std::string(resumed->crc64), std::to_string(h2test::crc64_ecma(part1 + part2)));
  vexa_http2_disconnect(h.get());
  pump.join();
}

}  // namespace
