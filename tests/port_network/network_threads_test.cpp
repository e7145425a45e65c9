// The way the MQTT client drives a handle: one thread receiving while another
// sends; and several TLS connections set up at once on their own threads.
#include <atomic>
#include <cstdio>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port_network_test_support.h"

using port_net_test::Handle;

namespace {

// Every test here shares the one PKI, whose CA signs the server certificates used below.
const norva_test::Pki &pki() { return norva_test::test_pki(); }

// A TLS client to localhost with a 3 s time-out that trusts the test CA. Callers must check for a
// fatal failure, because the ASSERTs only leave this helper.
void tls_client(Handle &h, int port) {
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_TCP_CLIENT), 0);
    ASSERT_EQ(h.host("localhost"), 0);
    ASSERT_EQ(h.port(port), 0);
    ASSERT_EQ(h.timeout(3000), 0);
    ASSERT_EQ(h.cred(port_net_test::ca_cred(pki().ca_crt)), 0);
}

// Sends lines from this thread while another thread gathers the answer.
std::string exchange_concurrently(Handle &h, const std::string &lines, size_t answer_len) {
    std::string answer;
    // The receiver asks only for the bytes still missing, in waits of 200 ms, for at most 10 s in
    // total. A time-out adds nothing, and a negative result ends the loop.
    std::thread receiver([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answer.size() < answer_len && std::chrono::steady_clock::now() < end) {
            int32_t res = 0;
            std::string part = h.recv(static_cast<uint32_t>(answer_len - answer.size()), 200, &res);
            if (res < 0) break;
            answer += part;
        }
    });
    // Ten-byte slices, one line each, are sent from the calling thread while the receiver runs.
    // The answer is read only after the join.
    for (size_t at = 0; at < lines.size(); at += 10) {
        EXPECT_EQ(h.send(lines.substr(at, 10), 1000), 10);
    }
    receiver.join();
    return answer;
}

std::string numbered_lines(int n) {  // each line 10 bytes
    std::string s;
    char line[32];
    for (int i = 0; i < n; i++) {
        // "line-%04d\n" is exactly 10 bytes; i % 10000 keeps the number to four digits.
        snprintf(line, sizeof(line), "line-%04d\n", i % 10000);
        s += line;
    }
    return s;
}

std::string reversed_lines(const std::string &lines) {
    std::string out;
    for (size_t at = 0; at < lines.size(); at += 10) {
        // Takes the 9 characters before each newline, reverses them and adds the newline back.
        // This is the answer expected from a server started with -rev.
        std::string l = lines.substr(at, 9);
        out += std::string(l.rbegin(), l.rend()) + "\n";
    }
    return out;
}

}  // namespace

TEST(NetworkThreads, PlainTcpReceiveAndSendRunAtOnceOnOneHandle) {
    port_net_test::ScriptedPeer peer;
    ASSERT_TRUE(peer.start("echo"));
    Handle h;
    port_net_test::tcp_client(h, peer.port());
    ASSERT_EQ(h.establish(), 0);
    std::string lines = numbered_lines(300);
    EXPECT_EQ(exchange_concurrently(h, lines, lines.size()), lines);
}

TEST(NetworkThreads, TlsReceiveAndSendRunAtOnceOnOneHandle) {
    port_net_test::OpensslServer server;
    // The server is held to TLS 1.2 and uses the certificate signed by the test CA.
    ASSERT_TRUE(server.start({"-tls1_2", "-rev", "-cert", pki().server_crt, "-key", pki().server_key}));
    Handle h;
    tls_client(h, server.port());
    ASSERT_EQ(h.establish(), 0);
    std::string lines = numbered_lines(300);
    EXPECT_EQ(exchange_concurrently(h, lines, lines.size()), reversed_lines(lines));
}

TEST(NetworkThreads, SeveralTlsConnectionsSetUpAtOnce) {
    const int kConnections = 3;
    std::vector<std::unique_ptr<port_net_test::OpensslServer>> servers;
    // Each connection gets its own server, so the three handshakes run against separate peers.
    for (int i = 0; i < kConnections; i++) {
        servers.emplace_back(new port_net_test::OpensslServer);
        ASSERT_TRUE(servers.back()->start({"-tls1_2", "-rev", "-cert", pki().server_crt, "-key", pki().server_key}));
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; i++) {
        // i is captured by value so each thread keeps its own index; servers and ok are shared by
        // reference.
        threads.emplace_back([&, i] {
            Handle h;
            tls_client(h, servers[i]->port());
            // Any failed step returns early, so ok counts only threads that finish the whole round
            // trip.
            if (h.establish() != 0) return;
            std::string line = "thread " + std::to_string(i) + "\n";
            if (h.send(line, 2000) != static_cast<int32_t>(line.size())) return;
            int32_t res = 0;
            std::string back = h.recv(static_cast<uint32_t>(line.size()), 2000, &res);
            // The line reversed without its trailing newline; for example, "thread 0\n" gives "0
            // daerht", and the newline is then added back.
            std::string want(line.rbegin() + 1, line.rend());
            if (back == want + "\n" && h.deinit() == 0) ok++;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(ok.load(), kConnections);
}
