// The termios side of the serial ports, apart so that tests can check the settings
// that a line gets (a pseudo-terminal cannot carry 7 data bits or mark parity).
#pragma once

#include <termios.h>

#include "platform/serial.h"

namespace platform::detail {

// Turns `t` (as read from the port) into the raw-mode settings for `config`: no flow
// control, no character processing, reads that return what has arrived. Errors: a
// baud rate the system does not offer, data bits other than 7 or 8.
kit::Status ApplySerialConfig(const SerialConfig& config, termios& t);

}  // namespace platform::detail
