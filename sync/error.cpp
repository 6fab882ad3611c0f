#include "sync/error.h"

#include <fmt/format.h>

#include <cstring>

namespace kit {

Error ErrnoError(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, msg));
}

}  // namespace kit
