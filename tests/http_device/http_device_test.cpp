// The HTTP device client against an HTTPS peer written for these tests
// (http_peer.py): token authentication, topic posts, answers and the ways a
// server can misbehave.
#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_http.h"
#include "norva_test/support.h"
#include "posix_port.h"
#include "tls_test_server.h"
#include "vexa_http_api.h"
#include "vexa_state.h"
#include "vexa_sysdep.h"

namespace {

// Passed to the peer on its command line and set on every handle by make_handle; the auth-failure
// cases change only the device name or the secret to get other answers.
const char kProductKey[] = "pk1";
const char kDeviceName[] = "dev1";
const char kDeviceSecret[] = "s3cr3t";

// Runs http_peer.py on a free port with the test PKI's server certificate and key and the device
// identity, then waits for its READY line; one Peer serves the whole suite.
class Peer {
 public:
  Peer() {
    const auto& pki = norva_test::test_pki();
    port_ = norva_test::free_tcp_port();
    proc_.start({norva_test::python(), norva_test::source_dir() + "/tests/http_device/http_peer.py",
                 std::to_string(port_), pki.server_crt, pki.server_key, kProductKey, kDeviceName, kDeviceSecret});
    // If READY never comes, ready_ stays false and every test then stops in SetUp, printing the
    // peer's output.
    ready_ = proc_.wait_for_output("READY");
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  std::string output() const { return proc_.output(); }

 private:
  norva_test::Process proc_;
  int port_ = 0;
  bool ready_ = false;
};

// What the handlers saw, in order: "status 200", "header K: V", "body ...", "event 0".
struct Seen {
  // Guards items so that a handler adding a packet and the test taking the list never touch the
  // vector at once.
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    items.push_back(std::move(s));
  }
  // Returning std::move(items) uses the vector's move constructor, which leaves items empty, so
  // each exchange is recorded from an empty list.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu);
    return std::move(items);
  }
};

// Turns each received packet into one line of Seen, reached through the userdata set with
// VEXA_HTTPOPT_USERDATA. The body is copied by its length, not as a C string, so bytes after a NUL
// are kept. Packet types other than these three are ignored.
void on_recv(void*, const vexa_http_recv_t* p, void* userdata) {
  auto* seen = static_cast<Seen*>(userdata);
  switch (p->type) {
    case VEXA_HTTPRECV_STATUS_CODE:
      seen->add("status " + std::to_string(p->data.status_code.code));
      break;
    case VEXA_HTTPRECV_HEADER:
      seen->add(std::string("header ") + p->data.header.key + ": " + p->data.header.value);
      break;
    case VEXA_HTTPRECV_BODY:
      seen->add("body " + std::string(reinterpret_cast<const char*>(p->data.body.buffer), p->data.body.len));
      break;
  }
}

// Records only the event type's number; the tests look for "event 0", which the token-invalid
// answers raise.
void on_event(void*, const vexa_http_event_t* e, void* userdata) {
  static_cast<Seen*>(userdata)->add("event " + std::to_string(e->type));
}

// rfind at position 0 is a prefix test. Returns the first body packet without its five-character
// prefix, or "" when no body arrived.
std::string body_of(const std::vector<std::string>& items) {
  for (const auto& s : items) {
    if (s.rfind("body ", 0) == 0) return s.substr(5);
  }
  return "";
}

// Matches whole items only, so "status 200" does not match "status 2000".
bool has(const std::vector<std::string>& items, const std::string& item) {
  for (const auto& s : items) {
    if (s == item) return true;
  }
  return false;
}

class HttpDevice : public ::testing::Test {
 protected:
  // Installs the POSIX port file before any vexa call, starts one peer for the suite and reads the
  // CA certificate once. ca_ lives until TearDownTestSuite because make_handle passes its buffer
  // to every handle's credential.
  static void SetUpTestSuite() {
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    peer_ = new Peer();
    ca_ = new std::string(norva_test::read_file(norva_test::test_pki().ca_crt));
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete ca_;
  }

