// Plain TCP client against loopback peers: connect, time-outs, partial
// transfers, closes and resets, DNS failure and the backup address.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "port_network_test_support.h"

using port_net_test::Handle;
using port_net_test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds elapsed on the steady clock, truncated by duration_cast.
long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

}  // namespace

// A handle connected over plain TCP to a scripted peer in the given mode.
class NetworkTcpPeer : public ::testing::Test {
protected:
    // An ASSERT inside this void helper only returns from the helper. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE so that a failed start or connect stops the test.
    void connect_to(const char *mode) {
        ASSERT_TRUE(peer.start(mode));
        port_net_test::tcp_client(h, peer.port());
        ASSERT_EQ(h.establish(), 0);
    }
    ScriptedPeer peer;
    Handle h;
};

TEST(NetworkTcp, RoundTripWithEchoPeer) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Handle h;
    port_net_test::tcp_client(h, peer.port());
    // Output printed during establish is captured, so the log lines naming the host, the port and
    // the new fd can be checked.
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), 0); });
    EXPECT_NE(out.find("establish tcp connection with server(host='127.0.0.1', port=[" +
                       std::to_string(peer.port()) + "])"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("success to establish tcp, fd="), std::string::npos) << out;

    EXPECT_EQ(h.send("hello port", 1000), 10);
    int32_t res = 0;
    // The echo peer returns exactly the 10 bytes sent, and the result count matches them.
    EXPECT_EQ(h.recv(10, 1000, &res), "hello port");
    EXPECT_EQ(res, 10);
}

TEST(NetworkTcp, PlainHandleHoldsNoTlsBlock) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Handle h;
    // The TLS pointer is null before and after plain traffic. The handle struct also stays under 1
    // KiB, so TLS state lives behind that pointer and not inline.
    EXPECT_EQ(h.raw()->tls, nullptr);
    port_net_test::tcp_client(h, peer.port());
    ASSERT_EQ(h.establish(), 0);
    EXPECT_EQ(h.send("x", 1000), 1);
    int32_t res = 0;
    EXPECT_EQ(h.recv(1, 1000, &res), "x");
    // The TLS contexts (tens of KB) are only for TLS and DTLS handles.
    EXPECT_EQ(h.raw()->tls, nullptr);
    EXPECT_LT(sizeof(*h.raw()), 1024u);
}

TEST_F(NetworkTcpPeer, SlowPeerPiecesAreGatheredAndADeadlineReturnsTheCountSoFar) {
    ASSERT_NO_FATAL_FAILURE(connect_to("slow"));  // "0123456789" in 2-byte pieces, 150 ms apart

    int32_t res = 0;
    // The first 2-byte read waits for the first piece, "01".
    std::string got = h.recv(2, 3000, &res);
    ASSERT_EQ(got, "01");
    // 400 ms see one or two more pieces, not the remaining four.
    got += h.recv(100, 400, &res);
    // With pieces every 150 ms, the 400 ms read returns 2 or 4 bytes. It is never 0 and never all
    // 8 that remain.
    EXPECT_GT(res, 0);
    EXPECT_LT(res, 8);
    // Asks for exactly the bytes still missing; for example, 10 - 4 = 6 after one extra piece. The
    // whole string must then match, so the partial reads lost or repeated nothing.
    got += h.recv(static_cast<uint32_t>(10 - got.size()), 3000, &res);
    EXPECT_EQ(got, "0123456789");
}

TEST_F(NetworkTcpPeer, SilentPeerTimeoutIsAZeroCountNotAnError) {
    ASSERT_NO_FATAL_FAILURE(connect_to("silent"));
    auto t0 = Clock::now();
    int32_t res = -1;
    // A silent peer makes the read return a count of 0 only after roughly the full 200 ms. The 195
    // ms floor allows for clock rounding.
    h.recv(16, 200, &res);
    EXPECT_EQ(res, 0);
    EXPECT_GE(ms_since(t0), 195);
    EXPECT_LT(ms_since(t0), 1500);
}

TEST_F(NetworkTcpPeer, BytesBeforeAPeerCloseAreDeliveredThenTheCloseIsReported) {
    ASSERT_NO_FATAL_FAILURE(connect_to("sendclose"));  // "bye", then close
    int32_t res = 0;
    // The read returns the 3 bytes at once, although 100 were asked for, rather than waiting out
    // 2000 ms. Only the next read reports the close.
    EXPECT_EQ(h.recv(100, 2000, &res), "bye");
    EXPECT_EQ(res, 3);
    h.recv(100, 2000, &res);
    EXPECT_EQ(res, STATE_PORT_RECV_PEER_CLOSED);
}

