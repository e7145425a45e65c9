// Handle creation, options, argument checks and the dispatch by socket type.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "port_network_test_support.h"

using port_net_test::Handle;

// A fresh handle owns no socket (fd -1), is a TCP client by default, has a 10000 ms connect
// time-out and has no credential until one is set.
TEST(NetworkOptions, NewHandleIsUnconnectedWithTenSecondConnectTimeout) {
    Handle h;
    ASSERT_NE(h.get(), nullptr);
    EXPECT_EQ(h.raw()->fd, -1);
    EXPECT_EQ(h.raw()->socket_type, CORE_SYSDEP_SOCKET_TCP_CLIENT);
    EXPECT_EQ(h.raw()->connect_timeout_ms, 10000u);
    EXPECT_EQ(h.raw()->cred, nullptr);
}

// Null checks on the handle and on the data both report STATE_PORT_NULL_ARGUMENT.
// CORE_SYSDEP_NETWORK_MAX itself is refused as out of range, as is a value far past it, so only
// options below MAX are accepted.
TEST(NetworkOptions, NullHandleOrDataAndUnknownOptionAreRefused) {
    Handle h;
    uint32_t value = 0;
    EXPECT_EQ(core_sysdep_network_setopt(nullptr, CORE_SYSDEP_NETWORK_PORT, &value), STATE_PORT_NULL_ARGUMENT);
    EXPECT_EQ(core_sysdep_network_setopt(h.get(), CORE_SYSDEP_NETWORK_PORT, nullptr), STATE_PORT_NULL_ARGUMENT);
    EXPECT_EQ(core_sysdep_network_setopt(h.get(), CORE_SYSDEP_NETWORK_MAX, &value), STATE_PORT_ARGUMENT_OUT_OF_RANGE);
    EXPECT_EQ(core_sysdep_network_setopt(h.get(), 0xFFFFFFFFu, &value), STATE_PORT_ARGUMENT_OUT_OF_RANGE);
}

TEST(NetworkOptions, SettingStringsAndRecordsAgainReplacesTheCopies) {
    // ASan reports the earlier copies if they are not released.
    Handle h;
    std::string host = "first.example";
    ASSERT_EQ(h.host(host), 0);
    // Changing the caller's string after the set must not show in the handle, which proves the
    // handle keeps its own copy of the host.
    host[0] = 'X';  // the handle keeps its own copy
    EXPECT_STREQ(h.raw()->host, "first.example");
    ASSERT_EQ(h.host("second.example"), 0);
    EXPECT_STREQ(h.raw()->host, "second.example");

    ASSERT_EQ(h.psk("id1", "key1"), 0);
    // A second call replaces both the id and the key together. A null id is refused and leaves the
    // earlier pair in place.
    ASSERT_EQ(h.psk("id2", "key2"), 0);
    EXPECT_STREQ(h.raw()->psk_id, "id2");
    EXPECT_STREQ(h.raw()->psk, "key2");
    EXPECT_EQ(h.psk(nullptr, "key"), STATE_PORT_NULL_ARGUMENT);
    EXPECT_STREQ(h.raw()->psk_id, "id2");

    vexa_sysdep_network_cred_t c = port_net_test::psk_cred();
    ASSERT_EQ(h.cred(c), 0);
    // The handle's credential follows the latest set: after the second set it holds the 1024-byte
    // fragment size.
    c.max_tls_fragment = 1024;
    ASSERT_EQ(h.cred(c), 0);
    EXPECT_EQ(h.raw()->cred->max_tls_fragment, 1024u);
}