  // Each test starts with a fresh handle that has not yet authenticated.
  void SetUp() override {
    ASSERT_TRUE(peer_->ready()) << peer_->output();
    h_ = make_handle(kDeviceName);
    ASSERT_NE(h_, nullptr);
  }
  // Releases h_ only when the test left it set; tests that release it themselves leave it null.
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(vexa_http_deinit(&h_), 0);
    }
  }

  // Builds a handle aimed at the local peer over TLS, trusting only the test CA, with a 2000 ms
  // receive time-out and the suite's product key and secret; only the device name varies. A
  // failing setopt is recorded with EXPECT, but the handle is still returned. Both handlers
  // receive this fixture's seen_.
  void* make_handle(const char* device_name) {
    void* h = vexa_http_init();
    if (h == nullptr) return nullptr;
    // The port option is read through a uint16_t pointer, so the int port is narrowed first.
    uint16_t port = static_cast<uint16_t>(peer_->port());
    uint32_t recv_timeout = 2000;
    vexa_sysdep_network_cred_t cred{};
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    cred.max_tls_fragment = 16384;
    cred.x509_server_cert = ca_->c_str();
    cred.x509_server_cert_len = static_cast<uint32_t>(ca_->size());
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_HOST, const_cast<char*>("127.0.0.1")), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_PORT, &port), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_NETWORK_CRED, &cred), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_RECV_TIMEOUT_MS, &recv_timeout), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_PRODUCT_KEY, const_cast<char*>(kProductKey)), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_NAME, const_cast<char*>(device_name)), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_SECRET, const_cast<char*>(kDeviceSecret)), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_RECV_HANDLER, reinterpret_cast<void*>(on_recv)), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void*>(on_event)), 0);
    EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_USERDATA, &seen_), 0);
    return h;
  }

  // One post and its answer; returns vexa_http_recv's status.
  int32_t exchange(const std::string& topic, const std::string& payload = "hello") {
    int32_t res = vexa_http_send(h_, topic.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                                 static_cast<uint32_t>(payload.size()));
    if (res < 0) return res;
    return vexa_http_recv(h_);
  }

  static Peer* peer_;
  static std::string* ca_;
  void* h_ = nullptr;
  Seen seen_;
};

Peer* HttpDevice::peer_ = nullptr;
std::string* HttpDevice::ca_ = nullptr;

// The peer's JSON answer echoes the topic, payload, content type, Connection header and a
// connection id under "conn".
TEST_F(HttpDevice, AuthenticatesThenPostsWithTheTokenOnOneConnection) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  ASSERT_EQ(exchange("/a/b", "hello"), 0);
  auto first = seen_.take();
  EXPECT_EQ(first.front(), "status 200");
  EXPECT_TRUE(has(first, "header X-Topic: /a/b"));
  EXPECT_TRUE(has(first, "header Content-Type: application/json"));
  std::string body = body_of(first);
  EXPECT_NE(body.find("\"code\":0"), std::string::npos) << body;
  EXPECT_NE(body.find("\"payload\":\"hello\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"type\":\"application/octet-stream\""), std::string::npos) << body;
  // The empty "connection" value is what long connection gives; the no-long-connection test
  // expects "close" here.
  EXPECT_NE(body.find("\"connection\":\"\""), std::string::npos) << body;
  // The body arrives once, whole, after the status and header packets.
  EXPECT_EQ(first.back().rfind("body ", 0), 0u);

  ASSERT_EQ(exchange("/a/c", std::string(1000, 'x')), 0);
  std::string second = body_of(seen_.take());
  // Takes the text from "\"conn\":" to the end, and only its first 9 characters are compared. If
  // the key were missing, find gives npos and substr throws std::out_of_range.
  auto conn = [](const std::string& b) { return b.substr(b.find("\"conn\":")); };
  EXPECT_EQ(conn(second).substr(0, 9), conn(body).substr(0, 9)) << "long connection reused";
  EXPECT_NE(second.find(std::string(1000, 'x')), std::string::npos);
}

