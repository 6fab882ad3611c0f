// config_crash_writer DB START: commits CrashKey(i) = CrashValue(i) for i = START,
// START+1, ... until killed, and writes "i\n" to standard output after each commit
// has returned. Between them it writes and deletes scratch keys, so that pages are
// freed and reused all the time.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "router/config/store.h"
#include "router/config/testdata/crash_value.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_crash_writer DB START\n");
    return 2;
  }
  auto store = config::Config::Open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().text.c_str());
    return 1;
  }
  config::Config& c = **store;
  for (long i = std::atol(argv[2]);; ++i) {
    if (auto st = c.Set(config::testing::CrashKey(i), config::testing::CrashValue(i)); !st) {
      std::fprintf(stderr, "set: %s\n", st.error().text.c_str());
      return 1;
    }
    const std::string line = fmt::format("{}\n", i);
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    if (i % 3 == 0) {
      config::Values scratch;
      for (int j = 0; j < 4; ++j) {
        scratch[fmt::format("scratch.{:02}.{}", i % 40, j)] = std::string(1000 + 1500 * j, 's');
      }
      kit::Status st = c.SetBatch(scratch);
      if (st) st = c.DeleteAll(fmt::format("scratch.{:02}.", (i + 20) % 40));
      if (!st) {
        std::fprintf(stderr, "scratch: %s\n", st.error().text.c_str());
        return 1;
      }
    }
  }
}
