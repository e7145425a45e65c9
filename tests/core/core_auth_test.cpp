// Device sign-in credentials. Signatures are checked against mbedTLS's HMAC.
#include <gtest/gtest.h>

#include <mbedtls/md.h>

#include <string.h>

#include <string>

#include "core_auth.h"
#include "core_test_portfile.h"

namespace {

using core_test::allocator;
using core_test::portfile;
using core_test::reset_allocator;

// Computes HMAC-SHA256 with mbedTLS and renders the 32-byte MAC as 64 upper-case hex characters,
// high nibble first (byte 0xA5 gives "A5"); this is the expected value for passwords, PSK keys and
// HTTP signs.
std::string reference_sign(const std::string &secret, const std::string &text) {
    unsigned char mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char *>(secret.data()),
                    secret.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : mac) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

class CoreAuth : public ::testing::Test {
 protected:
  void SetUp() override { reset_allocator(); }
  // live counts blocks not yet freed, so every result a test receives must go through take.
  void TearDown() override { EXPECT_EQ(allocator().live, 0) << "a credential block was leaked"; }
  // Takes a result, frees it, returns its text.
  std::string take(char *&s) {
      // A null result becomes "<null>" so a failed call yields a readable mismatch instead of
      // building a std::string from a null pointer.
      std::string out = s != nullptr ? s : "<null>";
      // Freed through the port's own free so the counting allocator records the release.
      portfile()->core_sysdep_free(s);
      s = nullptr;
      return out;
  }
};

TEST_F(CoreAuth, UserNameIsDeviceNameAmpersandProductKey) {
    char *out = nullptr;
    ASSERT_EQ(core_auth_mqtt_username(portfile(), &out, "pk", "dn", "MQTT"), STATE_SUCCESS);
    EXPECT_EQ(take(out), "dn&pk");
    // The first allocation must carry the module tag passed as the last argument.
    EXPECT_EQ(allocator().tags[0], "MQTT");
}

TEST_F(CoreAuth, ClientIdCarriesTheSigningParameters) {
    const struct {
        const char *mode;
        const char *ext;
        uint8_t short_id;
        const char *expected;
    } cases[] = {
        {"3", nullptr, 0,
         "pk.dn|timestamp=2524608000000,_ss=1,_v=dur-u-4.0.0,securemode=3,signmethod=hmacsha256,ext=3,|"},
        {"2", "extra=1", 0,
         "pk.dn|timestamp=2524608000000,_ss=1,_v=dur-u-4.0.0,securemode=2,signmethod=hmacsha256,ext=3,extra=1|"},
        {"2", nullptr, 1, "|timestamp=2524608000000,_ss=1,_v=dur-u-4.0.0,securemode=2,signmethod=hmacsha256,ext=3,|"},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        ASSERT_EQ(core_auth_mqtt_clientid(portfile(), &out, "pk", "dn", c.mode, c.ext, c.short_id, "MQTT"),
                  STATE_SUCCESS);
        EXPECT_EQ(take(out), c.expected);
    }
}

// The sign text joins keys and values with no separators; with short_id 1 the clientId key stays
// but its "pk.dn" value is dropped.
TEST_F(CoreAuth, PasswordIsTheUpperCaseHmacOfTheSignText) {
    char *out = nullptr;
    ASSERT_EQ(core_auth_mqtt_password(portfile(), &out, "pk", "dn", "secret", 0, "MQTT"), STATE_SUCCESS);
    EXPECT_EQ(take(out), reference_sign("secret", "clientIdpk.dndeviceNamednproductKeypktimestamp2524608000000"));

    ASSERT_EQ(core_auth_mqtt_password(portfile(), &out, "pk", "dn", "secret", 1, "MQTT"), STATE_SUCCESS);
    EXPECT_EQ(take(out), reference_sign("secret", "clientIddeviceNamednproductKeypktimestamp2524608000000"));
}

// A 100-byte secret exceeds the 64-byte SHA-256 block, so HMAC must first hash the key; this
// checks that path against mbedTLS.
TEST_F(CoreAuth, LongDeviceSecretsStillSignCorrectly) {
    std::string secret(100, 's');
    char *out = nullptr;
    ASSERT_EQ(core_auth_mqtt_password(portfile(), &out, "pk", "dn", secret.c_str(), 0, "MQTT"), STATE_SUCCESS);
    EXPECT_EQ(take(out), reference_sign(secret, "clientIdpk.dndeviceNamednproductKeypktimestamp2524608000000"));
}

TEST_F(CoreAuth, PreSharedKeyIdentityAndKey) {
    char *identity = nullptr;
    // 64 hex characters plus the terminator; the key is written into this caller buffer, while
    // only the identity is allocated.
    char key[65] = {0};
    ASSERT_EQ(core_auth_tls_psk(portfile(), &identity, key, "pk", "dn", "secret", "MQTT"), STATE_SUCCESS);
    EXPECT_EQ(take(identity), "devicename|hmacsha256|pk&dn|2524608000000");
    EXPECT_EQ(std::string(key), reference_sign("secret", "idpk&dntimestamp2524608000000"));
    EXPECT_EQ(strlen(key), 64u);
}

TEST_F(CoreAuth, HttpBodyIsJsonWithTheSign) {
    char *out = nullptr;
    ASSERT_EQ(core_auth_http_body(portfile(), &out, "pk", "dn", "secret", "HTTP"), STATE_SUCCESS);
    std::string sign = reference_sign("secret", "clientIdpk.dndeviceNamednproductKeypk");
    EXPECT_EQ(take(out), "{\"clientId\":\"pk.dn\",\"signmethod\":\"hmacsha256\",\"deviceName\":\"dn\","
                         "\"productKey\":\"pk\",\"sign\":\"" + sign + "\"}");
}

TEST_F(CoreAuth, MissingIdentityPartsAreNamed) {
    char *out = nullptr;
    char key[65] = {0};
    EXPECT_EQ(core_auth_mqtt_username(portfile(), &out, nullptr, "dn", "MQTT"), STATE_USER_INPUT_PRODUCT_KEY_MISSING);
    EXPECT_EQ(core_auth_mqtt_username(portfile(), &out, "pk", nullptr, "MQTT"), STATE_USER_INPUT_DEVICE_NAME_MISSING);
    EXPECT_EQ(core_auth_mqtt_password(portfile(), &out, "pk", "dn", nullptr, 0, "MQTT"),
              STATE_USER_INPUT_DEVICE_SECRET_MISSING);
    EXPECT_EQ(core_auth_mqtt_clientid(portfile(), &out, nullptr, "dn", "3", nullptr, 0, "MQTT"),
              STATE_USER_INPUT_PRODUCT_KEY_MISSING);
    EXPECT_EQ(core_auth_tls_psk(portfile(), &out, key, "pk", "dn", nullptr, "MQTT"),
              STATE_USER_INPUT_DEVICE_SECRET_MISSING);
    EXPECT_EQ(core_auth_http_body(portfile(), &out, "pk", "dn", nullptr, "HTTP"),
              STATE_USER_INPUT_DEVICE_SECRET_MISSING);
    // A null portfile and, below, a null key buffer are reported as plain null input rather than a
    // missing identity part.
    EXPECT_EQ(core_auth_mqtt_username(nullptr, &out, "pk", "dn", "MQTT"), STATE_USER_INPUT_NULL);
    EXPECT_EQ(core_auth_tls_psk(portfile(), &out, nullptr, "pk", "dn", "s", "MQTT"), STATE_USER_INPUT_NULL);
    // Rejected inputs must leave the output untouched and allocate nothing at all.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(allocator().total, 0);
}

// reset_allocator(fail_at) makes allocation number fail_at fail; each failure must report
// no-memory, leave the output null and free every partial block, and the first success ends that
// builder's loop.
TEST_F(CoreAuth, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // Fail the first, second, ... allocation until a call needs no more.
    using builder = int32_t (*)(char **);
    const struct {
        const char *name;
        builder run;
    } builders[] = {
        {"username", [](char **o) { return core_auth_mqtt_username(portfile(), o, "pk", "dn", "MQTT"); }},
        {"password", [](char **o) { return core_auth_mqtt_password(portfile(), o, "pk", "dn", "s", 0, "MQTT"); }},
        {"clientid", [](char **o) { return core_auth_mqtt_clientid(portfile(), o, "pk", "dn", "3", "", 0, "MQTT"); }},
        {"psk",
         [](char **o) {
             // Local to the lambda; only the allocated identity is checked here.
             char key[65] = {0};
             return core_auth_tls_psk(portfile(), o, key, "pk", "dn", "s", "MQTT");
         }},
        {"http body", [](char **o) { return core_auth_http_body(portfile(), o, "pk", "dn", "s", "HTTP"); }},
    };
    for (const auto &b : builders) {
        for (int fail_at = 0;; fail_at++) {
            reset_allocator(fail_at);
            char *out = nullptr;
            int32_t res = b.run(&out);
            if (res == STATE_SUCCESS) {
                ASSERT_NE(out, nullptr) << b.name;
                take(out);
                EXPECT_EQ(allocator().live, 0) << b.name;
                break;
            }
            EXPECT_EQ(res, STATE_SYS_NO_MEMORY) << b.name << " failing allocation " << fail_at;
            EXPECT_EQ(out, nullptr) << b.name;
            EXPECT_EQ(allocator().live, 0) << b.name << " failing allocation " << fail_at;
            // Bounds the loop so a builder that keeps failing ends the test instead of looping
            // forever.
            ASSERT_LT(fail_at, 10) << b.name;
        }
    }
    // Restores an allocator with no forced failure before TearDown's leak check.
    reset_allocator();
}

}  // namespace
