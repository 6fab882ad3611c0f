// Test support for the secure WebSocket transport: a throw-away certificate
// authority, a hand-driven TLS WebSocket client for cases no well-behaved client
// produces, a TCP relay whose connections can be cut, a logger that tests can wait
// on, and a child process with piped output. Plain OpenSSL and POSIX: no Beast here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wamp/logger.h"

namespace wstest {

// A CA and a server certificate signed by it, as PEM files in a fresh folder that
// is removed with the object.
struct Pki {
  std::string dir;
  std::string caFile;    // the root certificate
  std::string certFile;  // the server's chain: leaf, then the root
  std::string keyFile;   // the server's private key
  Pki() = default;
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;
};
// The server certificate names `dnsNames` as DNS subject alternative names.
std::unique_ptr<Pki> MakePki(const std::vector<std::string>& dnsNames = {"localhost"});

// Collects log lines; WaitFor blocks until a line containing `text` has been logged.
class CapturingLogger final : public wamp::Logger {
 public:
  void Log(wamp::LogLevel level, std::string_view text) override;
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Contains(std::string_view text);
  // Lines at `minimum` or above that contain `text`.
  std::size_t Count(wamp::LogLevel minimum, std::string_view text = {});
  std::string All();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<wamp::LogLevel> levels_;
};

struct Frame {
  std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  bool rsv1 = false;
  std::string payload;
  // For a close frame: the status code, 0 when the payload has none.
  int closeCode() const;
};

// A TLS WebSocket client driven frame by frame. Blocking, single-threaded use.
class RawWss {
 public:
  // TLS to 127.0.0.1:port, verifying the certificate for "localhost" against `caFile`.
  // The receive buffer is small, so that a client that stops reading backs up quickly.
  static std::unique_ptr<RawWss> Connect(std::uint16_t port, const std::string& caFile);
  ~RawWss();
  RawWss(const RawWss&) = delete;
  RawWss& operator=(const RawWss&) = delete;

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  // Sends an upgrade request with `headers` added to the usual ones.
  Response Upgrade(const std::vector<std::pair<std::string, std::string>>& headers);
  // Upgrade offering `subprotocol` (when not empty) and no Origin; expects 101.
  Response UpgradeWith(const std::string& subprotocol);

  void SendFrame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                 bool rsv1 = false, bool fin = true);
  void SendText(std::string_view text) { SendFrame(1, text); }
  void SendBinary(std::string_view bytes) { SendFrame(2, bytes); }
  // Next frame, or nullopt when the connection ended or nothing came within `timeout`.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the connection ends; returns the code of the close frame seen (0: none),
  // or -1 when the connection was still open after `timeout`.
  int ReadUntilEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Tears the TCP connection down with a reset, as a killed process would.
  void Kill();
  bool ended() const { return ended_; }
  // The client side's port: the server's log lines name the connection by it.
  std::uint16_t LocalPort() const;

 private:
  RawWss() = default;
  bool fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  void* ssl_ = nullptr;
  void* ctx_ = nullptr;
  std::string in_;
  bool ended_ = false;
};

// A plain TCP connection to 127.0.0.1:port that sends nothing unless told to: what
// a port scan or a flood of idle sockets looks like to the endpoint.
class BareTcp {
 public:
  explicit BareTcp(std::uint16_t port);
  ~BareTcp();
  BareTcp(const BareTcp&) = delete;
  BareTcp& operator=(const BareTcp&) = delete;
  void Send(std::string_view bytes);
  // Whether the other side closed the connection (end of data or reset) within `timeout`;
  // whatever it sent before is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Forwards TCP connections from its own port to `target`; Cut() resets them all.
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  std::uint16_t Port() const { return port_; }
  void Cut();

 private:
  void acceptLoop();
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// A child process with standard output piped to the test and standard error passed through.
class Child {
 public:
  // Runs argv[0] (looked up in PATH) in `dir` with the environment plus `env`.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next output line, or nullopt at the end of output or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the exit (killing the child after `timeout`); returns the exit status,
  // or -1 when it was killed.
  int Wait(std::chrono::milliseconds timeout);
  // Everything the child printed so far, for failure messages.
  const std::string& Output() const { return output_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string output_;
  std::optional<int> status_;
};

// A fresh temporary folder, removed with the object.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace wstest
