/*
 * Sends a byte string over one TCP connection within time limits. SplitHostPort checks the address
 * and getaddrinfo resolves it. connectOne then tries each result in turn against one shared
 * connect deadline, and the first socket that connects gets the data. The sockets are
 * non-blocking, so every wait goes through poll with the milliseconds left to a deadline, and
 * EINTR restarts the step. After the last byte, finish half-closes the connection and drains the
 * peer's input before the Fd closes the socket.
 */
#include "platform/tcp.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/fd.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr free the whole getaddrinfo list, so every return after a successful lookup
// releases it.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

bool plainHostChar(char c) {
  // The cast makes bytes above 0x7f large rather than negative, so they fail the range test.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '[' && c != ']' && c != '/' && c != '\\' && c != '@';
}

// Milliseconds left until `deadline`, never negative.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // duration_cast truncates, so 1.9 ms left gives 1 and poll still waits; once the deadline has
  // passed, poll gets 0 and returns at once.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes; EINTR is retried.
kit::Status waitFor(int fd, short events, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is recomputed on each pass, so retrying after EINTR never pushes the deadline
    // back.
    const int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return kit::Ok();
    if (n == 0) return kit::Error(fmt::format("{}: timed out", what));
    if (errno != EINTR) return kit::ErrnoError(what, errno);
  }
}

kit::Result<Fd> connectOne(const addrinfo& ai, Clock::time_point deadline, std::string_view what) {
  // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded by the deadline; the
  // socket stays non-blocking for the sends in TcpSend.
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd.valid()) return kit::ErrnoError(what, errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return kit::ErrnoError(what, errno);
    if (auto s = waitFor(fd.get(), POLLOUT, deadline, what); !s) return std::move(s).error();
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended; SO_ERROR tells whether it failed, for
    // example with a refused connection.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return kit::ErrnoError(what, err);
  }
  return fd;
}

// Bytes sent but not yet acknowledged by the peer.
int unacknowledged(int fd) {
  int n = 0;
  // When the ioctl fails, this reports 1, so finish never treats the data as acknowledged and
  // falls back on the peer's close or the write deadline.
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 1;
}

// Ends a connection whose data has all been written: shuts down the sending side, then reads
// and drops what the peer sends until it closes (or, once it has acknowledged everything,
// until `closeTimeout` passes), so that the close finds no unread input to reset over.
kit::Status finish(int fd, Clock::time_point writeDeadline, std::chrono::milliseconds closeTimeout,
                   std::string_view what) {
  if (::shutdown(fd, SHUT_WR) != 0) return kit::ErrnoError(what, errno);
  std::optional<Clock::time_point> closeDeadline;
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0) return kit::Ok();  // the peer has everything and has closed
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return kit::ErrnoError(what, errno);
    const auto now = Clock::now();
    // Set only once, at the first moment the send queue is found empty; closeTimeout counts from
    // then, not from the shutdown.
    if (!closeDeadline && unacknowledged(fd) == 0) closeDeadline = now + closeTimeout;
    if (closeDeadline && now >= *closeDeadline) return kit::Ok();
    if (!closeDeadline && now >= writeDeadline)
      return kit::Error(fmt::format("{}: timed out", what));
    // Until everything is acknowledged, look again now and then: the kernel tells no one.
    const auto wake = closeDeadline ? *closeDeadline
                                    : std::min(writeDeadline, now + std::chrono::milliseconds(20));
    pollfd p{fd, POLLIN, 0};
    // A wake-up with nothing to read just loops back to recv, which reports EAGAIN again and
    // re-runs the deadline checks.
    if (::poll(&p, 1, msLeft(wake)) < 0 && errno != EINTR) return kit::ErrnoError(what, errno);
  }
}

}  // namespace

kit::Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return kit::Error(fmt::format("address {}: {}", address, why));
  };
  // rfind takes the last colon, so "[::1]:631" splits into port "631" and host "[::1]" before the
  // brackets are stripped.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  for (char c : host) {
    if (!plainHostChar(c)) return bad("unexpected character in host");
  }
  // Five digits at most keeps value below 100000, so the unsigned sum cannot overflow before the
  // 65535 check; "0" passes as port 0.
  if (port.empty() || port.size() > 5) return bad("invalid port");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad("invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

kit::Status TcpSend(std::string_view address, std::string_view data, TcpSendOptions options) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  const std::string what = fmt::format("dial tcp {}", address);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service string is always decimal digits, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(hp->port);
  const int rc =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0)
    return kit::Error(fmt::format("{}: lookup {}: {}", what, hp->host, gai_strerror(rc)));
  AddrInfo list(found);

  const auto connectDeadline = Clock::now() + options.connectTimeout;
  // Starts as an error so that an empty list still fails; after the loop, it holds the last
  // address's error.
  kit::Result<Fd> conn = kit::Error(what + ": no address");
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    conn = connectOne(*ai, connectDeadline, what);
    if (conn) break;
  }
  if (!conn) return conn.error();

  const auto writeDeadline = Clock::now() + options.writeTimeout;
  const std::string writeWhat = fmt::format("write tcp {}", address);
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed yield EPIPE instead of a SIGPIPE to the process.
    const ssize_t n = ::send(conn->get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFor(conn->get(), POLLOUT, writeDeadline, writeWhat); !s) return s;
    } else if (errno != EINTR) {
      return kit::ErrnoError(writeWhat, errno);
    }
  }
  // finish shares writeDeadline, so waiting for the acknowledgement counts against writeTimeout.
  return finish(conn->get(), writeDeadline, options.closeTimeout, writeWhat);
}

}  // namespace platform
