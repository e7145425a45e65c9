/*
 * Implements the helpers declared in the header: file and folder access, child processes whose
 * output is captured to a log, loopback port probes, polling waits and a shared set of
 * certificates made with a shell script and openssl. Process keeps the child's pid and its last
 * raw waitpid status. running, wait_exit and stop all reap the child through waitpid and then
 * clear pid_, so later calls just return the stored status. wait_until is the loop behind
 * wait_for_output, wait_exit and wait_tcp_listening, and it stretches every time-out by
 * time_factor. test_pki builds its files once per process, and make_server_cert signs new
 * certificates with the CA from that set.
 */
#include "norva_test/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef NORVA_TEST_SOURCE_DIR
// Used only when the build passes no value; "." is then taken relative to the test's working
// directory.
#define NORVA_TEST_SOURCE_DIR "."
#endif
#ifndef NORVA_TEST_BINARY_DIR
#define NORVA_TEST_BINARY_DIR "."
#endif

namespace norva_test {

std::string source_dir() {
  // The environment variable wins over the compile-time path, so a run can point at another tree
  // without rebuilding.
  const char* e = std::getenv("NORVA_SOURCE_DIR");
  return e ? e : NORVA_TEST_SOURCE_DIR;
}

std::string binary_dir() {
  const char* e = std::getenv("NORVA_BINARY_DIR");
  return e ? e : NORVA_TEST_BINARY_DIR;
}

// A missing or unreadable file inserts nothing into the string stream, so it gives an empty
// string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The old content is truncated; the result is true when the open and the write left the stream in
// a good state.
bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// nftw calls this for each entry. Errors from remove are ignored, and returning 0 keeps the walk
// going.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits children before their folder, so each folder is already empty when remove
  // reaches it. FTW_PHYS removes symbolic links themselves instead of following them. 16 caps the
  // descriptors nftw keeps open.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/norva_test_XXXXXX";
  // mkdtemp overwrites the six X characters in place, so the template is copied into a writable
  // buffer that ends in a NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  // Setting NORVA_KEEP_TMP to any value keeps the folder for inspection after the test.
  if (!path_.empty() && std::getenv("NORVA_KEEP_TMP") == nullptr) remove_tree(path_);
}

Process::~Process() {
  // A child that is still tracked gets a 2 s grace period here, shorter than the default used by
  // stop.
  if (pid_ > 0) stop(std::chrono::seconds(2));
  if (!log_.empty() && std::getenv("NORVA_KEEP_TMP") == nullptr) ::unlink(log_.c_str());
}

bool Process::start(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
  // An empty argv is refused, and so is a second start while a child is still tracked. A child
  // that has been reaped (pid_ cleared) can be followed by a new start.
  if (argv.empty() || pid_ > 0) return false;
  if (!log_.empty() && std::getenv("NORVA_KEEP_TMP") == nullptr) ::unlink(log_.c_str());  // of an earlier run
  // The log is created under /tmp, not $TMPDIR. It is opened before fork so that parent and child
  // share one descriptor.
  char tmpl[] = "/tmp/norva_proc_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return false;
  log_ = tmpl;
  pid_t pid = fork();
  if (pid < 0) {
    ::close(fd);
    return false;
  }
  if (pid == 0) {
    // The child leads its own process group, so stop can signal the group with -pid and also reach
    // grandchildren, such as a command started by a shell.
    setpgid(0, 0);
    // stdout and stderr share one descriptor and one file offset, so their writes land in the log
    // in the order they were made.
    dup2(fd, 1);
    dup2(fd, 2);
    // Standard input reads /dev/null, so a child that reads stdin gets end of file at once.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The overrides are applied after fork and only in the child, so the test process's own
    // environment is unchanged.
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for argv[0]. If the exec fails, the child exits with 127, and the
    // parent sees that as the exit status.
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(fd);
  pid_ = pid;
  // Clears the status left by an earlier child.
  status_ = -1;
  return true;
}

std::string Process::output() const { return log_.empty() ? std::string() : read_file(log_); }

// Reaps without blocking. Once the child has exited, its raw status is stored and pid_ is cleared.
// A waitpid result of 0 or an error both count as still running.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

// Rereads the whole log every 10 ms until the text appears; wait_until stretches the time-out by
// time_factor.
bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return output().find(text) != std::string::npos; }, timeout,
                    std::chrono::milliseconds(10));
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::wait_exit(std::chrono::milliseconds timeout) {
  // With no tracked child, returns the status from the last reap, or -1 if no child was ever
  // reaped.
  if (pid_ <= 0) return status_;
  // Polls running() every 10 ms; that call reaps the child and fills status_.
  if (!wait_until([&] { return !running(); }, timeout, std::chrono::milliseconds(10))) return -1;
  return status_;
}

int Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  // The child is killed only if it is still tracked after the grace period. The group is signalled
  // first, then the child itself.
  if (wait_exit(grace) == -1 && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    // SIGKILL cannot be caught, so this blocking wait returns and reaps the child. Its status then
    // records death by that signal.
    waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
  }
  return status_;
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the port back with
// getsockname and closes the socket again. Returns -1 if any step fails.
static int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

bool wait_tcp_listening(int port, std::chrono::milliseconds timeout) {
  // Each attempt uses a new socket and a full connect; success means something is accepting on the
  // port. Retries every 20 ms.
  return wait_until([port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  }, timeout, std::chrono::milliseconds(20));
}

int time_factor() {
  // Read once on the first call and cached afterwards. atoi gives 0 for text that is not a number;
  // 0 and negative values both fall back to 1. Example: NORVA_TIME_FACTOR=4 lets a 10 s wait run
  // for up to 40 s.
  static const int factor = [] {
    const char* e = std::getenv("NORVA_TIME_FACTOR");
    int f = e ? std::atoi(e) : 1;
    return f > 0 ? f : 1;
  }();
  return factor;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  // cond runs at least once, even with a zero time-out. Each round checks the condition before it
  // checks the deadline, so a condition that is true on entry always succeeds.
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

const Pki& test_pki() {
  // The static object and the once_flag build the files once per process, even with concurrent
  // callers; every call returns the same Pki.
  static Pki pki;
  static std::once_flag once;
  std::call_once(once, [] {
    // A function-local static TempDir keeps the folder until the process exits; its destructor
    // then removes the folder.
    static TempDir dir;
    pki.dir = dir.path();
    // A failure is only reported on stderr, and the paths below are filled in anyway. Reading a
    // file that was never made then gives an empty string.
    std::string cmd = "bash '" + source_dir() + "/devcloud/pki/make_pki.sh' '" + pki.dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "test PKI could not be made\n");
    auto f = [](const char* n) { return pki.dir + "/" + n; };
    pki.ca_crt = f("ca.crt");
    pki.ca_key = f("ca.key");
    pki.server_crt = f("server.crt");
    pki.server_key = f("server.key");
    pki.client_crt = f("client.crt");
    pki.client_key = f("client.key");
    pki.other_ca_crt = f("other_ca.crt");
    pki.other_server_crt = f("other_server.crt");
    pki.other_server_key = f("other_server.key");
    pki.wrong_host_crt = f("wrong_host.crt");
    pki.wrong_host_key = f("wrong_host.key");
  });
  return pki;
}

bool make_server_cert(const std::string& dir, const std::string& name, const std::string& san) {
  // Calling test_pki first makes sure the CA certificate and key exist before signing.
  const Pki& pki = test_pki();
  std::string base = dir + "/" + name;
  // The extension file describes a non-CA server certificate with the given subjectAltName;
  // openssl reads it through -extfile.
  if (!write_file(base + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n")) {
    return false;
  }
  // Makes a new P-256 key and signing request, then signs the request with the test CA for 30
  // days. -CAserial keeps the serial file next to the new certificate. && stops at the first step
  // that fails, and openssl's stderr is discarded.
  std::string cmd = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -keyout '" + base + ".key' -out '" + base +
                    ".csr' -subj '/O=Norva Test/CN=" + name + "' 2>/dev/null && openssl x509 -req -in '" + base +
                    ".csr' -CA '" + pki.ca_crt + "' -CAkey '" + pki.ca_key + "' -CAcreateserial -CAserial '" +
                    base + ".srl' -days 30 -sha256 -extfile '" + base + ".ext' -out '" + base + ".crt' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace norva_test
