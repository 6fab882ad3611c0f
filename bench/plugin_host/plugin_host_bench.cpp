// The plugin host in the real router program with two real plugins:
//   - time from the endpoint listening (and from the program's start) to each
//     plugin's session joined;
//   - the router's resident memory idle with both running, and after 1,000 plugin
//     restarts (each one a new process that joins again).
// Usage: plugin_host_bench [restarts]   (run it in its own network namespace)
#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

using testsupport::StatusKiB;

long rssKiB(int pid) {
  return StatusKiB(pid, "VmRSS");
}

// Proportional set size: shared pages divided among the processes that map them.
long pssKiB(int pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);)
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  return -1;
}

std::string rssDetail(int pid) {
  return fmt::format(
      "{:.2f} MiB anonymous, {:.2f} MiB file-backed (shared libraries); PSS {:.2f} MiB",
      StatusKiB(pid, "RssAnon") / 1024.0, StatusKiB(pid, "RssFile") / 1024.0, pssKiB(pid) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::vector<std::string> names = {"first", "second"};

  testsupport::RouterProcess router;
  // A first run makes the certificates, as an installation does; the measured run
  // starts the way the service starts every day.
  if (!router.Start() || router.Stop() != 0) {
    std::fprintf(stderr, "the first run failed: %s\n", router.process().Err().c_str());
    return 1;
  }
  for (const auto& name : names) {
    const auto dir = std::filesystem::path(router.WorkDir()) / "plugins" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json") << fmt::format(R"({{"cmd": "{}"}})", TEST_PLUGIN_BIN);
  }

  // The moment the endpoint first accepts a connection, watched from beside Start.
  std::atomic<std::int64_t> listening{0};
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching && !testsupport::PortOpen(31237)) std::this_thread::sleep_for(200us);
    listening = monotonicNs();
  });
  const std::int64_t spawned = monotonicNs();
  const bool started = router.Start();
  watching = false;
  watch.join();
  if (!started) {
    std::fprintf(stderr, "the router did not start: %s\n", router.process().Err().c_str());
    return 1;
  }

  auto dialed = router.DialStatus();
  if (!dialed.ok()) {
    std::fprintf(stderr, "status session: %s\n", dialed.error().text.c_str());
    return 1;
  }
  auto status = *dialed;
  auto pidOf = [&](const std::string& name) -> std::int64_t {
    auto r = status->Call("com.tarv." + name + ".pid");
    return r.ok() ? r->args.at(0).get<std::int64_t>() : 0;
  };
  for (const auto& name : names)
    while (pidOf(name) == 0) std::this_thread::sleep_for(5ms);

  // Each plugin prints the monotonic time at which it joined; the router logs it.
  std::printf("start to joined (two plugins)\n");
  for (const auto& name : names) {
    const std::regex joined("joined " + name + " (\\d+)");
    std::smatch m;
    std::string log;
    for (int i = 0; i < 500 && !std::regex_search(log = router.LogText(), m, joined); ++i)
      std::this_thread::sleep_for(10ms);
    if (m.empty()) {
      std::printf("  %s: no join record in the log\n", name.c_str());
      continue;
    }
    const std::int64_t at = std::stoll(m[1]);
    std::printf("  %-7s %7.1f ms after the endpoint listens, %7.1f ms after the program started\n",
                name.c_str(), (at - listening) / 1e6, (at - spawned) / 1e6);
  }
  std::printf("  (the endpoint listened %.1f ms after the program started)\n",
              (listening - spawned) / 1e6);

  const int pid = router.process().Pid();
  std::this_thread::sleep_for(2s);
  const long idle = rssKiB(pid);
  std::printf("resident memory idle with two plugins: %.2f MiB (%s)\n", idle / 1024.0,
              rssDetail(pid).c_str());

  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < restarts; ++i) {
    const std::string& name = names[i % names.size()];
    const std::int64_t before = pidOf(name);
    if (!status->Call("com.tarv.plugin.restart", {name}).ok()) {
      std::fprintf(stderr, "restart %d failed\n", i);
      return 1;
    }
    std::int64_t now = 0;
    while ((now = pidOf(name)) == 0 || now == before) std::this_thread::sleep_for(1ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::this_thread::sleep_for(3s);
  const long after = rssKiB(pid);
  std::printf("%d restarts in %.1f s (%.1f ms each, new process joined)\n", restarts, seconds,
              seconds * 1000 / restarts);
  std::printf("resident memory after them: %.2f MiB (growth %+.2f MiB; %s)\n", after / 1024.0,
              (after - idle) / 1024.0, rssDetail(pid).c_str());

  status->Close();
  router.Stop();
  return 0;
}
