// The configuration store beside bbolt, on the same machine and the same work:
//   - random Get per second over 10,000 keys (one read transaction each);
//   - GetAll of 10,000 keys under one prefix, in milliseconds;
//   - single-key commits per second, beside the disk's own limit for commits of two
//     flushes each;
//   - one transaction of 40,000 and of 200,000 keys with values of 400 bytes (one
//     large set_all): its time and the peak memory of the process that makes it.
// The bbolt figures come from the Go peer (router/config/testdata/boltpeer), built
// on first use when golang-go and golang-github-coreos-bbolt-dev are installed.
//
//   config_store_bench [folder, default a new one in /tmp]

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "router/config/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 10000;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string key(int i) {
  return fmt::format("bench.key.{:05}", i);
}

struct Figures {
  double getPerSec = 0, getAllMs = 0, commitPerSec = 0;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "config_store_bench: %s\n", what.c_str());
  return 1;
}

// The disk's limit for commits: per second, the least that a commit does on disk
// (one page written and flushed, then a meta page written and flushed), over pages
// already in the file, as in a store that has stopped growing.
double diskCommitsPerSecond(const fs::path& dir) {
  const std::string path = (dir / "flush.probe").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> page(4096, 'f');
  for (int i = 0; i < 16; ++i) (void)!::pwrite(fd, page.data(), page.size(), 4096 * i);
  ::fsync(fd);
  int n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(2)) {
    if (::pwrite(fd, page.data(), page.size(), 4096 * (2 + n % 14)) < 0 || ::fdatasync(fd) != 0 ||
        ::pwrite(fd, page.data(), page.size(), 4096 * (n % 2)) < 0 || ::fdatasync(fd) != 0) {
      break;
    }
    ++n;
  }
  const double rate = n / seconds(Clock::now() - start);
  ::close(fd);
  fs::remove(path);
  return rate;
}

kit::Result<Figures> ours(const fs::path& dir) {
  auto opened = config::Config::Open((dir / "config.db").string());
  if (!opened) return std::move(opened).error();
  config::Config& store = **opened;
  const std::string value(64, 'v');
  config::Values all;
  for (int i = 0; i < kKeys; ++i) all[key(i)] = value;
  if (auto st = store.SetBatch(all); !st) return st.error();
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(key(i));

  Figures f;
  std::mt19937 rng(1);
  long gets = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    for (int j = 0; j < 1000; ++j) {
      auto v = store.Get(keys[rng() % kKeys], "");
      if (!v || v->size() != value.size()) return kit::Error("Get read something else");
    }
    gets += 1000;
  }
  f.getPerSec = gets / seconds(Clock::now() - start);

  int rounds = 0;
  start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    auto m = store.GetAll("bench.");
    if (!m || m->size() != kKeys) return kit::Error("GetAll read something else");
    ++rounds;
  }
  f.getAllMs = seconds(Clock::now() - start) * 1000 / rounds;

  int commits = 0;
  start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(2)) {
    if (auto st = store.Set(keys[rng() % kKeys], value); !st) return st.error();
    ++commits;
  }
  f.commitPerSec = commits / seconds(Clock::now() - start);
  return f;
}

// One transaction of `n` keys: seconds, and the peak memory (MiB) of a process made
// for it alone.
struct Batch {
  double seconds = 0, peakMiB = 0;
};

constexpr int kBatchValueSize = 400;

std::string batchKey(int i) {
  return fmt::format("plugins.bench.key.{:07}", i);
}

