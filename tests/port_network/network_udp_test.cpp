// The bound UDP server socket: datagrams in with their sender, out to a
// given address, bind conflicts, time-outs and release at deinit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "port_network_test_support.h"

using port_net_test::Handle;

namespace {

// A loopback UDP socket of the test itself.
class UdpSocket {
 public:
    UdpSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~UdpSocket() { close(fd_); }
    int port() const { return port_; }
    bool send_to(int port, const std::string &data) {
        sockaddr_in a = loopback(port);
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
               static_cast<ssize_t>(data.size());
    }
    std::string receive() {
        char buf[2048];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

 private:
    int fd_ = -1;
    int port_ = 0;
};

void udp_server(Handle &h, int port) {
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_UDP_SERVER), 0);
    ASSERT_EQ(h.port(port), 0);
}

}  // namespace

TEST(NetworkUdpServer, ReceivesADatagramWithItsSenderAndAnswersIt) {
    Handle h;
    int port = norva_test::free_udp_port();
    udp_server(h, port);
    std::string out = port_net_test::captured_stdout([&] { ASSERT_EQ(h.establish(), 0); });
    EXPECT_NE(out.find("success to establish udp, fd="), std::string::npos) << out;

    UdpSocket client;
    ASSERT_TRUE(client.send_to(port, "ping datagram"));
    uint8_t buf[64];
    core_sysdep_addr_t from{};
    int32_t n = core_sysdep_network_recv(h.get(), buf, sizeof(buf), 1000, &from);
    ASSERT_EQ(n, 13);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 13), "ping datagram");
    EXPECT_STREQ(from.addr, "127.0.0.1");
    EXPECT_EQ(from.port, client.port());

    const std::string answer = "pong";
    EXPECT_EQ(core_sysdep_network_send(h.get(), reinterpret_cast<const uint8_t *>(answer.data()), 4, 1000, &from), 4);
    EXPECT_EQ(client.receive(), "pong");
}

TEST(NetworkUdpServer, ReceiveTimeoutIsZeroAndALongDatagramIsCutToTheBuffer) {
    Handle h;
    int port = norva_test::free_udp_port();
    udp_server(h, port);
    ASSERT_EQ(h.establish(), 0);
    uint8_t buf[4];
    EXPECT_EQ(core_sysdep_network_recv(h.get(), buf, sizeof(buf), 100, nullptr), 0);

    UdpSocket client;
    ASSERT_TRUE(client.send_to(port, "longer than four"));
    EXPECT_EQ(core_sysdep_network_recv(h.get(), buf, sizeof(buf), 1000, nullptr), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "long");
}

TEST(NetworkUdpServer, SendNeedsAValidDestination) {
    Handle h;
    udp_server(h, norva_test::free_udp_port());
    ASSERT_EQ(h.establish(), 0);
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(core_sysdep_network_send(h.get(), data, 3, 100, nullptr), STATE_PORT_SEND_FAILED);
    core_sysdep_addr_t bad{};
    strcpy(bad.addr, "127.0.0.300");
    bad.port = 9;
    EXPECT_EQ(core_sysdep_network_send(h.get(), data, 3, 100, &bad), STATE_PORT_SEND_FAILED);
    core_sysdep_addr_t unterminated{};
    memset(unterminated.addr, '1', sizeof(unterminated.addr));
    EXPECT_EQ(core_sysdep_network_send(h.get(), data, 3, 100, &unterminated), STATE_PORT_SEND_FAILED);
}

TEST(NetworkUdpServer, PortHeldByAnExclusiveSocketCannotBeBound) {
    UdpSocket holder;  // bound without address reuse
    Handle h;
    udp_server(h, holder.port());
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), STATE_PORT_SOCKET_BIND_FAILED); });
    EXPECT_NE(out.find("falied, errno: "), std::string::npos) << out;
}

TEST(NetworkUdpServer, DeinitReleasesTheBoundSocket) {
    int port = norva_test::free_udp_port();
    {
        Handle h;
        udp_server(h, port);
        ASSERT_EQ(h.establish(), 0);
        EXPECT_EQ(h.deinit(), 0);
    }
    // An exclusive bind succeeds only once no socket holds the port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = UdpSocket::loopback(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    close(fd);
}
