// Serial ports: opened by name with line settings, written, read, and closed from
// any task.
//
// The Linux implementation drives a tty through termios in raw mode without flow
// control. A read waits in poll(2) on the port and on a wake-up descriptor, so that
// Close from another task ends a waiting read at once; the descriptor itself is
// closed only when the port object is destroyed, after the reader has left, so a
// close can never race a read on a reused descriptor number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sync/error.h"

namespace platform {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kTwo };

struct SerialConfig {
  int baud = 9600;
  int dataBits = 8;  // 7 or 8
  Parity parity = Parity::kNone;
  StopBits stopBits = StopBits::kOne;
};

// The text that a read reports once Close has been called.
inline constexpr std::string_view kPortClosed = "serial port closed";

// An open port. Thread-safe as follows: one task reads, one task writes, and any
// task may call Close, also while a read waits.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Writes all of `bytes`, waiting while the port's output buffer is full.
  virtual kit::Status Write(std::span<const std::uint8_t> bytes) = 0;

  // Waits until at least one byte has arrived and returns how many were placed in
  // `buffer`. Errors: the system's read error, "end of data" when the other side of
  // the line has hung up, and kPortClosed once Close has been called (also for a read
  // that was waiting when it was called).
  virtual kit::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;

  // Ends every waiting and later read and write. Idempotent. The system resources go
  // when the object is destroyed.
  virtual void Close() = 0;
};

// Opens `name` (such as "/dev/ttyUSB0") and applies `config`; input that was waiting
// in the driver from before is discarded, so a reading starts on a clean line.
// Errors: the port cannot be opened or is no terminal, a baud rate the system does
// not offer, data bits other than 7 or 8, settings the driver refuses.
kit::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name,
                                                        const SerialConfig& config);

}  // namespace platform
