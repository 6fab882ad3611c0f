/*
 * Tests the serial layer in two ways: ApplySerialConfig on termios structures built by hand, since
 * a pseudo-terminal cannot keep every setting, and OpenSerialPort against a Pty whose master side
 * plays the device at the other end of the line.
 */
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/pty_testing.h"
#include "platform/serial_termios.h"

using namespace std::chrono_literals;

namespace platform {
namespace {

// A pseudo-terminal takes the settings but forces 8 data bits and no parity, so
// the flags are checked as the layer builds them, not read back from a line.
struct FlagCase {
  const char* name;
  SerialConfig config;
  // `size` is the expected CSIZE field and `speed` the expected input and output speed.
  tcflag_t size;
  tcflag_t parity;  // of PARENB | PARODD | CMSPAR
  bool twoStopBits;
  speed_t speed;
};

TEST(SerialConfigTest, BuildsRawModeFlags) {
  // Each row gives a config and the flags it must produce; "default" uses SerialConfig's defaults
  // and must come out 9600 baud, CS8, no parity, one stop bit.
  const FlagCase cases[] = {
      {"default 9600 8N1", {}, CS8, 0, false, B9600},
      {"7 data bits, odd",
       {19200, 7, Parity::kOdd, StopBits::kOne},
       CS7,
       PARENB | PARODD,
       false,
       B19200},
      {"even, two stop bits", {2400, 8, Parity::kEven, StopBits::kTwo}, CS8, PARENB, true, B2400},
      {"mark",
       {9600, 7, Parity::kMark, StopBits::kOne},
       CS7,
       PARENB | PARODD | CMSPAR,
       false,
       B9600},
      {"space", {115200, 8, Parity::kSpace, StopBits::kTwo}, CS8, PARENB | CMSPAR, true, B115200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    termios t{};
    // Start from a cooked line with flow control and stray bits, as a port may hold.
    t.c_iflag = ICRNL | IXON | IXOFF | IXANY;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG;
    // Every parity and stop bit is set at the start, so each case shows that bits its config does
    // not ask for are cleared.
    t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
    ASSERT_TRUE(detail::ApplySerialConfig(c.config, t).ok());
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "no hardware flow control";
    // ICRNL, INPCK and ISTRIP must be cleared as well, so that incoming bytes reach Read
    // unchanged.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INPCK | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
  }
}

TEST(SerialConfigTest, RefusesWhatTheLineCannotDo) {
  termios t{};
  // 12345 has no speed constant, so the refusal comes from the B0 check.
  auto baud = detail::ApplySerialConfig({12345, 8, Parity::kNone, StopBits::kOne}, t);
  ASSERT_FALSE(baud.ok());
  EXPECT_EQ(baud.error().text, "unsupported baud rate 12345");
  // 5 data bits are refused although termios has CS5, as only 7 and 8 are accepted.
  auto bits = detail::ApplySerialConfig({9600, 5, Parity::kNone, StopBits::kOne}, t);
  ASSERT_FALSE(bits.ok());
  EXPECT_EQ(bits.error().text, "unsupported number of data bits 5");
}

TEST(SerialPortTest, OpenErrorsNameThePort) {
  // The text holds the path because the open error is prefixed with "open" and the name.
  auto missing = OpenSerialPort("/dev/brevane-no-such-port", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("/dev/brevane-no-such-port"), std::string::npos);
  // /dev/null opens fine but has no termios settings.
  auto notATerminal = OpenSerialPort("/dev/null", {});
  ASSERT_FALSE(notATerminal.ok());
  EXPECT_NE(notATerminal.error().text.find("no serial port"), std::string::npos);
}

TEST(SerialPortTest, ExchangesBytesAndStartsOnACleanLine) {
  testing::Pty pty;
  // Sent before the port exists; the sleep lets it reach the slave's input queue, where the flush
  // in OpenSerialPort drops it, so the reads below see only "12.5\r".
  pty.Write("stale reply\r");  // left over from before the port was opened
  std::this_thread::sleep_for(20ms);
  auto port = OpenSerialPort(pty.SlaveName(), {});
  ASSERT_TRUE(port.ok()) << port.error().text;

  const std::uint8_t command[] = {'W', 0};
  ASSERT_TRUE((*port)->Write(command).ok());
  // The NUL byte must arrive as it is, which raw mode guarantees.
  EXPECT_EQ(pty.Read(1s), std::string("W\0", 2));

  pty.Write("12.5\r");
  std::string got;
  std::uint8_t buffer[32];
  // A read returns whatever has arrived, possibly a few bytes at a time, so the loop gathers until
  // all five are there.
  while (got.size() < 5) {
    auto n = (*port)->Read(buffer);
    ASSERT_TRUE(n.ok()) << n.error().text;
    got.append(reinterpret_cast<char*>(buffer), *n);
  }
  EXPECT_EQ(got, "12.5\r");
}

TEST(SerialPortTest, CloseFromAnotherTaskEndsAWaitingRead) {
  testing::Pty pty;
  auto port = OpenSerialPort(pty.SlaveName(), {});
  ASSERT_TRUE(port.ok()) << port.error().text;
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buffer[32];
    return (*port)->Read(buffer);
  });
  // After 100 ms with no result the read is taken to be waiting in poll.
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout) << "no byte has come";
  (*port)->Close();
  // Close writes the eventfd, so the waiting read must end well within the 2 s bound.
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto result = reading.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, kPortClosed);

  const std::uint8_t byte[] = {'x'};
  // Write tests the closed flag before writing, so it fails without sending the byte.
  EXPECT_FALSE((*port)->Write(byte).ok()) << "a closed port writes nothing";
}

}  // namespace
}  // namespace platform
