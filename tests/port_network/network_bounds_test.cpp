// Every wait of the network port ends within the caller's time-out whatever
// the peer or the name server does, and one TLS connection stays sound while
// several threads send and one receives.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port_network_test_support.h"
#include "tls_test_server.h"
#include "vexa_mqtt_api.h"

using port_net_test::Handle;
using port_net_test::MbedtlsServer;
using Clock = std::chrono::steady_clock;

namespace {

const norva_test::Pki &pki() { return norva_test::test_pki(); }

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A name server that never answers: like the C library's own resolver, a
// look-up gives up after 10 s (5 s twice), or when the test ends.
std::mutex g_dns_mu;
std::condition_variable g_dns_cv;
bool g_dns_released = false;

int never_answers(const char *, const char *, const addrinfo *, addrinfo **) {
    std::unique_lock<std::mutex> lock(g_dns_mu);
    g_dns_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_dns_released; });
    return EAI_AGAIN;
}

class SilentResolver {
 public:
    SilentResolver() {
        {
            std::lock_guard<std::mutex> lock(g_dns_mu);  // look-ups of earlier cases may still wait
            g_dns_released = false;
        }
        core_sysdep_network_set_resolver(never_answers);
    }
    ~SilentResolver() {
        core_sysdep_network_set_resolver(nullptr);
        std::lock_guard<std::mutex> lock(g_dns_mu);
        g_dns_released = true;
        g_dns_cv.notify_all();
    }
};

void client(Handle &h, const std::string &host, int port, uint32_t timeout_ms, bool tls) {
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_TCP_CLIENT), 0);
    ASSERT_EQ(h.host(host), 0);
    ASSERT_EQ(h.port(port), 0);
    ASSERT_EQ(h.timeout(timeout_ms), 0);
    if (tls) {
        ASSERT_EQ(h.cred(port_net_test::ca_cred(pki().ca_crt)), 0);
    }
}

// Slack for a loaded machine: far below what an unbounded wait takes here.
constexpr long long kSlackMs = 1500;

}  // namespace

TEST(NetworkBounds, EstablishEndsWithinTheConnectTimeOutWhateverThePeerOrNameServerDo) {
    struct Case {
        const char *name;
        bool tls;
        bool silent_dns;
        int trickle_ms;  // > 0: the peer trickles one handshake byte this often
        int32_t status;
    };
    const Case cases[] = {
        {"tcp, look-up never answered", false, true, 0, STATE_MQTT_CONNECT_TIMEOUT},
        {"tls, look-up never answered", true, true, 0, STATE_MQTT_CONNECT_TIMEOUT},
        {"tls, peer trickles the handshake", true, false, 150, STATE_PORT_TLS_HANDSHAKE_FAILED},
    };
    const uint32_t timeout_ms = 600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port_net_test::TricklePeer peer;
        std::unique_ptr<SilentResolver> dns;
        std::string host = "localhost";
        int port = 1;
        if (c.silent_dns) {
            dns.reset(new SilentResolver());
            host = "device.never-answers.example";
        } else {
            ASSERT_TRUE(peer.start(c.trickle_ms, 6000));
            port = peer.port();
        }
        Handle h;
        client(h, host, port, timeout_ms, c.tls);
        auto t0 = Clock::now();
        EXPECT_EQ(h.establish(), c.status);
        EXPECT_LT(ms_since(t0), timeout_ms + kSlackMs);
    }
}

TEST(NetworkBounds, MqttConnectEndsWithinItsConnectTimeOutWhenTheLookUpNeverAnswers) {
    SilentResolver dns;
    vexa_sysdep_set_portfile(&g_vexa_sysdep_portfile);
    void *mqtt = vexa_mqtt_init();
    ASSERT_NE(mqtt, nullptr);
    char host[] = "broker.never-answers.example";
    uint16_t port = 1883;
    uint32_t timeout_ms = 500;
    uint8_t no = 0;
    char pk[] = "pk1", dn[] = "dev1", ds[] = "secret";
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_HOST, host);
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_PORT, &port);
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_PRODUCT_KEY, pk);
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_DEVICE_NAME, dn);
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_DEVICE_SECRET, ds);
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_CONNECT_TIMEOUT_MS, &timeout_ms);
    vexa_mqtt_setopt(mqtt, VEXA_MQTTOPT_RECONNECT_ENABLED, &no);
    auto t0 = Clock::now();
    EXPECT_LT(vexa_mqtt_connect(mqtt), 0);
    EXPECT_LT(ms_since(t0), timeout_ms + kSlackMs);
    vexa_mqtt_deinit(&mqtt);
}

TEST(NetworkBounds, TlsReceiveEndsWithinItsTimeOutWhileRecordsWithoutDataKeepComing) {
    MbedtlsServer server;
    MbedtlsServer::Options opt;
    opt.interval_ms = 100;
    opt.hello_for_ms = 6000;
    ASSERT_TRUE(server.start(opt));
    Handle h;
    client(h, "localhost", server.port(), 3000, true);
    ASSERT_EQ(h.establish(), 0);
    int32_t res = -1;
    auto t0 = Clock::now();
    h.recv(100, 800, &res);
    EXPECT_EQ(res, 0);
    EXPECT_LT(ms_since(t0), 800 + kSlackMs);
    server.stop();
    EXPECT_GT(server.hello_requests(), 0u);
}

