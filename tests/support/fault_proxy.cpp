/*
 * Drives the Python fault proxy as a child process. start launches it, reads the "READY <port>
 * <control>" line it prints and connects a TCP socket to the control port. command writes one
 * newline-ended line on that socket and reads back one reply line. wait_active polls the "stats"
 * reply, and stop closes the socket and ends the process. Commands only get replies after start
 * has succeeded; before that command returns "".
 */
#include "norva_test/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace norva_test {

FaultProxy::~FaultProxy() { stop(); }

// The extra arguments are appended after --target, so they reach the proxy's command line
// unchanged.
bool FaultProxy::start(int target_port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {python(), source_dir() + "/tests/support/fault_proxy.py", "--target",
                                   "127.0.0.1:" + std::to_string(target_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!proc_.start(argv) || !proc_.wait_for_output("READY ")) return false;
  std::string out = proc_.output();
  int control = -1;
  // Parsing starts at the first "READY " in the output, so anything printed before it is skipped.
  // For example, "READY 40123 40124" sets port_ to 40123 and the control port to 40124.
  if (std::sscanf(out.c_str() + out.find("READY "), "READY %d %d", &port_, &control) != 2) return false;
  control_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string FaultProxy::command(const std::string& line) {
  if (control_fd_ < 0) return "";
  std::string out = line + "\n";
  // MSG_NOSIGNAL means a proxy that has exited gives a short send and an empty reply instead of
  // SIGPIPE.
  if (::send(control_fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
  std::string reply;
  char c;
  // Reading one byte at a time consumes nothing past the newline. If the connection closes before
  // a newline, the result is "".
  while (::recv(control_fd_, &c, 1, 0) == 1) {
    if (c == '\n') return reply;
    reply += c;
  }
  return "";
}

bool FaultProxy::wait_active(int n, std::chrono::milliseconds timeout) {
  // The trailing comma keeps n = 1 from matching "active": 12.
  std::string want = "\"active\": " + std::to_string(n) + ",";
  return wait_until([&] { return command("stats").find(want) != std::string::npos; }, timeout,
                    std::chrono::milliseconds(10));
}

// Resetting the descriptor and the port means that when the destructor runs stop again, it finds
// no socket to close.
void FaultProxy::stop() {
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
  proc_.stop();
  port_ = -1;
}

}  // namespace norva_test
