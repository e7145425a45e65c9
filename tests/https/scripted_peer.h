// A byte-level server for what real servers never send: each connection
// plays a script of writes, pauses and ways to end (FIN, reset, TLS close
// notification), over plain TCP or TLS with the test PKI's server
// certificate. Connections are served one after another on one thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace https_test {

struct Step {
  enum Kind { kRequest, kSend, kPause, kTrickle, kCloseNotify, kFin, kReset, kCork, kFlush };
  Kind kind;
  std::string bytes;
  int ms;
};
using Script = std::vector<Step>;

// Waits for the next request head (up to its blank line) and records it.
inline Step request() { return {Step::kRequest, "", 0}; }
// Writes bytes (over TLS: one record).
inline Step send(std::string bytes) { return {Step::kSend, std::move(bytes), 0}; }
inline Step pause(int ms) { return {Step::kPause, "", ms}; }
// Writes bytes one at a time, ms apart.
inline Step trickle(std::string bytes, int ms) { return {Step::kTrickle, std::move(bytes), ms}; }
// TLS close notification (nothing over plain TCP); the socket stays open.
inline Step close_notify() { return {Step::kCloseNotify, "", 0}; }
// Ends the sending side (FIN), without a TLS close notification.
inline Step fin() { return {Step::kFin, "", 0}; }
// Resets the connection (RST): unread data of both sides is lost.
inline Step reset() { return {Step::kReset, "", 0}; }
// Holds every write from cork() to flush() and sends them in one go, so
// they arrive together (TLS: several records in one segment).
inline Step cork() { return {Step::kCork, "", 0}; }
inline Step flush() { return {Step::kFlush, "", 0}; }

class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Connection i plays scripts[i] (the last script for any later one). After
  // its script a connection stays open until the client closes it.
  bool start(std::vector<Script> scripts, bool tls);
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int connections() const { return connections_; }
  // Request heads in order of arrival.
  std::vector<std::string> requests() const;

 private:
  struct Conn;
  void run();
  void serve(int fd, const Script& script);

  std::vector<Script> scripts_;
  bool tls_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace https_test
