// The keys and values that the crash writer commits, so that the crash test can
// check every reported commit.
#pragma once

#include <fmt/format.h>

#include <string>

namespace config::testing {

inline std::string CrashKey(long i) {
  return fmt::format("crash.{:08}", i);
}

// Lengths from 0 to 9000 bytes: many values span several pages.
inline std::string CrashValue(long i) {
  std::string v = fmt::format("{}:", i);
  v.append(static_cast<std::size_t>(i * 7919 % 9000), static_cast<char>('a' + i % 26));
  return v;
}

}  // namespace config::testing
