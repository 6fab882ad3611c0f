// Test support for printing: a private CUPS scheduler and a TCP sink standing in for a printer.
//
// CupsDaemon runs /usr/sbin/cupsd in the foreground from a fresh temporary folder that holds its
// own configuration, domain socket, spool, cache, state and log folders; nothing of the
// machine's own CUPS is read or changed, and no systemd is involved. The scheduler ends with
// the test, also when the test is killed. Queues are added with
// lpadmin as RAW queues whose device is socket://127.0.0.1:PORT, so a TcpSink in the test
// receives what a job prints. Tests that open sockets run in their own network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "sync/error.h"

namespace platform::testing {

class CupsDaemon {
 public:
  CupsDaemon() = default;
  CupsDaemon(const CupsDaemon&) = delete;
  CupsDaemon& operator=(const CupsDaemon&) = delete;
  // Stops the scheduler (SIGTERM, then SIGKILL) and removes its folder.
  ~CupsDaemon();

  // Writes the configuration and starts the scheduler; returns once its socket accepts.
  kit::Status Start();
  // The value for "CUPS_SERVER": the scheduler's domain socket.
  const std::string& Server() const { return socket_; }
  const std::string& Dir() const { return dir_.path(); }

  // A RAW queue printing to 127.0.0.1:`port`, enabled and accepting jobs.
  kit::Status AddRawQueue(const std::string& name, std::uint16_t port);
  // Makes `name` the scheduler's default destination.
  kit::Status SetDefault(const std::string& name);
  // Stops the scheduler's process where it stands (SIGSTOP), as a hung scheduler; Resume lets
  // it go on.
  void Freeze();
  void Resume();

  struct Job {
    int id = 0;
    std::string printer;
    std::string title;
    int state = 0;  // ipp_jstate_t
  };
  // Every job the scheduler knows, completed or not, oldest first.
  kit::Result<std::vector<Job>> Jobs() const;
  // The scheduler's error log, for failure messages.
  std::string ErrorLog() const;

 private:
  kit::Status admin(std::vector<std::string> argv) const;

  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Every byte value once, in order: a label that a raw queue must pass on unchanged.
inline std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Listens on 127.0.0.1 at a free port and does nothing by itself: the kernel takes connections
// into its backlog and buffers a little of each, and nothing is read unless the test accepts.
// A printer that never reads.
class Listener {
 public:
  Listener();
  std::uint16_t Port() const { return port_; }
  int Get() const { return fd_.get(); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// Listens on 127.0.0.1 (a free port) and keeps, per accepted connection, every byte received
// until the peer closes (then closes too). Thread-safe.
class TcpSink {
 public:
  // `greeting`, when not empty, is sent on each connection as it is accepted, as a printer
  // that reports its status does.
  explicit TcpSink(std::string greeting = {});
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t Port() const { return port_; }
  // Waits until `n` connections have been closed by their peers (or `timeout`), then returns
  // what each delivered, in the order they closed.
  std::vector<std::string> WaitFor(std::size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Connections accepted so far, closed or not.
  std::size_t Accepted();

 private:
  void run();

  const std::string greeting_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t accepted_ = 0;
  std::vector<std::string> done_;
  std::thread thread_;
};

}  // namespace platform::testing