TEST_F(HttpDevice, AuthPathCarriesVersionAndExtendedDeviceInfo) {
  // The extra info must follow the version parameter in the auth path, which the /last-auth answer
  // is expected to echo.
  ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_EXTEND_DEVINFO, const_cast<char*>("lang=C&model=x1")), 0);
  ASSERT_EQ(vexa_http_auth(h_), 0);
  ASSERT_EQ(exchange("/last-auth"), 0);
  EXPECT_NE(body_of(seen_.take()).find("\"path\":\"/auth?_v=dur-u-4.0.0&lang=C&model=x1\""), std::string::npos);
}

// Each case uses its own handle, so a failed auth cannot leave state on h_. STATE_HTTP_NOT_AUTHED
// from the send shows no token was kept, and deinit must null the pointer.
TEST_F(HttpDevice, AuthFailuresKeepNoToken) {
  struct Case {
    const char* device_name;
    const char* secret;
    int32_t expected;
  } cases[] = {
      {kDeviceName, "wrong-secret", STATE_HTTP_AUTH_CODE_NOT_200},
      {"notoken", kDeviceSecret, STATE_HTTP_AUTH_TOKEN_MISSING},
      // A token with CR LF inside would split the Password header line,
      // whether the answer holds them raw (not valid JSON) or as escapes.
      {"badtoken", kDeviceSecret, STATE_HTTP_AUTH_TOKEN_MISSING},
      {"ctltoken", kDeviceSecret, STATE_HTTP_AUTH_TOKEN_MISSING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_name);
    void* h = make_handle(c.device_name);
    ASSERT_NE(h, nullptr);
    // make_handle sets the suite secret, so it is overridden here; only the wrong-secret case
    // actually changes it.
    ASSERT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_SECRET, const_cast<char*>(c.secret)), 0);
    EXPECT_EQ(vexa_http_auth(h), c.expected);
    EXPECT_EQ(vexa_http_send(h, "/a", reinterpret_cast<const uint8_t*>("x"), 1), STATE_HTTP_NOT_AUTHED);
    EXPECT_EQ(vexa_http_deinit(&h), 0);
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(HttpDevice, TokenIsReadAsAJsonStringWithItsEscapesDecoded) {
  // The answer holds "token" inside another string first, spaces around the
  // colon, and \" \/ \u0041 \\ and a surrogate pair in the token.
  void* h = make_handle("esctoken");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vexa_http_auth(h), 0);
  // Reads the token through the core_http_handle_t layout. The expected bytes are the answer's
  // escapes decoded.
  EXPECT_STREQ(static_cast<core_http_handle_t*>(h)->token, "t\"o/kA\\z\xF0\x9F\x98\x80");
  // exchange works only on h_, so this handle is swapped in for one post and back again; h_ stays
  // for TearDown, and h gets its own deinit.
  std::swap(h, h_);
  ASSERT_EQ(exchange("/a"), 0);
  std::swap(h, h_);
  auto items = seen_.take();
  EXPECT_FALSE(has(items, "event 0")) << "the peer accepted the token";
  EXPECT_NE(body_of(items).find("\"code\":0"), std::string::npos);
  EXPECT_EQ(vexa_http_deinit(&h), 0);
}

TEST_F(HttpDevice, TopicWithControlCharactersIsRefusedBeforeAnyNetworkUse) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  // The peer's output so far is a mark; a REQ line after it would show that a refused topic
  // reached the network.
  size_t requests = peer_->output().size();
  // Topics with CR LF, a space, a tab, DEL, another control byte and a trailing LF must each give
  // STATE_USER_INPUT_OUT_OF_RANGE.
  for (const char* topic : {"/a\r\nX-Evil: 1", "/a b", "/a\tb", "/a\x7f", "/a\x01", "/a\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(topic)));
    EXPECT_EQ(vexa_http_send(h_, topic, reinterpret_cast<const uint8_t*>("x"), 1), STATE_USER_INPUT_OUT_OF_RANGE);
  }
  EXPECT_EQ(peer_->output().find("REQ", requests), std::string::npos) << peer_->output().substr(requests);
  // A clean topic on the same handle still goes through after the refusals.
  ASSERT_EQ(exchange("/a/b"), 0);
  EXPECT_NE(body_of(seen_.take()).find("\"topic\":\"/a/b\""), std::string::npos);
}

