// Shared test helpers: temporary folders, child processes (test peers), free
// loopback ports, the throw-away PKI and condition waits.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace norva_test {

// Folders of the source and build trees (from the CTest environment, falling
// back to the compile-time values).
std::string source_dir();
std::string binary_dir();

// Debian's interpreter, which sees python3-h2 and python3-paho-mqtt.
inline const char* python() { return "/usr/bin/python3"; }

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& data);

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void remove_tree(const std::string& path);

// A child process whose standard output and error go to a log file. The
// destructor stops it (SIGTERM, then SIGKILL after a grace period).
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (searched in PATH) with argv; extra environment on top of ours.
  bool start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {});
  // Waits until the output contains `text` (or the process exits).
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  std::string output() const;
  bool running();
  void signal(int sig);
  // Sends SIGTERM, waits, then SIGKILL; returns the exit status as waitpid gives it.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for a normal exit; -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }
  const std::string& log_path() const { return log_; }

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string log_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();
bool wait_tcp_listening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// How much slower than native this run is (NORVA_TIME_FACTOR, a whole number,
// 1 when unset; set for runs under an emulator). wait_until and every wait
// built on it stretch their time-outs by it; tests scale their own with scaled().
int time_factor();
inline std::chrono::milliseconds scaled(std::chrono::milliseconds t) { return t * time_factor(); }

// Waits for cond; the time-out is stretched by time_factor().
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// The test PKI, made once per test process with openssl.
struct Pki {
  std::string dir;
  std::string ca_crt, ca_key;              // the test CA
  std::string server_crt, server_key;      // localhost / 127.0.0.1, signed by ca
  std::string client_crt, client_key;      // client certificate, signed by ca
  std::string other_ca_crt;                // an unrelated CA
  std::string other_server_crt, other_server_key;  // localhost, signed by other_ca
  std::string wrong_host_crt, wrong_host_key;      // "wrong.invalid", signed by ca
};
const Pki& test_pki();

// A server certificate signed by the test CA, made now with openssl:
// <dir>/<name>.crt and <dir>/<name>.key, with the given subjectAltName value
// (for example "DNS:evil.example" or "IP:127.0.0.1"). False when openssl failed.
bool make_server_cert(const std::string& dir, const std::string& name, const std::string& san);

}  // namespace norva_test
