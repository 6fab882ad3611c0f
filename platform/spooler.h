// The print spooler: its printers, the user's default printer, and raw print jobs.
//
// On Linux the spooler is CUPS, reached as libcups finds it (the "CUPS_SERVER" environment
// variable, ~/.cups/client.conf, else the local scheduler). Every call opens its own
// connection and closes it before returning, so the functions may run on any number of tasks
// at once. CUPS failures come back as kit::Error with the scheduler's own text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"

namespace platform {

// How long one call waits for a scheduler that has stopped answering: it then fails with "the
// print spooler did not answer within N s" (libcups' own short waits may add a second or two).
inline constexpr std::chrono::milliseconds kSpoolerTimeout = std::chrono::seconds(30);

// The names of the spooler's printers, in the spooler's order (one entry per queue, instances
// left out).
kit::Result<std::vector<std::string>> ListPrinters(
    std::chrono::milliseconds timeout = kSpoolerTimeout);

// The calling user's default printer (the user's own choice first, then the system default).
// An error when there is none.
kit::Result<std::string> UserDefaultPrinter(std::chrono::milliseconds timeout = kSpoolerTimeout);

// Prints `data` unchanged as one raw job named `title` on `printer`. The job is cancelled when
// a step fails after it was created, so a failed call leaves no job waiting. Empty data, and a
// printer name or title holding a NUL character (which would cut it short), are refused before
// anything reaches the spooler: a raw job takes at least one byte.
kit::Status PrintRaw(std::string_view printer, std::string_view title, std::string_view data,
                     std::chrono::milliseconds timeout = kSpoolerTimeout);

}  // namespace platform