// The auth results show the order of the checks: product key, device name, secret, then host, each
// reported only once the one before is set. A zero-length payload and the VEXA_HTTPOPT_MAX option
// are out of range. A null value is STATE_USER_INPUT_NULL.
TEST_F(HttpDevice, MissingIdentityOrTokenIsRefusedWithoutNetwork) {
  void* h = vexa_http_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vexa_http_send(h, "/a", reinterpret_cast<const uint8_t*>("x"), 1), STATE_HTTP_NOT_AUTHED);
  EXPECT_EQ(vexa_http_recv(h), STATE_SYS_NETWORK_NOT_CONNECTED);
  EXPECT_EQ(vexa_http_auth(h), STATE_USER_INPUT_PRODUCT_KEY_MISSING);
  vexa_http_setopt(h, VEXA_HTTPOPT_PRODUCT_KEY, const_cast<char*>(kProductKey));
  EXPECT_EQ(vexa_http_auth(h), STATE_USER_INPUT_DEVICE_NAME_MISSING);
  vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_NAME, const_cast<char*>(kDeviceName));
  EXPECT_EQ(vexa_http_auth(h), STATE_USER_INPUT_DEVICE_SECRET_MISSING);
  vexa_http_setopt(h, VEXA_HTTPOPT_DEVICE_SECRET, const_cast<char*>(kDeviceSecret));
  EXPECT_EQ(vexa_http_auth(h), STATE_USER_INPUT_HOST_MISSING);
  EXPECT_EQ(vexa_http_send(h, "/a", reinterpret_cast<const uint8_t*>("x"), 0), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_MAX, &h), STATE_USER_INPUT_OUT_OF_RANGE);
  EXPECT_EQ(vexa_http_setopt(h, VEXA_HTTPOPT_PORT, nullptr), STATE_USER_INPUT_NULL);
  EXPECT_EQ(vexa_http_deinit(&h), 0);
}

TEST_F(HttpDevice, TokenInvalidAnswersRaiseTheEventBeforeTheBody) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  ASSERT_EQ(exchange("/expire"), 0);
  auto expired = seen_.take();
  ASSERT_GE(expired.size(), 2u);
  // "event 0" must be the item just before the last one, the body. This way the event handler
  // hears of the invalid token before the body is handed over.
  EXPECT_EQ(expired[expired.size() - 2], "event 0");
  EXPECT_NE(expired.back().find("\"code\":20003"), std::string::npos);

  // The peer forgets every token: the next post is answered 20001.
  ASSERT_EQ(exchange("/revoke"), 0);
  // The /revoke answer itself raises no event.
  EXPECT_FALSE(has(seen_.take(), "event 0"));
  ASSERT_EQ(exchange("/a"), 0);
  auto rejected = seen_.take();
  EXPECT_EQ(rejected[rejected.size() - 2], "event 0");
  EXPECT_NE(rejected.back().find("\"code\":20001"), std::string::npos);

  // Authenticating again gives a token the peer accepts.
  ASSERT_EQ(vexa_http_auth(h_), 0);
  ASSERT_EQ(exchange("/a"), 0);
  EXPECT_FALSE(has(seen_.take(), "event 0"));
}

TEST_F(HttpDevice, AnswerWithoutLengthEndsAfterHeadersAndTheNextPostStartsClean) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  // With no Content-Length, recv stops after the headers with STATE_HTTP_BODY_NONE, and no body
  // packet is recorded.
  EXPECT_EQ(exchange("/nolength"), STATE_HTTP_BODY_NONE);
  auto items = seen_.take();
  EXPECT_EQ(items.front(), "status 200");
  EXPECT_EQ(body_of(items), "");
  // The unread body must not be taken for the next answer's head.
  ASSERT_EQ(exchange("/after"), 0);
  EXPECT_NE(body_of(seen_.take()).find("\"topic\":\"/after\""), std::string::npos);
}

