// Test helper: a pseudo-terminal that stands in for a serial line. The test holds
// the master side; the code under test opens SlaveName() as its serial port.
//
// The helper keeps its own descriptor of the slave open for its whole life: without
// it the master reads EIO each time the code under test closes the port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform::testing {

class Pty {
 public:
  Pty() {
    master_.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
      throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw std::runtime_error("ptsname");
    slaveName_ = name;
    slave_.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_.valid()) throw std::runtime_error("open pty slave");
    termios t{};
    ::tcgetattr(slave_.get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_.get(), TCSANOW, &t);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlaveName() const { return slaveName_; }
  int Master() const { return master_.get(); }

  void Write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write to pty master");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // What arrives within `timeout` (at most `max` bytes; returns as soon as some came).
  std::optional<std::string> Read(std::chrono::milliseconds timeout, std::size_t max = 256) const {
    pollfd p{master_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN))
      return std::nullopt;
    std::string out(max, '\0');
    const ssize_t n = ::read(master_.get(), out.data(), out.size());
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  Fd master_;
  Fd slave_;
  std::string slaveName_;
};

}  // namespace platform::testing
