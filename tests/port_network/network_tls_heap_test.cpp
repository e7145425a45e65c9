// With mbedTLS allocating through the port's counting hooks (counting copies
// of the archives; Debian's build has no run-time allocator switch), a TLS
// set-up reports the library's heap and a release resets the counters.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "port_network_test_support.h"

extern "C" void *norva_counted_tls_calloc(size_t n, size_t size) { return _core_mbedtls_calloc(n, size); }
extern "C" void norva_counted_tls_free(void *ptr) { _core_mbedtls_free(ptr); }

TEST(NetworkTlsHeap, SetUpReportsTheLibraryHeapAndReleaseResetsTheCounters) {
    const auto &pki = norva_test::test_pki();
    port_net_test::OpensslServer server;
    ASSERT_TRUE(server.start({"-tls1_2", "-rev", "-cert", pki.server_crt, "-key", pki.server_key}));
    port_net_test::Handle h;
    ASSERT_EQ(h.type(CORE_SYSDEP_SOCKET_TCP_CLIENT), 0);
    ASSERT_EQ(h.host("localhost"), 0);
    ASSERT_EQ(h.port(server.port()), 0);
    ASSERT_EQ(h.cred(port_net_test::ca_cred(pki.ca_crt)), 0);

    std::string out = port_net_test::captured_stdout([&] { ASSERT_EQ(h.establish(), 0); });
    int fd = -1, total = -1, max = -1;
    size_t at = out.find("success to establish mbedtls connection");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at,
                          "success to establish mbedtls connection, fd = %d(cost %d bytes in total, max used %d bytes)",
                          &fd, &total, &max),
              3)
        << out;
    // The in and out record buffers alone are above 32 KiB.
    EXPECT_GT(total, 32 * 1024);
    EXPECT_GE(max, total);
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), static_cast<uint32_t>(total));

    out = port_net_test::captured_stdout([&] {
        EXPECT_EQ(h.send("abc\n", 1000), 4);
        int32_t res = 0;
        EXPECT_EQ(h.recv(4, 1000, &res), "cba\n");
        EXPECT_EQ(h.deinit(), 0);
    });
    EXPECT_EQ(out.find("invalid mem info magic"), std::string::npos) << out;
    EXPECT_EQ(core_sysdep_mbedtls_mem_total(), 0u);
    EXPECT_EQ(core_sysdep_mbedtls_mem_max(), 0u);
}
