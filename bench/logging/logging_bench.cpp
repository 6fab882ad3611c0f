// Records per second through the router's logger into its daily log file, from
// 1 and from 8 threads at once, each record with a "source" field and one more.
// The console goes to /dev/null, so the figure is the file writer's. Afterwards
// the file is read back: every record must be there once, whole, and each
// thread's records in the order it wrote them.
//
//   logging_bench [records per thread, default 200000] [folder, default a new one in /tmp]

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "router/logging/file.h"
#include "router/logging/log.h"

namespace {

namespace fs = std::filesystem;

// Reads the file back; returns an empty text when it holds exactly what was written.
std::string Check(const fs::path& file, int threads, long each) {
  std::ifstream in(file);
  std::vector<long> next(threads, 0);
  long lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (!nlohmann::json::accept(line))
      return fmt::format("line {} is not one JSON object", lines + 1);
    const auto record = nlohmann::json::parse(line);
    const int t = record.at("thread").get<int>();
    const long n = record.at("n").get<long>();
    if (t < 0 || t >= threads || n != next[t]++) {
      return fmt::format("line {}: thread {} record {} out of order", lines + 1, t, n);
    }
  }
  if (lines != threads * each) return fmt::format("{} lines, {} written", lines, threads * each);
  return {};
}

bool Run(const fs::path& root, int threads, long each) {
  const fs::path folder = root / fmt::format("threads-{}", threads);
  fs::create_directories(folder);
  std::FILE* devNull = std::fopen("/dev/null", "w");
  if (devNull == nullptr) return false;
  auto log = std::make_unique<logging::Root>(
      logging::Root::Options{.console = devNull, .clock = {}, .level = logging::Level::kInfo});
  if (auto status = logging::InitLogging(*log, folder.string()); !status) {
    std::fprintf(stderr, "%s\n", status.error().text.c_str());
    return false;
  }
  const std::string message = "Printed label on printer Zebra ZD420 (raw, 1312 bytes)";
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const logging::Logger logger =
            logging::Logger(*log).WithFields({{"source", "PluginActivation"}, {"thread", t}});
        for (long n = 0; n < each; ++n) logger.WithField("n", n).Info(message);
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const fs::path file = folder / logging::FileName(log->Now());
  log.reset();
  std::fclose(devNull);
  const std::string problem = Check(file, threads, each);
  std::printf("%7d %10ld %9.3f %12.0f  %s\n", threads, threads * each, seconds,
              static_cast<double>(threads * each) / seconds,
              problem.empty() ? "ok" : problem.c_str());
  return problem.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const long each = argc > 1 ? std::atol(argv[1]) : 200000;
  fs::path root;
  if (argc > 2) {
    root = argv[2];
  } else {
    std::string pattern = (fs::temp_directory_path() / "logging-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 2;
    root = pattern;
  }
  std::printf("threads    records   seconds    records/s  check\n");
  bool ok = true;
  for (int threads : {1, 8}) ok = Run(root, threads, each) && ok;
  if (argc <= 2) fs::remove_all(root);
  return ok ? 0 : 1;
}