TEST_F(NetworkTcpPeer, SmallReadsOfABurstHandOutEveryByteOnceInOrder) {
    ASSERT_NO_FATAL_FAILURE(connect_to("echo"));
    std::string burst;
    // 3000 bytes cycling through 90 printable characters starting at '!', so any byte out of place
    // shows up as the wrong character.
    for (int i = 0; i < 3000; i++) burst += static_cast<char>('!' + i % 90);
    ASSERT_EQ(h.send(burst, 1000), static_cast<int32_t>(burst.size()));
    // Sizes below, at and above the read-ahead block, in a fixed mix.
    const uint32_t sizes[] = {1, 2, 3, 7, 255, 256, 257, 1, 600, 4};
    std::string got;
    for (size_t i = 0; got.size() < burst.size(); i++) {
        // Sizes repeat in a cycle, clamped to what remains; for example, after 2998 bytes a size
        // of 600 becomes 2.
        uint32_t want = sizes[i % (sizeof(sizes) / sizeof(sizes[0]))];
        want = std::min<uint32_t>(want, static_cast<uint32_t>(burst.size() - got.size()));
        int32_t res = 0;
        std::string piece = h.recv(want, 2000, &res);
        // The echo peer has the whole burst to return, so each read must fill its request exactly.
        ASSERT_EQ(res, static_cast<int32_t>(want)) << "at byte " << got.size();
        got += piece;
    }
    EXPECT_EQ(got, burst);
    int32_t res = 0;
    // With every byte consumed, a 100 ms read must time out with 0.
    h.recv(1, 100, &res);
    EXPECT_EQ(res, 0);  // nothing left over
}

TEST_F(NetworkTcpPeer, BytesReadAheadDoNotOutliveTheirConnection) {
    ASSERT_NO_FATAL_FAILURE(connect_to("echo"));
    ASSERT_EQ(h.send("abcdef", 1000), 6);
    int32_t res = 0;
    // One byte is read, so "bcdef" is still pending. Re-establishing must drop it, so the next
    // 2-byte read gives "XY" and not "bc".
    ASSERT_EQ(h.recv(1, 2000, &res), "a");
    ASSERT_EQ(h.establish(), 0);  // a new connection; "bcdef" belonged to the old one
    ASSERT_EQ(h.send("XY", 1000), 2);
    EXPECT_EQ(h.recv(2, 2000, &res), "XY");
}

TEST_F(NetworkTcpPeer, ByteByByteReadsEndWithThePeerClose) {
    ASSERT_NO_FATAL_FAILURE(connect_to("sendclose"));  // "bye", then close
    int32_t res = 0;
    std::string got;
    // Three 1-byte reads return "bye" one byte at a time, and only the fourth read sees the close.
    for (int i = 0; i < 3; i++) got += h.recv(1, 2000, &res);
    EXPECT_EQ(got, "bye");
    h.recv(1, 2000, &res);
    EXPECT_EQ(res, STATE_PORT_RECV_PEER_CLOSED);
}

TEST_F(NetworkTcpPeer, SendIntoAFullSocketBufferReturnsThePartialCount) {
    ASSERT_NO_FATAL_FAILURE(connect_to("noread"));
    // 16 MiB sent to a peer that never reads fills the socket buffers. Send stops at the 300 ms
    // deadline and returns the positive partial count, not an error.
    std::string big(16 * 1024 * 1024, 'x');
    auto t0 = Clock::now();
    int32_t sent = h.send(big, 300);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(big.size()));
    EXPECT_GE(ms_since(t0), 295);
    EXPECT_LT(ms_since(t0), 2000);
}

TEST_F(NetworkTcpPeer, PeerResetFailsReceiveThenSend) {
    ASSERT_NO_FATAL_FAILURE(connect_to("reset"));
    int32_t res = 0;
    // A reset shows as RECV_FAILED on receive, and the send that follows fails as well.
    h.recv(16, 2000, &res);
    EXPECT_EQ(res, STATE_PORT_RECV_FAILED);
    EXPECT_EQ(h.send("after reset", 500), STATE_PORT_SEND_FAILED);
}

TEST(NetworkTcp, ClosedPortIsRefused) {
    // free_tcp_port gives a port with no listener, so the connect is refused and the log shows the
    // errno and the failure.
    int port = norva_test::free_tcp_port();
    Handle h;
    port_net_test::tcp_client(h, port);
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), STATE_PORT_CONNECT_FAILED); });
    EXPECT_NE(out.find("connect error, errno: "), std::string::npos) << out;
    EXPECT_NE(out.find("fail to establish tcp"), std::string::npos) << out;
}

