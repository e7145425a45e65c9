// A server reached by address: its certificate must name that address (an
// iPAddress entry, or a dNSName spelling it), and the address is not sent as
// a server name.
#include <gtest/gtest.h>

#include <string>

#include "mirova_https.h"
#include "norva_test/support.h"

namespace {

// For each subjectAltName a fresh server certificate is made and served by openssl s_server, whose
// -tlsextdebug prints the extensions of the client's hello; the client connects by address with
// verification on.
TEST(HttpsIpHost, CertificateMustNameTheAddressTheServerWasReachedBy) {
  const norva_test::Pki& pki = norva_test::test_pki();
  https_set_ca_cert(norva_test::read_file(pki.ca_crt).c_str());
  norva_test::TempDir dir;
  struct Case {
    const char* name;
    const char* san;
    int expect;
  } cases[] = {
      {"evil", "DNS:evil.example", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
      {"address-only", "IP:127.0.0.1", 0},
      {"address-as-name", "DNS:127.0.0.1", 0},
      {"other-address", "IP:127.0.0.2", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.san);
    ASSERT_TRUE(norva_test::make_server_cert(dir.path(), c.name, c.san));
    int port = norva_test::free_tcp_port();
    norva_test::Process server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              dir.file(std::string(c.name) + ".crt"), "-key", dir.file(std::string(c.name) + ".key"),
                              "-tlsextdebug", "-rev"}));
    ASSERT_TRUE(server.wait_for_output("ACCEPT"));
    http_conn_t conn;
    https_init(&conn, 1, 1);
    EXPECT_EQ(https_connect(&conn, "127.0.0.1", std::to_string(port).c_str()), c.expect);
    https_close(&conn);
    // The signature algorithms line is part of the same hello dump, so waiting for it makes sure
    // the dump has arrived before the absence of a server name extension is checked; without the
    // wait that check could pass on output not yet written.
    ASSERT_TRUE(server.wait_for_output("TLS client extension \"signature algorithms\"")) << server.output();
    EXPECT_EQ(server.output().find("TLS client extension \"server name\""), std::string::npos) << server.output();
  }
  // With no fixture here, the test restores the built-in root itself.
  https_set_ca_cert(nullptr);
}

}  // namespace
