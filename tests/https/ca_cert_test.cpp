// The built-in trusted root: exact text and a certificate mbedTLS accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <mbedtls/x509_crt.h>

#include "ca_cert.h"
#include "norva_test/support.h"

namespace {

// The length is checked even when the distribution's file is missing and the rest is skipped.
TEST(CaCert, IsTheDebianGlobalSignRootWithCrLfLineEnds) {
  EXPECT_EQ(strlen(corvid_mv_ca_cert), 1280u);
  std::string debian =
      norva_test::read_file("/usr/share/ca-certificates/mozilla/GlobalSign_Root_CA.crt");
  if (debian.empty()) GTEST_SKIP() << "ca-certificates not installed";
  std::string crlf;
  for (char c : debian) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The file's final LF became CR LF, so two characters are removed.
  crlf.resize(crlf.size() - 2);  // no final line end
  EXPECT_EQ(std::string(corvid_mv_ca_cert), crlf);
}

TEST(CaCert, ParsesAsTheGlobalSignRootCa) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  // The length counts the terminating NUL, which mbedtls_x509_crt_parse needs before it reads the
  // buffer as PEM.
  ASSERT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(corvid_mv_ca_cert),
                                   strlen(corvid_mv_ca_cert) + 1),
            0);
  char subject[256];
  mbedtls_x509_dn_gets(subject, sizeof subject, &crt.subject);
  EXPECT_STREQ(subject, "C=BE, O=GlobalSign nv-sa, OU=Root CA, CN=GlobalSign Root CA");
  EXPECT_EQ(crt.ca_istrue, 1);
  EXPECT_EQ(crt.valid_to.year, 2028);
  // A null next shows the text holds exactly one certificate.
  EXPECT_EQ(crt.next, nullptr);
  mbedtls_x509_crt_free(&crt);
}

}  // namespace
