// Loopback peers that real servers do not play: an mbedTLS server that asks
// for renegotiation over and over while it checks numbered messages both
// ways, or that stalls its reads and then records the plain text; and a raw
// TCP peer that trickles bytes into a handshake.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace port_net_test {

// Messages of kMsgSize bytes: sender, sequence number, filler, checksum.
constexpr size_t kMsgSize = 64;
std::string numbered_msg(uint8_t sender, uint32_t seq);
// Checks one message against the next sequence number expected from its
// sender (seqs has 256 slots); false when corrupted or out of order.
bool check_msg(const uint8_t *msg, uint32_t *seqs);

class MbedtlsServer {
 public:
    enum class Mode {
        kHelloRequests,  // HelloRequest every interval_ms; reads and checks, sends numbered messages
        kStallThenCollect,  // reads nothing until release(), then collects the plain text
    };
    struct Options {
        Mode mode = Mode::kHelloRequests;
        int interval_ms = 5;
        int hello_for_ms = 60000;  // stop asking after this long
        uint32_t send_msgs = 0;    // numbered messages sent to the client (sender 0xEE)
        int rcvbuf = 0;            // small receive buffer when > 0
    };
    ~MbedtlsServer();
    bool start(const Options &opt);
    int port() const { return port_; }
    void release() { released_ = true; }
    void stop();

    // Results (read after stop()).
    int error() const { return error_; }            // library error that ended the session, or 0
    bool corrupt() const { return corrupt_; }       // a received message failed its check
    uint32_t received_msgs() const { return received_msgs_; }
    uint32_t hello_requests() const { return hellos_; }
    std::string collected() const;

 private:
    void run();
    Options opt_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> error_{0};
    std::atomic<bool> corrupt_{false};
    std::atomic<uint32_t> received_msgs_{0};
    std::atomic<uint32_t> hellos_{0};
    mutable std::mutex mu_;
    std::string collected_;
};

// Accepts one connection, then sends a TLS handshake record header and one
// byte of its body every interval_ms for up to for_ms, then closes.
class TricklePeer {
 public:
    ~TricklePeer();
    bool start(int interval_ms, int for_ms);
    int port() const { return port_; }

 private:
    int listen_fd_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace port_net_test
