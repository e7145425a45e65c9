// TLS 1.2 and DTLS 1.2 client against openssl s_server and scripted peers on
// loopback: verification, server name and fragment-length rules, mutual TLS,
// PSK, peer failures, and set-up errors that must leave nothing behind.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "port_network_test_support.h"
#include "vexa_x509_host.h"

using port_net_test::Handle;
using port_net_test::OpensslServer;
using port_net_test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

namespace {

const norva_test::Pki &pki() { return norva_test::test_pki(); }

std::vector<std::string> s_server_args(const std::string &crt, const std::string &key,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-tls1_2", "-rev", "-tlsextdebug"};
    auto cert = port_net_test::server_cert_args(crt, key);
    args.insert(args.end(), cert.begin(), cert.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

void tls_client(Handle &h, const std::string &host, int port, vexa_sysdep_network_cred_t cred,
                uint32_t connect_timeout_ms = 3000) {
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_TCP_CLIENT), 0);
    ASSERT_EQ(h.host(host), 0);
    ASSERT_EQ(h.port(port), 0);
    ASSERT_EQ(h.timeout(connect_timeout_ms), 0);
    ASSERT_EQ(h.cred(cred), 0);
}

// One line through an s_server in -rev mode comes back reversed.
void expect_reversed_echo(Handle &h) {
    EXPECT_EQ(h.send("hello tls\n", 2000), 10);
    int32_t res = 0;
    EXPECT_EQ(h.recv(10, 2000, &res), "slt olleh\n");
}

std::string to_hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const char kPsk32[] = "0123456789abcdef0123456789abcdef";
const char kPskId[] = "device-psk-id";

}  // namespace

TEST(NetworkTls, VerifiedHandshakeMovesDataAndReportsTheSetUp) {
    OpensslServer server;
    ASSERT_TRUE(server.start(s_server_args(pki().server_crt, pki().server_key)));
    Handle h;
    tls_client(h, "localhost", server.port(), port_net_test::ca_cred(pki().ca_crt));
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), 0); });
    EXPECT_NE(out.find("establish mbedtls connection with server(host='localhost', port=[" +
                       std::to_string(server.port()) + "])"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("success to establish mbedtls connection, fd = "), std::string::npos) << out;
    EXPECT_NE(out.find("bytes in total, max used "), std::string::npos) << out;
    expect_reversed_echo(h);
    EXPECT_TRUE(server.wait_for_output("Protocol version: TLSv1.2")) << server.output();

    int32_t res = -1;
    auto t0 = Clock::now();
    h.recv(16, 200, &res);
    EXPECT_EQ(res, 0);  // nothing to read: a time-out, not an error
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1500);

    EXPECT_EQ(h.deinit(), 0);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
    EXPECT_EQ(core_sysdep_mbedtls_mem_max(), 0u);
}