TEST(NetworkOptions, BackupIpOfAtMostFifteenCharactersIsKeptLongerIsRefused) {
    Handle h;
    // Fifteen characters is the longest dotted IPv4 text, and it is accepted; sixteen are refused
    // and the earlier value is kept. An empty string is accepted and stored as empty.
    ASSERT_EQ(h.backup_ip("255.255.255.255"), 0);
    EXPECT_STREQ(h.raw()->backup_ip, "255.255.255.255");
    // Clipping "255.255.255.2555" would dial a different address.
    EXPECT_EQ(h.backup_ip("255.255.255.2555"), STATE_PORT_ARGUMENT_OUT_OF_RANGE);
    EXPECT_STREQ(h.raw()->backup_ip, "255.255.255.255");
    ASSERT_EQ(h.backup_ip(""), 0);
    EXPECT_STREQ(h.raw()->backup_ip, "");
}

TEST(NetworkOptions, RecvAndSendCheckArgumentsBeforeTouchingTheSocket) {
    Handle h;
    uint8_t buf[8] = {0};
    struct Case {
        void *handle;
        uint8_t *buffer;
        uint32_t len;
        uint32_t timeout_ms;
        // Each case has exactly one bad argument. A null handle or buffer is a null-argument
        // error, and a zero time-out or zero length is out of range. Receive and send must give
        // the same code for each case.
        int32_t want;
    } cases[] = {
        {nullptr, buf, 8, 100, STATE_PORT_NULL_ARGUMENT},
        {h.get(), nullptr, 8, 100, STATE_PORT_NULL_ARGUMENT},
        {h.get(), buf, 8, 0, STATE_PORT_ARGUMENT_OUT_OF_RANGE},
        {h.get(), buf, 0, 100, STATE_PORT_ARGUMENT_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(core_sysdep_network_recv(c.handle, c.buffer, c.len, c.timeout_ms, nullptr), c.want);
        EXPECT_EQ(core_sysdep_network_send(c.handle, c.buffer, c.len, c.timeout_ms, nullptr), c.want);
    }
}

TEST(NetworkOptions, EachSocketTypeDispatchesOrRefuses) {
    struct Case {
        uint32_t type;
        bool with_host;
        // Rows per type: the unsupported type and the unknown type 7 fail everywhere with their
        // own codes. A TCP client without a host fails establish and then has no socket to read or
        // write. A UDP client reports a missing host before the credential. With a host, it still
        // reports the credential missing even when a plain credential (option 0) is set.
        bool with_cred;  // credential with option 0 (plain)
        int32_t establish;
        int32_t io;  // receive and send
    } cases[] = {
        {CORE_SYSDEP_SOCKET_UNSUPPORTED, true, false, STATE_PORT_SOCKET_TYPE_UNSUPPORTED,
         STATE_PORT_SOCKET_TYPE_UNSUPPORTED},
        {7, true, false, STATE_PORT_SOCKET_TYPE_INVALID, STATE_PORT_SOCKET_TYPE_INVALID},
        {CORE_SYSDEP_SOCKET_TCP_CLIENT, false, false, STATE_PORT_HOST_MISSING, STATE_PORT_RECV_FAILED},
        {CORE_SYSDEP_SOCKET_UDP_CLIENT, false, false, STATE_PORT_HOST_MISSING, STATE_PORT_DATAGRAM_CRED_MISSING},
        {CORE_SYSDEP_SOCKET_UDP_CLIENT, true, false, STATE_PORT_DATAGRAM_CRED_MISSING,
         STATE_PORT_DATAGRAM_CRED_MISSING},
        {CORE_SYSDEP_SOCKET_UDP_CLIENT, true, true, STATE_PORT_DATAGRAM_CRED_MISSING,
         STATE_PORT_DATAGRAM_CRED_MISSING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " host " << c.with_host << " cred " << c.with_cred);
        Handle h;
        ASSERT_EQ(h.type(c.type), 0);
        ASSERT_EQ(h.port(1), 0);
        if (c.with_host) {
            ASSERT_EQ(h.host("127.0.0.1"), 0);
        }
        if (c.with_cred) {
            vexa_sysdep_network_cred_t plain{};
            plain.max_tls_fragment = 16384;
            ASSERT_EQ(h.cred(plain), 0);
        }
        EXPECT_EQ(h.establish(), c.establish);
        int32_t res = 0;
        h.recv(4, 50, &res);
        // Only the TCP row fails receive with RECV_FAILED, and its send counterpart is
        // SEND_FAILED. Every other row expects the same code in both directions.
        int32_t want_send = c.io == STATE_PORT_RECV_FAILED ? STATE_PORT_SEND_FAILED : c.io;
        EXPECT_EQ(res, c.io);
        EXPECT_EQ(h.send("ab", 50), want_send);
    }
}

TEST(NetworkOptions, EmptyHostCountsAsMissing) {
    Handle h;
    // An empty host is accepted by setopt, but establish treats it the same as no host at all.
    ASSERT_EQ(h.host(""), 0);
    ASSERT_EQ(h.port(1), 0);
    EXPECT_EQ(h.establish(), STATE_PORT_HOST_MISSING);
}

TEST(NetworkOptions, DeinitRefusesNullsClearsTheCallerPointerAndLeavesForeignDescriptorsAlone) {
    // deinit refuses both a null pointer to the handle and a pointer that holds a null handle.
    EXPECT_EQ(core_sysdep_network_deinit(nullptr), STATE_PORT_NULL_ARGUMENT);
    void *none = nullptr;
    EXPECT_EQ(core_sysdep_network_deinit(&none), STATE_PORT_NULL_ARGUMENT);

    // A handle that never connected owns no socket: descriptor 0 must survive.
    ASSERT_NE(fcntl(0, F_GETFD), -1);
    void *h = core_sysdep_network_init();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(core_sysdep_network_setopt(h, CORE_SYSDEP_NETWORK_HOST, const_cast<char *>("127.0.0.1")), 0);
    // deinit also clears the caller's pointer, so the freed handle cannot be reached through it
    // again.
    EXPECT_EQ(core_sysdep_network_deinit(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory does not fit under an address-space limit.
// A user-mode emulator serves the guest's allocations from address space it
// reserved up front, so an address-space limit does not bind there.
static bool address_space_limit_binds() {
    // The probe runs in a forked child so that the limit never touches the test process. The child
    // caps address space at 256 MiB and asks for 512 MiB, and it exits 0 only if that malloc
    // fails, that is, only if the limit binds.
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 256u << 20;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
        _exit(malloc(512u << 20) == nullptr ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a wait error or any abnormal end of the child all count as the limit not
    // binding.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NetworkOptionsDeathTest, CopiesThatCannotBeAllocatedReportNoMemoryAndKeepTheEarlierValues) {
    if (!address_space_limit_binds()) GTEST_SKIP() << "the address-space limit does not bind here (emulator)";
    const std::string big(64u << 20, 'h');  // made before the limit, shared with the child
    // EXPECT_EXIT runs the block in a child process. Each exit code from 10 to 16 marks the step
    // that went wrong, and only 0 passes. The limit is the child's current size, taken from the
    // first field of statm (total pages) times the page size, plus 8 MiB. That leaves no room for
    // a 64 MiB copy, yet the earlier host and psk must survive the refused sets.
    EXPECT_EXIT(
        {
            Handle h;
            if (h.host("kept.example") != 0 || h.psk("id", "key") != 0) _exit(10);
            long pages = 0;
            FILE *statm = fopen("/proc/self/statm", "r");
            if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(11);
            fclose(statm);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (8u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
            if (h.host(big) != STATE_PORT_NO_MEMORY) _exit(13);
            if (h.psk("other-id", big.c_str()) != STATE_PORT_NO_MEMORY) _exit(14);
            if (strcmp(h.raw()->host, "kept.example") != 0) _exit(15);
            if (strcmp(h.raw()->psk_id, "id") != 0 || strcmp(h.raw()->psk, "key") != 0) _exit(16);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}
#endif
