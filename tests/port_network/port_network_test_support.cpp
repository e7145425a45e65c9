/*
 * Prepares what the network port tests connect with: a Handle set up as a plain loopback TCP
 * client, credential structs that point into PEM texts cached for the life of the process, and two
 * kinds of peer started on a free loopback port. The peers are the scripted python peer and
 * openssl s_server, and each start waits for the readiness line the peer prints. Listener opens a
 * loopback socket that nobody accepts from.
 */
#include "port_network_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace port_net_test {

// A failed ASSERT here returns only from this helper, so the calling test goes on unless it checks
// for a fatal failure.
void tcp_client(Handle &h, int port, uint32_t connect_timeout_ms) {
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_TCP_CLIENT), 0);
    ASSERT_EQ(h.host("127.0.0.1"), 0);
    ASSERT_EQ(h.port(port), 0);
    ASSERT_EQ(h.timeout(connect_timeout_ms), 0);
}

const std::string &pem(const std::string &path) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::string>> texts;
    std::lock_guard<std::mutex> lock(mu);
    // Each path is read once; later calls return the same heap string, so c_str pointers stored in
    // credentials stay valid until the process ends. An empty text still fills the slot and is not
    // read again.
    auto &slot = texts[path];
    if (!slot) slot.reset(new std::string(norva_test::read_file(path)));
    return *slot;
}

vexa_sysdep_network_cred_t ca_cred(const std::string &ca_path, uint32_t max_tls_fragment) {
    const std::string &ca = pem(ca_path);
    vexa_sysdep_network_cred_t c{};
    c.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    c.max_tls_fragment = max_tls_fragment;
    c.flags = 1;
    // Points into the cached text, not a copy; the length is size(), which leaves out the
    // terminating NUL.
    c.x509_server_cert = ca.c_str();
    c.x509_server_cert_len = static_cast<uint32_t>(ca.size());
    return c;
}

vexa_sysdep_network_cred_t mutual_cred(uint32_t max_tls_fragment) {
    const auto &pki = norva_test::test_pki();
    // Starts from the test PKI's CA credential and adds the client certificate and key for mutual
    // TLS.
    vexa_sysdep_network_cred_t c = ca_cred(pki.ca_crt, max_tls_fragment);
    const std::string &crt = pem(pki.client_crt);
    const std::string &key = pem(pki.client_key);
    c.x509_client_cert = crt.c_str();
    c.x509_client_cert_len = static_cast<uint32_t>(crt.size());
    c.x509_client_privkey = key.c_str();
    c.x509_client_privkey_len = static_cast<uint32_t>(key.size());
    return c;
}

// Carries no identity or key; those are not part of this struct.
vexa_sysdep_network_cred_t psk_cred() {
    vexa_sysdep_network_cred_t c{};
    c.option = VEXA_SYSDEP_NETWORK_CRED_PSK;
    c.max_tls_fragment = 16384;
    return c;
}

bool ScriptedPeer::start(const std::string &mode, const std::string &cert, const std::string &key) {
    // The port is picked before the peer binds it and is passed to the script as its last argument
    // before cert and key.
    port_ = norva_test::free_tcp_port();
    std::vector<std::string> argv = {norva_test::python(),
                                     norva_test::source_dir() + "/tests/port_network/tcp_peer.py", mode,
                                     std::to_string(port_)};
    if (!cert.empty()) {
        argv.push_back(cert);
        argv.push_back(key);
    }
    // False when the process does not start or never prints "ready".
    return proc_.start(argv) && proc_.wait_for_output("ready");
}

bool OpensslServer::start(const std::vector<std::string> &args, bool udp) {
    port_ = udp ? norva_test::free_udp_port() : norva_test::free_tcp_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
    // For DTLS the whole openssl command becomes the arguments of the holder script, which keeps
    // s_server's standard input open.
    if (udp) {
        argv.insert(argv.begin(), {norva_test::python(), norva_test::source_dir() + "/tests/port_network/stdin_holder.py"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // s_server prints "ACCEPT" once it listens, so connects made after this returns find it ready.
    return proc_.start(argv) && proc_.wait_for_output("ACCEPT");
}

std::vector<std::string> server_cert_args(const std::string &crt, const std::string &key) {
    return {"-cert", crt, "-key", key};
}

Listener::Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Binding port 0 on the zeroed address lets the kernel choose, and getsockname reads that
    // choice back. On any failure port_ stays -1 while fd_ is still closed by the destructor.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd_, backlog) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port_ = ntohs(a.sin_port);
    }
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace port_net_test