TEST(NetworkTls, ServerNameAndMaxFragmentLengthFollowHostAndSetting) {
    OpensslServer server;
    ASSERT_TRUE(server.start(s_server_args(pki().server_crt, pki().server_key)));
    struct Case {
        const char *host;
        uint32_t max_tls_fragment;
        const char *mfl;  // the byte of the max fragment length extension, or null when not sent
        bool sni;
        int32_t want;
    } cases[] = {
        // mbedTLS 2.28 cannot reassemble a handshake message split over
        // records, so a server that honours 512 breaks the handshake.
        {"localhost", 512, "01", true, STATE_PORT_TLS_HANDSHAKE_FAILED},
        {"localhost", 513, "02", true, 0},
        {"localhost", 2048, "03", true, 0},
        {"localhost", 4096, "04", true, 0},
        {"localhost", 4097, nullptr, true, 0},
        {"localhost", 16384, nullptr, true, 0},
        {"127.0.0.1", 1024, "02", false, 0},
        // Sixteen characters of digits and dots are no IPv4 literal: sent as
        // a name, and the certificate does not carry it.
        {"127.000.000.0001", 16384, nullptr, true, STATE_PORT_TLS_HANDSHAKE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.host << " " << c.max_tls_fragment);
        size_t mark = server.output().size();
        Handle h;
        tls_client(h, c.host, server.port(), port_net_test::ca_cred(pki().ca_crt, c.max_tls_fragment));
        EXPECT_EQ(h.establish(), c.want);
        if (c.want == 0) expect_reversed_echo(h);
        std::string hello;  // what the server printed about this ClientHello
        ASSERT_TRUE(norva_test::wait_until([&] {
            hello = server.output().substr(mark);
            return hello.find("TLS client extension \"signature algorithms\"") != std::string::npos;
        })) << server.output();
        size_t mfl = hello.find("TLS client extension \"max fragment length\" (id=1), len=1\n0000 - ");
        if (c.mfl == nullptr) {
            EXPECT_EQ(mfl, std::string::npos) << hello;
        } else {
            ASSERT_NE(mfl, std::string::npos) << hello;
            EXPECT_EQ(hello.substr(hello.find("0000 - ", mfl) + 7, 2), c.mfl) << hello;
        }
        bool sni = hello.find("TLS client extension \"server name\"") != std::string::npos;
        EXPECT_EQ(sni, c.sni) << hello;
        if (c.sni) {
            EXPECT_NE(hello.find(std::string(c.host).substr(0, 5)), std::string::npos) << hello;
        }
    }
}

TEST(NetworkTls, ServerCertificateMustChainToTheCaAndMatchANamedHost) {
    struct Case {
        const char *what;
        std::string crt, key;
        const char *host;
        int32_t want;
    } cases[] = {
        {"signed by another CA", pki().other_server_crt, pki().other_server_key, "localhost",
         STATE_PORT_TLS_HANDSHAKE_FAILED},
        {"issued for another host", pki().wrong_host_crt, pki().wrong_host_key, "localhost",
         STATE_PORT_TLS_HANDSHAKE_FAILED},
        // Reached by address, the certificate must name the address.
        {"issued for another host, reached by address", pki().wrong_host_crt, pki().wrong_host_key, "127.0.0.1",
         STATE_PORT_TLS_HANDSHAKE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpensslServer server;
        ASSERT_TRUE(server.start(s_server_args(c.crt, c.key)));
        Handle h;
        tls_client(h, c.host, server.port(), port_net_test::ca_cred(pki().ca_crt));
        std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), c.want); });
        if (c.want != 0) {
            EXPECT_NE(out.find("mbedtls_ssl_handshake error, res: -0x"), std::string::npos) << out;
            // No session: reads and writes are refused instead of resuming the handshake.
            int32_t res = 0;
            h.recv(4, 100, &res);
            EXPECT_EQ(res, STATE_PORT_TLS_RECV_FAILED);
            EXPECT_EQ(h.send("x", 100), STATE_PORT_TLS_SEND_FAILED);
        }
    }
}