// Answers no well-behaved server sends (http_peer.py, RAW): each is refused
// or read by the HTTP/1.1 framing rules, and whatever it left on its
// connection never becomes the answer to the next post.
TEST_F(HttpDevice, HostileAnswersFollowTheFramingRulesAndNeverReachTheNextExchange) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  // result is exchange's expected status. seen and unseen hold items in Seen's text format. By
  // these cases, interim 1xx answers are dropped whole, with their headers, while 101 is refused.
  // Two equal Content-Length values are accepted; two different ones are refused.
  struct Case {
    const char* name;
    int32_t result;
    std::vector<std::string> seen;    // packets that must arrive
    std::vector<std::string> unseen;  // packets that must not
  } cases[] = {
      {"two-lengths", STATE_HTTP_RESPONSE_INVALID, {"status 200"}, {"body hello12"}},
      {"same-lengths", 0, {"status 200", "body hello"}, {}},
      {"bad-length", STATE_HTTP_RESPONSE_INVALID, {}, {"body hello"}},
      {"length-and-chunked", STATE_HTTP_RESPONSE_INVALID, {}, {"body 5\r\nhe"}},
      {"continue", 0, {"status 200", "body hello"}, {"status 100"}},
      {"early-hints", 0, {"status 200", "header Content-Length: 5", "body hello"},
       {"status 103", "header Link: </a>", "header Content-Length: 9"}},
      {"switching", STATE_HTTP_RESPONSE_INVALID, {}, {"status 101"}},
      {"http-named-header", 0, {"status 200", "header Http-Trace: 404", "body hello"}, {"status 404"}},
      {"second-status-line", STATE_HTTP_RESPONSE_INVALID, {"status 200"}, {"status 404", "body hello"}},
      {"no-status-line", STATE_HTTP_STATUS_LINE_INVALID, {}, {"body hello"}},
      {"space-before-colon", STATE_HTTP_RESPONSE_INVALID, {}, {"body hello"}},
      {"loose-spacing", 0, {"header content-length: 5", "header X-Tab: v", "body hello"}, {}},
      {"stale-answer", 0, {"body {\"code\":0}"}, {"event 0"}},
  };
  // Each case is followed by /after on the same handle. Its answer must hold its own topic and
  // raise no event, showing that leftovers of the hostile answer were dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(std::string("/raw/") + c.name), c.result);
    auto items = seen_.take();
    for (const auto& s : c.seen) EXPECT_TRUE(has(items, s)) << s;
    for (const auto& s : c.unseen) EXPECT_FALSE(has(items, s)) << s;
    EXPECT_EQ(exchange("/after"), 0) << "the next post gets its own answer";
    auto after = seen_.take();
    EXPECT_NE(body_of(after).find("\"topic\":\"/after\""), std::string::npos) << body_of(after);
    EXPECT_FALSE(has(after, "event 0"));
  }
}

TEST_F(HttpDevice, AnswerWithConnectionCloseIsNotFollowedByAnotherPostOnItsConnection) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  ASSERT_EQ(exchange("/conn-close"), 0);
  std::string first = body_of(seen_.take());
  ASSERT_EQ(exchange("/after"), 0);
  std::string after = body_of(seen_.take());
  // Different 9-character ids mean the client opened a new connection after the answer that asked
  // to close.
  auto conn = [](const std::string& b) { return b.substr(b.find("\"conn\":"), 9); };
  EXPECT_NE(conn(first), conn(after)) << first << " " << after;
}

std::mutex g_log_mu;
// Codes passed to the state log callback. The test clears the list before each case and searches
// it afterwards.
std::vector<int32_t> g_log_codes;
int32_t record_log(int32_t code, const char*) {
  std::lock_guard<std::mutex> l(g_log_mu);
  g_log_codes.push_back(code);
  return 0;
}

