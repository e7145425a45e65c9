// Helpers of the network port tests: an owning handle, option shortcuts,
// loopback peers (the scripted python peer and openssl s_server) and
// credentials made from the test PKI.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "norva_test/support.h"
#include "posix_network_internal.h"
#include "posix_port.h"
#include "vexa_state.h"

namespace port_net_test {

// A network handle released (and checked) when the test ends.
class Handle {
 public:
    Handle() : h_(core_sysdep_network_init()) {}
    ~Handle() {
        if (h_ != nullptr) core_sysdep_network_deinit(&h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    void *get() const { return h_; }
    core_sysdep_network_handle_t *raw() const { return static_cast<core_sysdep_network_handle_t *>(h_); }
    int32_t deinit() { return core_sysdep_network_deinit(&h_); }

    int32_t type(uint32_t t) { return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_SOCKET_TYPE, &t); }
    int32_t host(const std::string &host) {
        return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_HOST, const_cast<char *>(host.c_str()));
    }
    int32_t backup_ip(const std::string &ip) {
        return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_BACKUP_IP, const_cast<char *>(ip.c_str()));
    }
    int32_t port(int port) {
        uint16_t p = static_cast<uint16_t>(port);
        return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_PORT, &p);
    }
    int32_t timeout(uint32_t ms) { return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_CONNECT_TIMEOUT_MS, &ms); }
    int32_t cred(vexa_sysdep_network_cred_t c) { return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_CRED, &c); }
    int32_t psk(const char *id, const char *key) {
        core_sysdep_psk_t pair{id, key};
        return core_sysdep_network_setopt(h_, CORE_SYSDEP_NETWORK_PSK, &pair);
    }
    int32_t establish() { return core_sysdep_network_establish(h_); }

    int32_t send(const std::string &data, uint32_t timeout_ms) {
        return core_sysdep_network_send(h_, reinterpret_cast<const uint8_t *>(data.data()),
                                        static_cast<uint32_t>(data.size()), timeout_ms, nullptr);
    }
    // Receives up to len bytes; the result (count or status) goes to *res.
    std::string recv(uint32_t len, uint32_t timeout_ms, int32_t *res) {
        std::vector<uint8_t> buf(len);
        *res = core_sysdep_network_recv(h_, buf.data(), len, timeout_ms, nullptr);
        return std::string(reinterpret_cast<char *>(buf.data()), *res > 0 ? static_cast<size_t>(*res) : 0);
    }

 private:
    void *h_;
};

// A plain TCP client handle for 127.0.0.1:port.
void tcp_client(Handle &h, int port, uint32_t connect_timeout_ms = 2000);

// PEM texts of the test PKI, kept alive for the whole test process.
const std::string &pem(const std::string &path);

vexa_sysdep_network_cred_t ca_cred(const std::string &ca_path, uint32_t max_tls_fragment = 16384);
vexa_sysdep_network_cred_t mutual_cred(uint32_t max_tls_fragment = 16384);
vexa_sysdep_network_cred_t psk_cred();

// The scripted python peer (tcp_peer.py) in the given mode; cert/key for TLS modes.
class ScriptedPeer {
 public:
    bool start(const std::string &mode, const std::string &cert = "", const std::string &key = "");
    int port() const { return port_; }

 private:
    norva_test::Process proc_;
    int port_ = -1;
};

// openssl s_server on 127.0.0.1 with extra arguments ("-rev" answers each
// line reversed; "-tlsextdebug" prints the client's extensions). A UDP
// (DTLS) server gets a standard input that stays open.
class OpensslServer {
 public:
    bool start(const std::vector<std::string> &args, bool udp = false);
    int port() const { return port_; }
    std::string output() const { return proc_.output(); }
    bool wait_for_output(const std::string &text) const {
        return proc_.wait_for_output(text, std::chrono::seconds(5));
    }

 private:
    norva_test::Process proc_;
    int port_ = -1;
};

// Server certificate arguments of s_server for a certificate pair of the PKI.
std::vector<std::string> server_cert_args(const std::string &crt, const std::string &key);

// A listening loopback socket that is never accepted from; connects to it
// complete in the kernel while the backlog has room.
class Listener {
 public:
    explicit Listener(int backlog = 16);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }

 private:
    int fd_ = -1;
    int port_ = -1;
};

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string captured_stdout(F f);

}  // namespace port_net_test

#include <gtest/gtest.h>

namespace port_net_test {
template <typename F>
std::string captured_stdout(F f) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
}  // namespace port_net_test