// The library checks names against dNSName entries only; a host that is an
// address is checked against the iPAddress entries, and a dNSName spelling
// the address (as the local cloud's certificates carry) is accepted too.
TEST(NetworkTls, ServerReachedByAddressMustNameThatAddress) {
    norva_test::TempDir dir;
    struct Case {
        const char *name;
        const char *san;
        int32_t want;
    } cases[] = {
        {"evil", "DNS:evil.example", STATE_PORT_TLS_HANDSHAKE_FAILED},
        {"other-address", "IP:127.0.0.2,DNS:127.0.0.2", STATE_PORT_TLS_HANDSHAKE_FAILED},
        {"address-only", "IP:127.0.0.1", 0},
        {"address-as-name", "DNS:127.0.0.1", 0},
        {"address-among-others", "DNS:files.example,IP:10.0.0.1,IP:::1,IP:127.0.0.1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.san);
        ASSERT_TRUE(norva_test::make_server_cert(dir.path(), c.name, c.san));
        OpensslServer server;
        ASSERT_TRUE(server.start(s_server_args(dir.file(std::string(c.name) + ".crt"),
                                               dir.file(std::string(c.name) + ".key"))));
        Handle h;
        tls_client(h, "127.0.0.1", server.port(), port_net_test::ca_cred(pki().ca_crt));
        EXPECT_EQ(h.establish(), c.want);
        if (c.want == 0) expect_reversed_echo(h);
    }
}

TEST(X509IpHost, AddressesCompareByValueAndNamesByTheirText) {
    norva_test::TempDir dir;
    ASSERT_TRUE(norva_test::make_server_cert(dir.path(), "v6", "IP:::1,DNS:files.example"));
    ASSERT_TRUE(norva_test::make_server_cert(dir.path(), "v4name", "DNS:10.1.2.3"));
    mbedtls_x509_crt v6, v4name;
    mbedtls_x509_crt_init(&v6);
    mbedtls_x509_crt_init(&v4name);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&v6, dir.file("v6.crt").c_str()), 0);
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&v4name, dir.file("v4name.crt").c_str()), 0);
    struct Case {
        const mbedtls_x509_crt *crt;
        const char *host;
        uint32_t want;
    } cases[] = {
        {&v6, "::1", 0},
        {&v6, "0:0:0:0:0:0:0:1", 0},  // the same address written out
        {&v6, "::2", MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {&v6, "127.0.0.1", MBEDTLS_X509_BADCERT_CN_MISMATCH},
        {&v6, "files.example", MBEDTLS_X509_BADCERT_CN_MISMATCH},  // no address: the library's check
        {&v4name, "10.1.2.3", 0},
        {&v4name, "10.1.2.03", MBEDTLS_X509_BADCERT_CN_MISMATCH},  // names compare as text
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(vexa_x509_check_ip_host(c.crt, c.host), c.want);
        uint32_t flags = MBEDTLS_X509_BADCERT_EXPIRED;
        EXPECT_EQ(vexa_x509_verify_ip_host(const_cast<char *>(c.host), const_cast<mbedtls_x509_crt *>(c.crt), 0, &flags), 0);
        EXPECT_EQ(flags, MBEDTLS_X509_BADCERT_EXPIRED | c.want);
        flags = 0;
        vexa_x509_verify_ip_host(const_cast<char *>(c.host), const_cast<mbedtls_x509_crt *>(c.crt), 1, &flags);
        EXPECT_EQ(flags, 0u) << "certificates above the server's are not checked for the host";
    }
    for (const char *ip : {"127.0.0.1", "::1", "fe80::1:2"}) EXPECT_EQ(vexa_x509_host_is_ip(ip), 1) << ip;
    for (const char *name : {"localhost", "127.000.000.0001", "a.1.2.3", ""}) EXPECT_EQ(vexa_x509_host_is_ip(name), 0) << name;
    mbedtls_x509_crt_free(&v6);
    mbedtls_x509_crt_free(&v4name);
}

TEST(NetworkTls, AlpnH2IsOfferedOnlyWhenAskedAndAServerSelectingNoneIsAccepted) {
    OpensslServer server;  // selects no application protocol
    ASSERT_TRUE(server.start(s_server_args(pki().server_crt, pki().server_key)));
    for (uint32_t flags : {1u, 1u | VEXA_SYSDEP_NETWORK_CRED_FLAG_ALPN_H2}) {
        SCOPED_TRACE(flags);
        size_t mark = server.output().size();
        Handle h;
        vexa_sysdep_network_cred_t cred = port_net_test::ca_cred(pki().ca_crt);
        cred.flags = flags;
        tls_client(h, "localhost", server.port(), cred);
        ASSERT_EQ(h.establish(), 0);
        expect_reversed_echo(h);
        std::string hello;
        ASSERT_TRUE(norva_test::wait_until([&] {
            hello = server.output().substr(mark);
            return hello.find("TLS client extension \"signature algorithms\"") != std::string::npos;
        })) << server.output();
        size_t alpn = hello.find("TLS client extension \"application layer protocol negotiation\"");
        if ((flags & VEXA_SYSDEP_NETWORK_CRED_FLAG_ALPN_H2) == 0) {
            EXPECT_EQ(alpn, std::string::npos) << hello;
        } else {
            ASSERT_NE(alpn, std::string::npos) << hello;
            // The list holds one protocol: length 3, then 2 "h2" (68 32).
            EXPECT_NE(hello.find("00 03 02 68 32", alpn), std::string::npos) << hello;
        }
    }
}

