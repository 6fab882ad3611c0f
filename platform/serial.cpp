/*
 * Opens a tty as a raw serial line and wraps it in a SerialPort whose reads and writes never block
 * in the system call: the port descriptor is non-blocking, and on EAGAIN the task waits in poll on
 * the port and on an eventfd. OpenSerialPort opens the port, reads its termios settings, lets
 * ApplySerialConfig rewrite them, applies them, discards pending input and then creates the
 * eventfd. Close sets an atomic flag and writes the eventfd once; a waiting poll then wakes, and
 * every later loop pass sees the flag before it touches the port.
 */
#include "platform/serial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/fd.h"
#include "platform/serial_termios.h"

namespace platform {

namespace {

// Maps a baud count to its termios speed constant; a rate without a constant, such as 12345, gives
// B0, which ApplySerialConfig reports as unsupported.
speed_t speedFor(int baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

class TermiosPort final : public SerialPort {
 public:
  TermiosPort(Fd port, Fd wake) : port_(std::move(port)), wake_(std::move(wake)) {}

  // A partial write shortens the span and loops, EINTR retries at once, and both EAGAIN and a
  // zero-byte write wait for POLLOUT or the wake-up; the closed flag is checked before each write,
  // so a Close stops the loop with bytes unsent.
  kit::Status Write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      if (closed_.load()) return kit::Error(std::string(kPortClosed));
      const ssize_t n = ::write(port_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return kit::ErrnoError("write to serial port", errno);
      if (auto s = wait(POLLOUT); !s) return s;
    }
    return kit::Ok();
  }

  // Returns after the first read that yields bytes; a read of zero means the other end hung up,
  // and EAGAIN waits for POLLIN, where a wake-up turns into kPortClosed.
  kit::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_.load()) return kit::Error(std::string(kPortClosed));
      const ssize_t n = ::read(port_.get(), buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return kit::Error("end of data");
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return kit::ErrnoError("read from serial port", errno);
      if (auto s = wait(POLLIN); !s) return s.error();
    }
  }

  void Close() override {
    // exchange returns the previous value, so only the first Close writes to the eventfd.
    if (closed_.exchange(true)) return;
    const std::uint64_t one = 1;
    // Cannot fail short of a full counter, which one write per port never reaches.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Waits until the port is ready for `events` or the port is closed.
  kit::Status wait(short events) {
    // The eventfd is never read, so once written it stays readable and every later wait returns
    // kPortClosed at once.
    pollfd fds[2] = {{port_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return kit::ErrnoError("poll on serial port", errno);
      // The wake-up is checked before the port's readiness, so a close wins even when data is
      // waiting too.
      if (fds[1].revents != 0) return kit::Error(std::string(kPortClosed));
      // Readiness, or a hang-up or error that the next read or write reports.
      return kit::Ok();
    }
  }

  Fd port_;
  Fd wake_;
  // Atomic because Close may run on any task while the reader and the writer test it.
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace detail {

// Rate and data bits are checked before `t` is touched, so a refused config leaves `t` as it was.
kit::Status ApplySerialConfig(const SerialConfig& config, termios& t) {
  const speed_t speed = speedFor(config.baud);
  if (speed == B0) return kit::Error(fmt::format("unsupported baud rate {}", config.baud));
  if (config.dataBits != 7 && config.dataBits != 8)
    return kit::Error(fmt::format("unsupported number of data bits {}", config.dataBits));

  ::cfmakeraw(&t);
  // Software flow control and every size, parity, stop-bit and hardware flow-control bit are
  // cleared, so only what `config` asks for is set afterwards.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL makes the line ignore modem control signals; CREAD turns the receiver on.
  t.c_cflag |= CLOCAL | CREAD | (config.dataBits == 7 ? CS7 : CS8);
  switch (config.parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::kEven:
      t.c_cflag |= PARENB;
      break;
    case Parity::kMark:
      // CMSPAR makes the parity bit fixed: with PARODD it is always one (mark), without it always
      // zero (space).
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (config.stopBits == StopBits::kTwo) t.c_cflag |= CSTOPB;
  // Reads are driven by poll; a read returns what has arrived.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // The same speed is set for input and output.
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0)
    return kit::Error(fmt::format("unsupported baud rate {}", config.baud));
  return kit::Ok();
}

}  // namespace detail

kit::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name,
                                                        const SerialConfig& config) {
  // O_NONBLOCK lets read and write return EAGAIN so that they wait in poll instead; O_NOCTTY keeps
  // the port from becoming the controlling terminal.
  Fd port(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port.valid()) return kit::ErrnoError(fmt::format("open {}", name), errno);
  termios t{};
  // A descriptor that is no terminal fails here, so /dev/null gives "/dev/null is no serial port".
  if (::tcgetattr(port.get(), &t) != 0)
    return kit::ErrnoError(fmt::format("{} is no serial port", name), errno);
  if (auto s = detail::ApplySerialConfig(config, t); !s) return std::move(s).error();
  if (::tcsetattr(port.get(), TCSANOW, &t) != 0)
    return kit::ErrnoError(fmt::format("configure {}", name), errno);
  ::tcflush(port.get(), TCIFLUSH);
  // Created last: on any earlier return the port's Fd closes the descriptor.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return kit::ErrnoError("eventfd", errno);
  return std::unique_ptr<SerialPort>(new TermiosPort(std::move(port), std::move(wake)));
}

}  // namespace platform
