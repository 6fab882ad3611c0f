// The configuration store beside bbolt, on the same machine and the same work:
//   - random Get per second over 10,000 keys (one read transaction each);
//   - GetAll of 10,000 keys under one prefix, in milliseconds;
//   - single-key commits per second, beside the disk's own limit for commits of two
//     flushes each.
// The bbolt figures come from the Go peer (router/config/testdata/boltpeer), built
// on first use when golang-go and golang-github-coreos-bbolt-dev are installed.
//
//   config_store_bench [folder, default a new one in /tmp]

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// The Go peer's figures, building it first when needed.
kit::Result<Figures> bbolt(const fs::path& dir) {
  struct stat st {};
  if (::stat(BOLTPEER_PATH, &st) != 0) {
    const std::string build =
        fmt::format("sh '{}/build_boltpeer.sh' '{}/boltpeer' '{}' '{}'", BOLTPEER_SRC, BOLTPEER_SRC,
                    BOLTPEER_PATH, BOLTPEER_CACHE);
    if (std::system(build.c_str()) != 0) return kit::Error("could not build the Go peer");
  }
  const std::string cmd = fmt::format("'{}' bench '{}'", BOLTPEER_PATH, (dir / "bolt.db").string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return kit::Error("could not run the Go peer");
  std::map<std::string, double> out;
  char name[64];
  double v;
  while (std::fscanf(p, "%63s %lf", name, &v) == 2) out[name] = v;
  if (::pclose(p) != 0 || out.size() != 3) return kit::Error("the Go peer failed");
  return Figures{out["get_per_sec"], out["getall_ms"], out["commit_per_sec"]};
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
  if (own) fs::remove_all(dir);
  return 0;
}