TEST(NetworkTls, MutualTlsPresentsTheClientCertificate) {
    OpensslServer server;
    ASSERT_TRUE(server.start(s_server_args(pki().server_crt, pki().server_key, {"-Verify", "1", "-CAfile", pki().ca_crt})));

    Handle with_cert;
    tls_client(with_cert, "localhost", server.port(), port_net_test::mutual_cred());
    ASSERT_EQ(with_cert.establish(), 0);
    expect_reversed_echo(with_cert);
    EXPECT_TRUE(server.wait_for_output("CN = device-client")) << server.output();
    EXPECT_EQ(with_cert.deinit(), 0);

    Handle without;
    tls_client(without, "localhost", server.port(), port_net_test::ca_cred(pki().ca_crt));
    // The server refuses at the end of the handshake; mbedTLS learns it on the first read.
    int32_t res = without.establish();
    if (res == 0) without.recv(4, 1000, &res);
    EXPECT_LT(res, 0);
}

TEST(NetworkTls, PskHandshakeUsesTheOneAllowedSuite) {
    OpensslServer server;
    ASSERT_TRUE(server.start({"-tls1_2", "-rev", "-nocert", "-psk", to_hex(kPsk32), "-psk_identity", kPskId,
                              "-cipher", "PSK-AES128-CBC-SHA:PSK-AES256-GCM-SHA384"}));
    Handle h;
    tls_client(h, "127.0.0.1", server.port(), port_net_test::psk_cred());
    ASSERT_EQ(h.psk(kPskId, kPsk32), 0);
    ASSERT_EQ(h.establish(), 0);
    expect_reversed_echo(h);
    EXPECT_TRUE(server.wait_for_output("Ciphersuite: PSK-AES128-CBC-SHA")) << server.output();
    EXPECT_EQ(h.deinit(), 0);  // s_server serves one connection at a time

    Handle wrong_key;
    tls_client(wrong_key, "127.0.0.1", server.port(), port_net_test::psk_cred());
    ASSERT_EQ(wrong_key.psk(kPskId, "fedcba9876543210fedcba9876543210"), 0);
    EXPECT_EQ(wrong_key.establish(), STATE_PORT_TLS_HANDSHAKE_FAILED);
}

TEST(NetworkTls, DtlsOverUdpHandshakesAndMovesData) {
    OpensslServer server;
    std::vector<std::string> args = {"-dtls1_2"};  // no -rev for DTLS: what arrives shows in its output
    auto cert = port_net_test::server_cert_args(pki().server_crt, pki().server_key);
    args.insert(args.end(), cert.begin(), cert.end());
    ASSERT_TRUE(server.start(args, true));
    Handle h;
    tls_client(h, "127.0.0.1", server.port(), port_net_test::ca_cred(pki().ca_crt));
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_UDP_CLIENT), 0);
    ASSERT_EQ(h.establish(), 0);
    EXPECT_EQ(h.send("hello dtls\n", 1000), 11);
    EXPECT_TRUE(server.wait_for_output("hello dtls")) << server.output();
    int32_t res = -1;
    h.recv(16, 200, &res);
    EXPECT_EQ(res, 0);
}

TEST(NetworkTls, DtlsToAPortWithoutServerFails) {
    Handle h;
    tls_client(h, "127.0.0.1", norva_test::free_udp_port(), port_net_test::ca_cred(pki().ca_crt), 500);
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_UDP_CLIENT), 0);
    EXPECT_EQ(h.establish(), STATE_PORT_TLS_HANDSHAKE_FAILED);
}

