// Opens and closes TLS connections to a local openssl s_server through the
// network port and prints handshakes per second and the peak TLS heap for two
// maximum fragment settings.
//
// usage: bench_tls_connect [connections]   (default 200)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "posix_port.h"
#include "vexa_state.h"

// The counting copies of the mbedTLS archives allocate through these.
extern "C" void *norva_counted_tls_calloc(size_t n, size_t size) { return _core_mbedtls_calloc(n, size); }
// Routes frees into the same counted allocator as the calloc hook above, so the totals read below
// account for both.
extern "C" void norva_counted_tls_free(void *ptr) { _core_mbedtls_free(ptr); }

namespace {

// Reads the whole file as bytes. The result is an empty string when the file cannot be opened.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The port in the address is zero, so bind lets the kernel pick a free loopback port, which
// getsockname reads back. The socket is closed before the server binds that port. Returns -1 if
// either call fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Makes one connect attempt and closes it at once. This is true as soon as the server accepts
// connections.
bool listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

struct Result {
    int ok = 0;
    double seconds = 0;
    uint32_t peak = 0;        // highest allocation peak seen during a set-up
    uint32_t established = 0; // bytes held by an established connection (last one)
};

// Each iteration builds, configures, connects and tears down a fresh handle, so every handshake is
// a full one. The measured time includes init and deinit of every attempt, failed ones too.
Result run(int port, const std::string &ca, uint32_t max_tls_fragment, int connections) {
    vexa_sysdep_network_cred_t cred{};
    cred.option = VEXA_SYSDEP_NETWORK_CRED_CA_CERT;
    cred.max_tls_fragment = max_tls_fragment;
    cred.x509_server_cert = ca.c_str();
    cred.x509_server_cert_len = static_cast<uint32_t>(ca.size());
    uint32_t type = CORE_SYSDEP_SOCKET_TCP_CLIENT;
    uint16_t p = static_cast<uint16_t>(port);

    Result r;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; i++) {
        void *h = core_sysdep_network_init();
        // Stops early if no handle can be made. r.ok then falls short of connections, and main
        // exits with 1.
        if (h == nullptr) break;
        core_sysdep_network_setopt(h, CORE_SYSDEP_NETWORK_SOCKET_TYPE, &type);
        core_sysdep_network_setopt(h, CORE_SYSDEP_NETWORK_HOST, const_cast<char *>("127.0.0.1"));
        core_sysdep_network_setopt(h, CORE_SYSDEP_NETWORK_PORT, &p);
        core_sysdep_network_setopt(h, CORE_SYSDEP_NETWORK_CRED, &cred);
        if (core_sysdep_network_establish(h) == 0) {
            r.ok++;
            // Read straight after the handshake. peak keeps the highest value across all
            // connections, while established is overwritten by each success, so only the last one
            // counts.
            uint32_t peak = core_sysdep_mbedtls_mem_max();
            if (peak > r.peak) r.peak = peak;
            r.established = core_sysdep_mbedtls_mem_total();
        }
        core_sysdep_network_deinit(&h);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for non-numeric text. With 0 both loops are skipped, 0 == 0 holds, and the exit
    // status is 0.
    int connections = argc > 1 ? std::atoi(argv[1]) : 200;
    // The process id in the path keeps concurrent runs from sharing a PKI directory.
    std::string pki = "/tmp/bench_tls_connect_pki_" + std::to_string(getpid());
    std::string make = "bash '" NORVA_SOURCE_DIR "/devcloud/pki/make_pki.sh' '" + pki + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the PKI\n");
        return 1;
    }
    std::string ca = read_file(pki + "/ca.crt");
    int port = free_port();

    pid_t server = fork();
    // The child silences its standard streams and becomes a TLS 1.2-only s_server on the chosen
    // port. It exits 127 if exec fails.
    if (server == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string accept = "127.0.0.1:" + std::to_string(port);
        std::string crt = pki + "/server.crt", key = pki + "/server.key";
        execlp("openssl", "openssl", "s_server", "-quiet", "-tls1_2", "-accept", accept.c_str(), "-cert",
               crt.c_str(), "-key", key.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Polls for at most 500 × 10 ms, about 5 s. If the server never listens, the runs still go
    // ahead and their handshakes fail.
    for (int i = 0; i < 500 && !listening(port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The port prints a few lines per connection; keep them out of the figures.
    fflush(stdout);
    // Points stdout at /dev/null for the runs. Flushing before the dup2 back sends the port's
    // buffered lines to /dev/null, not to the terminal.
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    Result big = run(port, ca, 16384, connections);
    Result small = run(port, ca, 4096, connections);
    fflush(stdout);
    dup2(saved, 1);
    close(devnull);
    close(saved);

    // The server is terminated and reaped before the PKI directory it reads from is removed.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::system(("rm -rf '" + pki + "'").c_str());

    for (const auto &[fragment, r] : {std::make_pair(16384u, big), std::make_pair(4096u, small)}) {
        // The rate falls back to 0 when no time was measured, avoiding a division by zero.
        std::printf("max_tls_fragment %5u: %d/%d handshakes in %.2f s = %.1f handshakes/s, "
                    "peak TLS heap %u bytes, held while connected %u bytes\n",
                    fragment, r.ok, connections, r.seconds, r.seconds > 0 ? r.ok / r.seconds : 0.0, r.peak,
                    r.established);
    }
    // Succeeds only if every handshake in both runs completed.
    return big.ok == connections && small.ok == connections ? 0 : 1;
}
