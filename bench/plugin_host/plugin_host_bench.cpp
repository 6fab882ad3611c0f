// The plugin host in the real router program with two real plugins:
//   - time from the endpoint listening (and from the program's start) to each
//     plugin's session joined;
//   - the router's resident memory idle with both running, and after 1,000 plugin
//     restarts (each one a new process that joins again);
//   - the time from a stop request to the whole process tree gone, for a plugin
//     that obeys the interrupt and has started three helpers (one that ignores
//     SIGINT, one in a process group of its own, one in a session of its own).
// Usage: plugin_host_bench [restarts] [stops]   (run it in its own network namespace)
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "platform/fd.h"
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

// How long after `since` the first process of `pids` ended, and all of them.
struct Ends {
  std::chrono::nanoseconds first, all;
};

// Waits until every process of `pids` has ended (an unreaped one has), at most
// `timeout`; kills what is left then and returns nothing.
std::optional<Ends> waitGone(const std::vector<std::int64_t>& pids,
                             std::chrono::steady_clock::time_point since,
                             std::chrono::milliseconds timeout) {
  std::vector<platform::Fd> fds;
  for (const auto pid : pids) fds.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = since + timeout;
  std::optional<std::chrono::nanoseconds> first;
  for (;;) {
    std::vector<pollfd> running;
    for (const auto& fd : fds) {
      pollfd p{fd.get(), POLLIN, 0};
      if (fd.valid() && ::poll(&p, 1, 0) == 0) running.push_back(p);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!first && running.size() < fds.size()) first = now - since;
    if (running.empty()) return Ends{*first, now - since};
    if (now >= deadline) break;
    ::poll(running.data(), running.size(), 1);
  }
  for (const auto& fd : fds) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  return std::nullopt;
}

std::string spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return "none";
  return fmt::format("median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms", ms[ms.size() / 2],
                     ms[ms.size() * 9 / 10], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int stops = argc > 2 ? std::atoi(argv[2]) : 50;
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

  // A third plugin with three helpers, stopped and started again `stops` times.
  const std::string tree = "helpers";
  {
    const auto dir = std::filesystem::path(router.WorkDir()) / "plugins" / tree;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json")
        << fmt::format(R"({{"cmd": "{}", "args": ["--helpers"]}})", TEST_PLUGIN_BIN);
  }
  auto treeOf = [&]() -> std::vector<std::int64_t> {
    const std::int64_t plugin = pidOf(tree);
    auto helpers = status->Call("com.tarv." + tree + ".helpers");
    if (plugin == 0 || !helpers.ok()) return {};
    std::vector<std::int64_t> pids = {plugin};
    for (const auto& h : helpers->args) pids.push_back(h.get<std::int64_t>());
    return pids;
  };
  std::vector<double> pluginEnded, gone;
  int survived = 0;
  for (int i = 0; i < stops; ++i) {
    std::vector<std::int64_t> pids;
    for (int wait = 0; wait < 20'000 && (pids = treeOf()).size() != 4; ++wait)
      std::this_thread::sleep_for(1ms);  // the first time: until discovery has found it
    if (pids.size() != 4) {
      std::fprintf(stderr, "the plugin with helpers did not start\n");
      return 1;
    }
    const auto asked = std::chrono::steady_clock::now();
    if (!status->Call("com.tarv.plugin.setEnabled", {tree, false}).ok()) return 1;
    if (auto took = waitGone(pids, asked, 5s)) {
      pluginEnded.push_back(std::chrono::duration<double, std::milli>(took->first).count());
      gone.push_back(std::chrono::duration<double, std::milli>(took->all).count());
    } else {
      ++survived;
    }
    if (!status->Call("com.tarv.plugin.setEnabled", {tree, true}).ok()) return 1;
  }
  std::printf("stop request to process tree gone (plugin and three helpers), %d stops:\n", stops);
  std::printf("  %s\n", spread(gone).c_str());
  std::printf("  (to the plugin's own end, which closes its session first: %s)\n",
              spread(pluginEnded).c_str());
  if (survived > 0)
    std::printf("  %d of %d stops left part of the tree running after 5 s (killed by the bench)\n",
                survived, stops);

  status->Close();
  router.Stop();
  return 0;
}