TEST(NetworkTls, DnsFailureRetriesWithTheBackupAddressAndKeepsTheServerName) {
    // "wrong.invalid" never resolves; its certificate is what the server shows.
    OpensslServer server;
    ASSERT_TRUE(server.start(s_server_args(pki().wrong_host_crt, pki().wrong_host_key)));
    Handle h;
    tls_client(h, "wrong.invalid", server.port(), port_net_test::ca_cred(pki().ca_crt));
    ASSERT_EQ(h.backup_ip("127.0.0.1"), 0);
    std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), 0); });
    EXPECT_NE(out.find("using backup ip: 127.0.0.1"), std::string::npos) << out;
    expect_reversed_echo(h);
    EXPECT_TRUE(server.wait_for_output(".wrong.inval")) << server.output();  // the server name sent
}

// What the peer sent before going away comes first; then every receive
// reports how the stream ended, at once and not as "0 bytes, try again".
TEST(NetworkTls, BytesComeFirstThenEveryReceiveReportsTheEndOfTheStream) {
    struct Case {
        const char *mode;
        int32_t establish;
        const char *data;  // what the first receive returns
        int32_t end;       // what every receive after the data returns
        int32_t send;      // a send after that, or 1 when not tried
    } cases[] = {
        {"garbage", STATE_PORT_TLS_BAD_RECORD, "", 0, 1},
        {"tls-garbage", 0, "", STATE_PORT_TLS_BAD_RECORD, 1},
        {"tls-close", 0, "", STATE_PORT_TLS_RECV_PEER_CLOSED, 1},
        {"tls-data-close", 0, "bye", STATE_PORT_TLS_RECV_PEER_CLOSED, 1},  // data and close_notify in one write
        {"tls-fin", 0, "bye", STATE_PORT_TLS_RECV_PEER_CLOSED, 1},         // FIN without close_notify
        {"tls-reset", 0, "", STATE_PORT_TLS_RECV_PEER_CLOSED, STATE_PORT_TLS_SEND_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ScriptedPeer peer;
        ASSERT_TRUE(peer.start(c.mode, pki().server_crt, pki().server_key));
        Handle h;
        tls_client(h, "localhost", peer.port(), port_net_test::ca_cred(pki().ca_crt));
        ASSERT_EQ(h.establish(), c.establish);
        if (c.establish != 0) continue;
        int32_t res = 0;
        if (c.data[0] != '\0') {
            EXPECT_EQ(h.recv(16, 5000, &res), c.data);
        }
        for (int call = 0; call < 3; call++) {
            auto t0 = Clock::now();
            h.recv(16, 5000, &res);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            EXPECT_EQ(res, c.end) << "receive " << call;
            EXPECT_LT(ms, 2500) << "receive " << call << " waited for its time-out";
        }
        if (c.send != 1) {
            EXPECT_EQ(h.send("after failure", 500), c.send);
        }
    }
}

TEST(NetworkTls, HandshakeWithASilentPeerEndsAtTheConnectTimeout) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.start("silent"));
    Handle h;
    tls_client(h, "localhost", peer.port(), port_net_test::ca_cred(pki().ca_crt), 300);
    auto t0 = Clock::now();
    EXPECT_EQ(h.establish(), STATE_PORT_TLS_HANDSHAKE_FAILED);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 2000);
}