TEST(NetworkTcp, ConnectThatNeverCompletesTimesOut) {
    // Backlog 0 holds one finished connection; later handshakes stay pending.
    port_net_test::Listener full(0);
    ASSERT_GT(full.port(), 0);
    // The filler connection takes the single completed slot, so the next handshake stays pending.
    Handle filler;
    port_net_test::tcp_client(filler, full.port());
    ASSERT_EQ(filler.establish(), 0);

    Handle h;
    // A 300 ms connect time-out; establish must end with STATE_MQTT_CONNECT_TIMEOUT near that
    // mark, not hang.
    port_net_test::tcp_client(h, full.port(), 300);
    auto t0 = Clock::now();
    EXPECT_EQ(h.establish(), STATE_MQTT_CONNECT_TIMEOUT);
    EXPECT_GE(ms_since(t0), 295);
    EXPECT_LT(ms_since(t0), 2000);
}

TEST(NetworkTcp, DnsFailureWithoutBackupAddressIsReportedOnce) {
    Handle h;
    // Names under .invalid never resolve, so the look-up always fails here.
    ASSERT_EQ(h.host("no-such-host.invalid"), 0);
    ASSERT_EQ(h.port(1), 0);
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), STATE_PORT_DNS_FAILED); });
    // With no backup address set, no fallback may be attempted or logged.
    EXPECT_EQ(out.find("using backup ip"), std::string::npos) << out;
}

TEST(NetworkTcp, DnsFailureRetriesOnceWithTheBackupAddress) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Handle h;
    ASSERT_EQ(h.host("no-such-host.invalid"), 0);
    ASSERT_EQ(h.backup_ip("127.0.0.1"), 0);
    ASSERT_EQ(h.port(peer.port()), 0);
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), 0); });
    EXPECT_NE(out.find("using backup ip: 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(h.send("via backup", 1000), 10);
    int32_t res = 0;
    EXPECT_EQ(h.recv(10, 1000, &res), "via backup");
}

TEST(NetworkTcp, BackupAddressIsNotUsedWhenTheHostResolvesButRefuses) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Handle h;
    port_net_test::tcp_client(h, norva_test::free_tcp_port());
    // The backup address is only for look-up failures. A refused connect still reports
    // CONNECT_FAILED, even though the backup points at a live echo peer.
    ASSERT_EQ(h.backup_ip("127.0.0.1"), 0);
    EXPECT_EQ(h.establish(), STATE_PORT_CONNECT_FAILED);
}

TEST_F(NetworkTcpPeer, SocketClosedUnderneathFailsTheWait) {
    ASSERT_NO_FATAL_FAILURE(connect_to("silent"));
    int fd = h.raw()->fd;
    // The descriptor is closed behind the handle's back, so the readiness wait itself fails in
    // both directions.
    ASSERT_EQ(close(fd), 0);
    int32_t res = 0;
    h.recv(4, 200, &res);
    EXPECT_EQ(res, STATE_PORT_SELECT_FAILED);
    EXPECT_EQ(h.send("x", 200), STATE_PORT_SELECT_FAILED);
    // Set to -1 so the handle's teardown does not close this number again, since it may by then
    // belong to another descriptor.
    h.raw()->fd = -1;  // already closed
}

TEST(NetworkTcp, NoDescriptorLeftFailsSocketCreation) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Handle h;
    port_net_test::tcp_client(h, peer.port());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int probe = dup(0);  // lowest free descriptor: every one above it is free too
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit low = saved;
    // dup returns the lowest free number, so every number below probe is in use. A soft limit
    // equal to probe leaves no number the new socket may take; for example, probe 5 allows only 0
    // to 4.
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int32_t res = h.establish();
    // The limit is restored right after establish, before any check, so it never outlives this one
    // call.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(res, STATE_PORT_SOCKET_CREATE_FAILED);
}

TEST_F(NetworkTcpPeer, SecondEstablishReplacesTheFirstConnection) {
    ASSERT_NO_FATAL_FAILURE(connect_to("echo"));
    int first = h.raw()->fd;
    // A second establish on a handle that is already connected must succeed and carry new traffic.
    ASSERT_EQ(h.establish(), 0);
    EXPECT_EQ(h.send("again", 1000), 5);
    int32_t res = 0;
    EXPECT_EQ(h.recv(5, 1000, &res), "again");
    // The first socket was released: its number is free for reuse or reused by the second.
    EXPECT_TRUE(h.raw()->fd == first || fcntl(first, F_GETFD) == -1);
}
