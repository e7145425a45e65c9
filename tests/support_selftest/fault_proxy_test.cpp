/*
 * Tests the fault proxy with a local echo server placed behind it. The client's bytes go through
 * the proxy to the server and come back the same way, so any fault the proxy applies shows up in
 * what the client reads. SetUp starts the proxy toward the echo port, connects a single client and
 * waits until the proxy reports that connection as active, so each command a test sends applies to
 * that live connection. Commands are plain text sent through ok or command, and some tests compare
 * the reply text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "norva_test/fault_proxy.h"

using namespace norva_test;
using Clock = std::chrono::steady_clock;

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An echo server on a loopback port, one connection at a time.
class EchoServer {
 public:
  // Binding port 0 lets the kernel choose the port; it is read back so the proxy can target it.
  // The serving thread starts only after listen.
  EchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before shutdown, so the serving loops see it on their next wake-up, at most 50 ms
  // later.
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  // Both polls time out every 50 ms so that stop_ is checked regularly. A connection is echoed
  // until the peer closes, an error occurs or a send is short; only then is the next connection
  // accepted.
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      char buf[4096];
      ssize_t n;
      while (!stop_) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        if ((n = ::recv(fd, buf, sizeof buf, 0)) <= 0) break;
        if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    }
  }
  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads until `want` bytes, EOF, an error or the time-out; errno_out gets the error.
std::string read_some(int fd, size_t want, int timeout_ms, int* errno_out = nullptr) {
  std::string out;
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < want && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 20 ms slices so the deadline is still checked when no data arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returning 0 is an orderly end of stream and stores 0. A negative result stores errno,
    // such as ECONNRESET. A time-out leaves errno_out unchanged.
    if (n <= 0) {
      if (errno_out) *errno_out = n < 0 ? errno : 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Repeats a to z, so a lost, doubled or reordered chunk changes the string.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy.start(echo.port()));
    fd = connect_to(proxy.port());
    ASSERT_GE(fd, 0);
    // Waiting for one active connection makes sure the commands in each test reach this client's
    // connection.
    ASSERT_TRUE(proxy.wait_active(1));
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  // In a void helper, a failing ASSERT only returns from the helper, not from the test.
  void send_all(const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

  EchoServer echo;
  FaultProxy proxy;
  int fd = -1;
};

}  // namespace

TEST_F(FaultProxyTest, PassesBytesThroughInOrder) {
  std::string data = pattern(200000);
  // The write runs in another thread: if the test sent all 200000 bytes before reading, the socket
  // buffers could fill and both sides would block.
  std::thread writer([&] { send_all(data); });
  EXPECT_EQ(read_some(fd, data.size(), 10000), data);
  writer.join();
}

TEST_F(FaultProxyTest, StallHoldsBytesAndResumeDeliversThemInOrder) {
  ASSERT_TRUE(proxy.ok("stall up -1"));
  send_all("hello");
  // Nothing arrives within 300 ms while the proxy is stalled.
  EXPECT_EQ(read_some(fd, 5, 300), "");
  ASSERT_TRUE(proxy.ok("resume"));
  EXPECT_EQ(read_some(fd, 5, 5000), "hello");
}

TEST_F(FaultProxyTest, DelayIsAddedInEachDirection) {
  ASSERT_TRUE(proxy.ok("delay both 100"));
  auto t0 = Clock::now();
  send_all("x");
  EXPECT_EQ(read_some(fd, 1, 5000), "x");
  // 100 ms is added toward the server and again on the echo back, so the round trip takes at least
  // 200 ms.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));
}

TEST_F(FaultProxyTest, CutForwardsExactlyNBytesThenCloses) {
  // Of the 20 echoed bytes the client gets only the first 7, then the stream ends.
  ASSERT_EQ(proxy.command("cut down 7"), "ok 1");
  send_all(pattern(20));
  int err = -1;
  EXPECT_EQ(read_some(fd, 20, 5000, &err), pattern(7));
  EXPECT_EQ(err, 0);  // an orderly end of stream
}

TEST_F(FaultProxyTest, ResetGivesTheClientAConnectionReset) {
  send_all("a");
  ASSERT_EQ(read_some(fd, 1, 5000), "a");
  ASSERT_EQ(proxy.command("reset"), "ok 1");
  int err = -1;
  read_some(fd, 1, 5000, &err);
  EXPECT_EQ(err, ECONNRESET);
}

TEST_F(FaultProxyTest, DropDiscardsTheRestButKeepsTheConnectionOpen) {
  ASSERT_TRUE(proxy.ok("drop down 3"));
  send_all("abcdef");
  EXPECT_EQ(read_some(fd, 6, 500), "abc");
  // The stats reply is JSON text. Finding one active connection shows the connection survived the
  // dropped bytes.
  EXPECT_TRUE(proxy.command("stats").find("\"active\": 1,") != std::string::npos);
}

TEST_F(FaultProxyTest, RateCapSlowsTheTransfer) {
  ASSERT_TRUE(proxy.ok("rate down 100000"));
  std::string data = pattern(50000);
  auto t0 = Clock::now();
  send_all(data);
  EXPECT_EQ(read_some(fd, data.size(), 10000), data);
  // The lower bound shows the rate cap slowed down the echo.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
}

TEST_F(FaultProxyTest, BadCommandsAreRefused) {
  // rfind at position 0 tests that the reply starts with err.
  for (const char* c : {"delay sideways 5", "bogus", "cut up", "stall"})
    EXPECT_EQ(proxy.command(c).rfind("err", 0), 0u) << c;
}