kit::Result<Batch> oursBatch(const fs::path& dir, int n) {
  const std::string path = (dir / fmt::format("batch-{}.db", n)).string();
  fs::remove(path);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::Error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) return kit::Error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    double seconds = -1;
    if (auto store = config::Config::Open(path)) {
      config::Values all;
      for (int i = 0; i < n; ++i) all[batchKey(i)] = std::string(kBatchValueSize, 'v');
      const auto start = Clock::now();
      if ((*store)->SetBatch(all))
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    (void)!::write(fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(fds[1]);
  double seconds = -1;
  const bool got = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  fs::remove(path);
  if (!got || seconds < 0) return kit::Error("the batch failed");
  return Batch{seconds, static_cast<double>(ru.ru_maxrss) / 1024};
}

// Runs the Go peer with `args`, building it first when needed; its "name value" lines.
kit::Result<std::map<std::string, double>> boltpeer(const std::string& args) {
  struct stat st {};
  if (::stat(BOLTPEER_PATH, &st) != 0) {
    const std::string build =
        fmt::format("sh '{}/build_boltpeer.sh' '{}/boltpeer' '{}' '{}'", BOLTPEER_SRC, BOLTPEER_SRC,
                    BOLTPEER_PATH, BOLTPEER_CACHE);
    if (std::system(build.c_str()) != 0) return kit::Error("could not build the Go peer");
  }
  const std::string cmd = fmt::format("'{}' {}", BOLTPEER_PATH, args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return kit::Error("could not run the Go peer");
  std::map<std::string, double> out;
  char name[64];
  double v;
  while (std::fscanf(p, "%63s %lf", name, &v) == 2) out[name] = v;
  if (::pclose(p) != 0) return kit::Error("the Go peer failed");
  return out;
}

// The Go peer's figures.
kit::Result<Figures> bbolt(const fs::path& dir) {
  auto out = boltpeer(fmt::format("bench '{}'", (dir / "bolt.db").string()));
  if (!out) return std::move(out).error();
  if (out->size() != 3) return kit::Error("the Go peer failed");
  return Figures{(*out)["get_per_sec"], (*out)["getall_ms"], (*out)["commit_per_sec"]};
}

kit::Result<Batch> bboltBatch(const fs::path& dir, int n) {
  const std::string path = (dir / "bolt-batch.db").string();
  auto out = boltpeer(fmt::format("batch '{}' {} {}", path, n, kBatchValueSize));
  fs::remove(path);
  if (!out) return std::move(out).error();
  if (out->size() != 2) return kit::Error("the Go peer failed");
  return Batch{(*out)["batch_seconds"], (*out)["peak_rss_mb"]};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  bool own = false;
  if (argc > 1) {
    dir = argv[1];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "config-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp failed");
    dir = tmpl;
    own = true;
  }
  const double limit = diskCommitsPerSecond(dir);
  auto mine = ours(dir);
  if (!mine) return fail(mine.error().text);
  auto theirs = bbolt(dir);

  std::printf("%-34s %14s %14s\n", "10,000 keys of 64 bytes", "config store", "bbolt (Go)");
  auto row = [&](const char* what, double a, double b, const char* fmtA) {
    std::printf("%-34s ", what);
    std::printf(fmtA, a);
    if (theirs) {
      std::printf(" ");
      std::printf(fmtA, b);
    } else {
      std::printf(" %14s", "-");
    }
    std::printf("\n");
  };
  row("random Get per second", mine->getPerSec, theirs ? theirs->getPerSec : 0, "%14.0f");
  row("GetAll of 10,000 keys, ms", mine->getAllMs, theirs ? theirs->getAllMs : 0, "%14.3f");
  row("single-key commits per second", mine->commitPerSec, theirs ? theirs->commitPerSec : 0,
      "%14.1f");
  std::printf("%-34s %14.1f   (page write + flush, meta write + flush)\n",
              "disk limit, commits per second", limit);
  if (!theirs) std::printf("bbolt: %s\n", theirs.error().text.c_str());

  std::printf("\n%-34s %14s %14s\n", "one transaction, values of 400 bytes", "config store",
              "bbolt (Go)");
  for (int n : {40000, 200000}) {
    auto a = oursBatch(dir, n);
    if (!a) return fail(a.error().text);
    auto b = bboltBatch(dir, n);
    const std::string keys = fmt::format("{} keys", n);
    std::printf("%-34s %14.3f %14s\n", (keys + ", seconds").c_str(), a->seconds,
                b ? fmt::format("{:.3f}", b->seconds).c_str() : "-");
    std::printf("%-34s %14.1f %14s\n", (keys + ", peak memory MiB").c_str(), a->peakMiB,
                b ? fmt::format("{:.1f}", b->peakMiB).c_str() : "-");
    if (!b) std::printf("bbolt: %s\n", b.error().text.c_str());
  }
  if (own) fs::remove_all(dir);
  return 0;
}