// A server that goes away (FIN without close_notify) in the middle of an
// answer: the receive ends at once with the network's status and the
// network-error log line, not after spinning through its time-out.
TEST_F(HttpDevice, ServerHangUpEndsTheAnswerAtOnceAsANetworkError) {
  // The receive time-out is 4000 ms, so the 2000 ms bound below shows the hang-up ended the
  // receive rather than the time-out.
  uint32_t timeout = 4000;
  ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_RECV_TIMEOUT_MS, &timeout), 0);
  ASSERT_EQ(vexa_http_auth(h_), 0);
  // Installed after auth and removed with nullptr at the end, so only the exchanges' log codes are
  // searched.
  vexa_state_set_logcb(record_log);
  for (const char* name : {"hangup-head", "hangup-body"}) {
    SCOPED_TRACE(name);
    {
      std::lock_guard<std::mutex> l(g_log_mu);
      g_log_codes.clear();
    }
    auto start = std::chrono::steady_clock::now();
    // Two cases: the hang-up comes inside the head or inside the body.
    EXPECT_EQ(exchange(std::string("/raw/") + name), STATE_PORT_TLS_RECV_PEER_CLOSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    {
      std::lock_guard<std::mutex> l(g_log_mu);
      EXPECT_NE(std::find(g_log_codes.begin(), g_log_codes.end(), STATE_HTTP_LOG_NETWORK_ERROR), g_log_codes.end());
    }
    // Drops the packets of the cut answer before checking the reconnect.
    seen_.take();
    ASSERT_EQ(exchange("/after"), 0) << "the next post reconnects";
    EXPECT_NE(body_of(seen_.take()).find("\"topic\":\"/after\""), std::string::npos);
  }
  vexa_state_set_logcb(nullptr);
}

TEST_F(HttpDevice, HeaderLineMustFitTheLineBuffer) {
  ASSERT_EQ(vexa_http_auth(h_), 0);
  // The default 128-byte buffer holds 126 characters and CR LF.
  struct Case {
    int length;
    int32_t expected;
  } cases[] = {{126, 0}, {127, STATE_HTTP_HEADER_TOO_LONG}, {20, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(exchange("/header/" + std::to_string(c.length)), c.expected);
    seen_.take();
    ASSERT_EQ(exchange("/after"), 0) << "a later exchange still works";
    EXPECT_NE(body_of(seen_.take()).find("\"topic\":\"/after\""), std::string::npos);
  }
}

TEST_F(HttpDevice, StalledServerTimesOut) {
  // A 300 ms time-out. The 1500 ms bound below leaves room for TLS and scheduling, but is too
  // short for the 2000 ms set by make_handle.
  uint32_t timeout = 300;
  ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_RECV_TIMEOUT_MS, &timeout), 0);
  ASSERT_EQ(vexa_http_auth(h_), 0);
  struct Case {
    const char* topic;
    int32_t expected;
  } cases[] = {{"/stall-head", STATE_HTTP_HEADER_TIMEOUT}, {"/stall-body", STATE_HTTP_RECV_TIMEOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(c.topic), c.expected);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(1500));
    seen_.take();
    ASSERT_EQ(exchange("/after"), 0);
    EXPECT_NE(body_of(seen_.take()).find("\"topic\":\"/after\""), std::string::npos);
  }
}

// A name server that never answers: like the C library's own resolver, a
// look-up gives up after 10 s, or when the test ends.
std::mutex g_dns_mu;
// Waiting look-ups end when this flag is set under g_dns_mu. It is cleared before each case and
// set after it.
std::condition_variable g_dns_cv;
bool g_dns_released = false;

// Has getaddrinfo's signature. Waits until released or for 10 s, then always fails with EAI_AGAIN,
// the temporary-failure code.
int never_answers(const char*, const char*, const addrinfo*, addrinfo**) {
  std::unique_lock<std::mutex> lock(g_dns_mu);
  g_dns_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_dns_released; });
  return EAI_AGAIN;
}