// The session's lock covers record processing only: a receive waiting for
// data does not hold it, so a send on another thread goes out at once.
TEST(NetworkBounds, TlsSendIsNotHeldBackByAReceiveWaitingOnTheSameConnection) {
    MbedtlsServer server;
    MbedtlsServer::Options opt;
    opt.hello_for_ms = 0;
    ASSERT_TRUE(server.start(opt));
    Handle h;
    client(h, "localhost", server.port(), 3000, true);
    ASSERT_EQ(h.establish(), 0);
    std::thread receiver([&] {
        int32_t res = -1;
        h.recv(100, 3000, &res);
        EXPECT_EQ(res, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receive is waiting by now
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < 20; i++) {
        EXPECT_EQ(h.send(port_net_test::numbered_msg(1, i), 2000), static_cast<int32_t>(port_net_test::kMsgSize));
    }
    EXPECT_LT(ms_since(t0), 1000);
    receiver.join();
    auto end = Clock::now() + std::chrono::seconds(5);
    while (server.received_msgs() < 20 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
    EXPECT_EQ(server.received_msgs(), 20u);
    EXPECT_FALSE(server.corrupt());
}

// The library keeps a record it sealed but could only partly write; the
// count must include it, or the caller's next data is taken for its rest.
TEST(NetworkBounds, TlsSendCountsARecordLeftPartlyWrittenAndFinishesItBeforeTheNextData) {
    MbedtlsServer server;
    MbedtlsServer::Options opt;
    opt.mode = MbedtlsServer::Mode::kStallThenCollect;
    opt.rcvbuf = 4096;
    ASSERT_TRUE(server.start(opt));
    Handle h;
    client(h, "localhost", server.port(), 3000, true);
    ASSERT_EQ(h.establish(), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(h.raw()->tls->net.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);

    std::string first;
    for (uint32_t i = 0; first.size() < (4u << 20); i++) first += port_net_test::numbered_msg(1, i);
    auto t0 = Clock::now();
    int32_t sent = h.send(first, 300);
    EXPECT_LT(ms_since(t0), 300 + kSlackMs);
    ASSERT_GT(sent, 0);
    ASSERT_LT(static_cast<size_t>(sent), first.size());
    // The stall left a sealed record partly written (the case at stake).
    ASSERT_GT(h.raw()->tls->ssl.out_left, 0u);

    server.release();
    const std::string next = "next message after the stall";
    EXPECT_EQ(h.send(next, 3000), static_cast<int32_t>(next.size()));
    const std::string want = first.substr(0, static_cast<size_t>(sent)) + next;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (server.collected().size() < want.size() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may follow
    server.stop();
    EXPECT_EQ(server.error(), 0);
    std::string got = server.collected();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the peer's stream differs from what the counts say was sent";
}

// The client refuses each renegotiation request with an alert written from
// its read path, while four threads write records of their own.
TEST(NetworkBounds, TlsConnectionStaysSoundWhileFourThreadsSendAndOneReceivesThroughHelloRequests) {
    const uint32_t per_sender = 400, from_server = 400;
    MbedtlsServer server;
    MbedtlsServer::Options opt;
    opt.interval_ms = 5;
    opt.send_msgs = from_server;
    ASSERT_TRUE(server.start(opt));
    Handle h;
    client(h, "localhost", server.port(), 3000, true);
    ASSERT_EQ(h.establish(), 0);

    std::atomic<bool> send_failed{false};
    std::vector<std::thread> senders;
    for (uint8_t id = 1; id <= 4; id++) {
        senders.emplace_back([&, id] {
            for (uint32_t i = 0; i < per_sender && !send_failed; i++) {
                if (h.send(port_net_test::numbered_msg(id, i), 2000) != static_cast<int32_t>(port_net_test::kMsgSize))
                    send_failed = true;
            }
        });
    }
    uint32_t seqs[256] = {};
    uint32_t received = 0;
    bool corrupt = false;
    int32_t recv_status = 0;
    std::string pending;
    auto end = Clock::now() + std::chrono::seconds(20);
    while (received < from_server && Clock::now() < end) {
        int32_t res = 0;
        pending += h.recv(static_cast<uint32_t>(port_net_test::kMsgSize), 200, &res);
        if (res < 0) {
            recv_status = res;
            break;
        }
        while (pending.size() >= port_net_test::kMsgSize) {
            if (!port_net_test::check_msg(reinterpret_cast<const uint8_t *>(pending.data()), seqs)) corrupt = true;
            pending.erase(0, port_net_test::kMsgSize);
            received++;
        }
    }
    for (auto &t : senders) t.join();
    end = Clock::now() + std::chrono::seconds(10);
    while (server.received_msgs() < 4 * per_sender && server.error() == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();

    EXPECT_FALSE(send_failed);
    EXPECT_EQ(recv_status, 0);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(received, from_server);
    EXPECT_EQ(server.error(), 0) << "the server saw a bad record: -0x" << std::hex << -server.error();
    EXPECT_FALSE(server.corrupt());
    EXPECT_EQ(server.received_msgs(), 4 * per_sender);
    EXPECT_GT(server.hello_requests(), 0u);
}