// Every refusal of the set-up leaves TLS state behind for deinit; ASan checks
// that deinit releases all of it.
TEST(NetworkTls, SetUpRefusesBadCredentialsWithoutLeaking) {
    port_net_test::Listener listener;  // the connect before the credential checks succeeds in the kernel
    ASSERT_GT(listener.port(), 0);
    const std::string bad_pem = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    const std::string bad_key = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    const std::string psk64(64, 'k');

    vexa_sysdep_network_cred_t ok = port_net_test::ca_cred(pki().ca_crt);
    vexa_sysdep_network_cred_t zero_fragment = ok;
    zero_fragment.max_tls_fragment = 0;
    vexa_sysdep_network_cred_t unknown_option = ok;
    unknown_option.option = 3;
    vexa_sysdep_network_cred_t no_ca = ok;
    no_ca.x509_server_cert = nullptr;
    vexa_sysdep_network_cred_t null_ca_with_len = ok;
    null_ca_with_len.x509_server_cert = nullptr;
    null_ca_with_len.x509_server_cert_len = 100;
    vexa_sysdep_network_cred_t malformed_ca = ok;
    malformed_ca.x509_server_cert = bad_pem.c_str();
    malformed_ca.x509_server_cert_len = static_cast<uint32_t>(bad_pem.size());
    vexa_sysdep_network_cred_t malformed_client = port_net_test::mutual_cred();
    malformed_client.x509_client_cert = bad_pem.c_str();
    malformed_client.x509_client_cert_len = static_cast<uint32_t>(bad_pem.size());
    vexa_sysdep_network_cred_t malformed_key = port_net_test::mutual_cred();
    malformed_key.x509_client_privkey = bad_key.c_str();
    malformed_key.x509_client_privkey_len = static_cast<uint32_t>(bad_key.size());

    struct Case {
        const char *what;
        vexa_sysdep_network_cred_t cred;
        const char *psk;  // null: no PSK option set
        int32_t want;
        const char *message;
    } cases[] = {
        {"zero max fragment", zero_fragment, nullptr, STATE_PORT_TLS_MAX_FRAGMENT_INVALID,
         "invalid max_tls_fragment parameter"},
        {"unknown credential option", unknown_option, nullptr, STATE_PORT_TLS_CRED_OPTION_UNSUPPORTED,
         "unsupported security option"},
        {"no CA text", no_ca, nullptr, STATE_PORT_TLS_SERVER_CERT_INVALID, "invalid x509 server cert"},
        {"null CA text with a length", null_ca_with_len, nullptr, STATE_PORT_TLS_SERVER_CERT_INVALID,
         "invalid x509 server cert"},
        {"malformed CA", malformed_ca, nullptr, STATE_PORT_TLS_SERVER_CERT_INVALID,
         "mbedtls_x509_crt_parse server cert error, res: -0x"},
        {"malformed client certificate", malformed_client, nullptr, STATE_PORT_TLS_CLIENT_CERT_INVALID,
         "mbedtls_x509_crt_parse client cert error, res: -0x"},
        {"malformed client key", malformed_key, nullptr, STATE_PORT_TLS_CLIENT_KEY_INVALID,
         "mbedtls_pk_parse_key client pk error, res: -0x"},
        {"PSK mode without a PSK", port_net_test::psk_cred(), nullptr, STATE_PORT_TLS_PSK_CONFIG_FAILED,
         "invalid psk"},
        // This mbedTLS build keeps MBEDTLS_PSK_MAX_LEN at 32 bytes.
        {"64-byte PSK", port_net_test::psk_cred(), psk64.c_str(), STATE_PORT_TLS_PSK_CONFIG_FAILED,
         "mbedtls_ssl_conf_psk error, res = -0x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handle h;
        tls_client(h, "127.0.0.1", listener.port(), c.cred);
        if (c.psk != nullptr) {
            ASSERT_EQ(h.psk(kPskId, c.psk), 0);
        }
        std::string out = port_net_test::captured_stdout([&] { EXPECT_EQ(h.establish(), c.want); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(h.deinit(), 0);
    }
}

TEST(NetworkTls, SecondEstablishStartsAFreshSession) {
    OpensslServer server;
    ASSERT_TRUE(server.start(s_server_args(pki().server_crt, pki().server_key)));
    Handle h;
    tls_client(h, "localhost", server.port(), port_net_test::ca_cred(pki().ca_crt));
    ASSERT_EQ(h.establish(), 0);
    ASSERT_EQ(h.establish(), 0);
    expect_reversed_echo(h);
}