TEST_F(HttpDevice, CallsEndWithinTheConnectTimeOutWhateverTheNameServerOrHandshakeDo) {
  port_net_test::TricklePeer trickler;
  ASSERT_TRUE(trickler.start(150, 6000));
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool silent_dns;
  };
  const Case cases[] = {
      {"look-up never answered", "api.never-answers.example", 443, true},
      {"peer trickles the handshake", "127.0.0.1", trickler.port(), false},
  };
  // auth must fail, and within this 600 ms connect time-out plus 1500 ms slack, whether the
  // resolver never answers or the handshake trickles.
  const uint32_t connect_timeout = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_dns_mu);  // look-ups of earlier cases may still wait
      g_dns_released = false;
    }
    // The silent resolver is used only for the look-up case, and is reset to nullptr after every
    // case.
    if (c.silent_dns) core_sysdep_network_set_resolver(never_answers);
    uint16_t port = static_cast<uint16_t>(c.port);
    uint32_t timeout = connect_timeout;
    ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_HOST, const_cast<char*>(c.host.c_str())), 0);
    ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_PORT, &port), 0);
    ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_CONNECT_TIMEOUT_MS, &timeout), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(vexa_http_auth(h_), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              connect_timeout + 1500);
    core_sysdep_network_set_resolver(nullptr);
    // The flag is set under the lock before notify_all, so a waiting look-up cannot miss it.
    std::lock_guard<std::mutex> lock(g_dns_mu);
    g_dns_released = true;
    g_dns_cv.notify_all();
  }
}

TEST_F(HttpDevice, WithoutLongConnectionEveryPostAsksToCloseAndReconnects) {
  uint8_t off = 0;
  ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_LONG_CONNECTION, &off), 0);
  ASSERT_EQ(vexa_http_auth(h_), 0);
  ASSERT_EQ(exchange("/one"), 0);
  std::string one = body_of(seen_.take());
  ASSERT_EQ(exchange("/two"), 0);
  std::string two = body_of(seen_.take());
  EXPECT_NE(one.find("\"connection\":\"close\""), std::string::npos) << one;
  // Compares 10 characters from "\"conn\":"; different ids show the second post used a new
  // connection.
  auto conn = [](const std::string& b) { return b.substr(b.find("\"conn\":"), 10); };
  EXPECT_NE(conn(one), conn(two));
}

TEST_F(HttpDevice, ReleaseWaitsForARunningCallThenGivesUpAndCanBeRetried) {
  uint32_t recv_timeout = 1500, deinit_timeout = 200;
  ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_RECV_TIMEOUT_MS, &recv_timeout), 0);
  ASSERT_EQ(vexa_http_setopt(h_, VEXA_HTTPOPT_DEINIT_TIMEOUT_MS, &deinit_timeout), 0);
  ASSERT_EQ(vexa_http_auth(h_), 0);
  // /stall-head keeps the reader's recv waiting for the 1500 ms header time-out.
  ASSERT_EQ(vexa_http_send(h_, "/stall-head", reinterpret_cast<const uint8_t*>("x"), 1), 0);
  int32_t recv_res = 0;
  std::thread reader([&] { recv_res = vexa_http_recv(h_); });
  auto* h = static_cast<core_http_handle_t*>(h_);
  // Polls exec_count under the handle's data mutex until the reader is inside recv; a deinit
  // called before that would not find a running call.
  ASSERT_TRUE(norva_test::wait_until([&] {
    g_vexa_sysdep_portfile.core_sysdep_mutex_lock(h->data_mutex);
    bool running = h->exec_count == 1;
    g_vexa_sysdep_portfile.core_sysdep_mutex_unlock(h->data_mutex);
    return running;
  }));
  // A copy, so that a deinit which nulled its argument would still leave h_ for the later steps.
  // With a running call and a 200 ms deinit time-out, deinit must return STATE_HTTP_DEINIT_TIMEOUT
  // and keep the pointer.
  void* alias = h_;
  EXPECT_EQ(vexa_http_deinit(&alias), STATE_HTTP_DEINIT_TIMEOUT);
  EXPECT_EQ(alias, h_) << "handle kept";
  // While a release is pending, new calls get STATE_HANDLE_RELEASING.
  EXPECT_EQ(vexa_http_auth(h_), STATE_HANDLE_RELEASING);
  reader.join();
  EXPECT_EQ(recv_res, STATE_HTTP_HEADER_TIMEOUT);
  // Once the reader has returned, the same release succeeds and nulls h_.
  EXPECT_EQ(vexa_http_deinit(&h_), 0);
  EXPECT_EQ(h_, nullptr);
}

}  // namespace
