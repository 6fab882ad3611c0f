// The store against a peer it did not write: Debian's Go bbolt, through the
// boltpeer helper (testdata/boltpeer). Files go both ways, and a writer killed at
// random moments leaves a file that both sides accept with every commit in it.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "router/config/engine_format.h"
#include "router/config/store.h"
#include "router/config/test_util.h"
#include "router/config/testdata/crash_value.h"

namespace config {
namespace {

namespace f = engine::format;
using Clock = std::chrono::steady_clock;

// A child process with its standard output on a pipe; standard error is inherited.
class Child {
 public:
  // The read end is opened with O_CLOEXEC so the program run by execv does not inherit it. dup2
  // gives descriptor 1 without that flag, so the child's standard output survives the exec. If
  // execv fails, the child exits with status 127.
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    // execv takes non-const char pointers, so the strings are cast. They stay valid because `argv`
    // lives until the constructor returns, and the child has its own copy of memory.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps only the read end. Closing the write end is what lets read() see end of
    // output once the child's copy is closed.
    out_ = out[0];
  }
  // Kills and reaps a child that was never waited for. This way a failed ASSERT that leaves the
  // scope does not leave a running process or a zombie.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads what is available within `timeout`; false at the end of the output.
  bool Read(std::string* into, std::chrono::milliseconds timeout) {
    // A timeout or a poll error both return true with nothing appended. So true means "possibly
    // more", not "data read".
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // A return of 0 is end of output. A read error also ends reading.
    if (n <= 0) return false;
    into->append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // A timeout of -1 makes poll block until data or end of output. The loop therefore only finishes
  // when the child's end of the pipe is closed.
  std::string ReadAll() {
    std::string s;
    while (Read(&s, std::chrono::milliseconds(-1))) {
    }
    return s;
  }
  // This only sends the signal. Wait must follow to reap the process and get its status.
  void Kill() { ::kill(pid_, SIGKILL); }
  // Clearing `pid_` stops the destructor from killing and waiting a second time.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// `status` is the raw waitpid status, so 0 means the program exited normally with code 0.
struct PeerRun {
  int status;
  std::string out;
};

// Output is read to the end before waiting. A large dump therefore cannot fill the pipe and block
// the peer while this process waits for it.
PeerRun boltpeer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{BOLTPEER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  std::string out = c.ReadAll();
  return {c.Wait(), std::move(out)};
}

class PeerTest : public ::testing::Test {
 protected:
  // An ASSERT failing in SetUp skips the test body, so each test can assume the peer exists.
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat(BOLTPEER_PATH, &st), 0)
        << "the Go peer " << BOLTPEER_PATH
        << " is missing: it is built by the CTest fixture config_boltpeer_build (needs "
           "golang-go and golang-github-coreos-bbolt-dev)";
  }

  static void ExpectBboltCheckPasses(const std::string& path) {
    PeerRun r = boltpeer({"check", path});
    EXPECT_EQ(r.status, 0) << "bbolt check of " << path << " failed:\n" << r.out;
  }

  testing::TempDir dir_;
};

// Turns each pair of hex digits into one byte, for example "6162" into "ab". An odd final digit is
// dropped, and empty input gives an empty string. std::stoi throws on a pair it cannot parse.
std::string unhex(std::string_view h) {
  std::string out(h.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// The dump's lines by bucket path ("config", "config/nested", ...).
std::map<std::string, Values> parseDump(const std::string& dump) {
  std::map<std::string, Values> out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    // "<path> <key> <value>"; an empty value leaves nothing after the second space.
    const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    // A malformed line is recorded as a non-fatal failure, and the rest of the dump is still
    // parsed.
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "dump line: " << line;
      continue;
    }
    // The path segments, the key and the value are all hex. For example, the path
    // "636f6e666967/6e" decodes to the bucket name "config/n".
    const std::string path = line.substr(0, a), k = line.substr(a + 1, b - a - 1),
                      v = line.substr(b + 1);
    std::string name;
    // Because the loop runs while `start` is at most the path size, an empty path still yields one
    // empty segment. A trailing slash adds a trailing "/".
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (!name.empty()) name += '/';
      name += unhex(std::string_view(path).substr(start, slash - start));
      start = slash + 1;
    }
    // A repeated path and key keeps the last value.
    out[name][unhex(k)] = unhex(v);
  }
  return out;
}

// About 10% of values are empty and 60% are under 80 bytes. About 20% are under 3000 bytes and 10%
// are 5000 to 34999 bytes, so some values are larger than a 4096-byte page.
std::string randomValue(std::mt19937& rng) {
  const unsigned r = rng() % 100;
  const std::size_t n = r < 10   ? 0
                        : r < 70 ? rng() % 80
                        : r < 90 ? rng() % 3000
                                 : 5000 + rng() % 30000;
  std::string v(n, '\0');
  for (char& c : v) c = static_cast<char>(rng());
  return v;
}

TEST_F(PeerTest, BboltReadsWhatTheStoreWrites) {
  const std::string path = dir_.File("config.db");
  // A fixed seed makes the keys, values and deletions the same on every run.
  std::mt19937 rng(7);
  Values model;
  {
    auto c = Config::Open(path);
    ASSERT_TRUE(c) << c.error().text;
    Config& store = **c;
    for (int round = 0; round < 20; ++round) {
      Values batch;
      for (int i = 0; i < 200; ++i) {
        // The numbers are zero-padded to five digits, so string order matches numeric order.
        // Repeated keys within or across rounds overwrite earlier values.
        batch[fmt::format("plugins.p{}.key.{:05}", rng() % 8, rng() % 20000)] = randomValue(rng);
      }
      ASSERT_TRUE(store.SetBatch(batch));
      for (auto& [k, v] : batch) model[k] = v;
      // Deletions of several kinds fill the freelist.
      const std::string victim = fmt::format("plugins.p{}.", rng() % 8);
      // Rounds cycle through three kinds of deletion. Round%4 == 0 deletes one prefix, 1 replaces
      // a whole plugin's keys with one 9000-byte value, and 2 or 3 delete 50 random single keys.
      switch (round % 4) {
        case 0:
          ASSERT_TRUE(store.DeleteAll(victim + "key.1"));
          // With five-digit numbers, the prefix "key.1" covers exactly key.10000 to key.19999.
          std::erase_if(model, [&](auto& e) { return e.first.starts_with(victim + "key.1"); });
          break;
        case 1: {
          Values repl{{victim + "new", std::string(9000, 'n')}};
          ASSERT_TRUE(store.DeleteAllAndSetBatch(victim, repl));
          std::erase_if(model, [&](auto& e) { return e.first.starts_with(victim); });
          model.insert(repl.begin(), repl.end());
          break;
        }
        default:
          for (int i = 0; i < 50 && !model.empty(); ++i) {
            auto it = model.begin();
            // This picks a uniformly random entry. Advancing a map iterator walks it linearly.
            std::advance(it, rng() % model.size());
            ASSERT_TRUE(store.Delete(it->first));
            model.erase(it);
          }
      }
    }
    ASSERT_GT(model.size(), 1000u);
    // The store's own view must match the model before the peer's view is compared with it.
    ASSERT_EQ(*store.GetAll(""), model);
  }
  auto expectBboltReadsModel = [&] {
    ExpectBboltCheckPasses(path);
    PeerRun dump = boltpeer({"dump", path});
    ASSERT_EQ(dump.status, 0) << dump.out;
    auto buckets = parseDump(dump.out);
    // Everything the store writes sits in the single top-level bucket "config".
    ASSERT_EQ(buckets.size(), 1u);
    // Comparing with == keeps large binary values out of the failure message.
    EXPECT_TRUE(buckets["config"] == model) << "bbolt reads other contents than were written";
  };
  expectBboltReadsModel();

  // Then almost everything goes: pages merge, the tree shrinks, the freelist grows.
  {
    auto c = Config::Open(path);
    ASSERT_TRUE(c) << c.error().text;
    for (int p = 1; p < 8; ++p) ASSERT_TRUE((*c)->DeleteAll(fmt::format("plugins.p{}.", p)));
    std::erase_if(model, [](auto& e) { return !e.first.starts_with("plugins.p0."); });
    for (int i = 0; i < 3 && !model.empty(); ++i) {
      ASSERT_TRUE((*c)->Delete(model.begin()->first));
      model.erase(model.begin());
    }
    ASSERT_EQ(*(*c)->GetAll(""), model);
  }
  expectBboltReadsModel();
}

TEST_F(PeerTest, TheStoreReadsAndChangesWhatBboltWrites) {
  const std::string path = dir_.File("config.db");
  // The dump that the peer prints after writing is parsed in the same format as the "dump"
  // command.
  PeerRun written = boltpeer({"write", path, "11"});
  ASSERT_EQ(written.status, 0) << written.out;
  auto before = parseDump(written.out);
  // Nested buckets show up as their own paths under "config", not as keys of "config".
  ASSERT_TRUE(before.count("config/key.02000.nested"));
  ASSERT_TRUE(before.count("config/key.03000.tiny"));
  ASSERT_TRUE(before.count("other"));
  ASSERT_TRUE(before.count("inline"));
  // Only the plain keys of "config" form the model. The other buckets are compared as they were at
  // the end.
  Values model = before["config"];
  ASSERT_GT(model.size(), 2000u);

  {
    auto c = Config::Open(path);
    ASSERT_TRUE(c) << c.error().text;
    Config& store = **c;
    // Every key reads back exactly; nested buckets are not keys.
    auto all = store.GetAll("");
    ASSERT_TRUE(all) << all.error().text;
    ASSERT_TRUE(*all == model);
    auto keys = store.Keys("");
    ASSERT_EQ(keys->size(), model.size());
    EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
    for (const auto& [k, v] : model) {
      // An empty stored value is expected to read as the given default.
      ASSERT_EQ(*store.Get(k, "default"), v.empty() ? "default" : v) << k;
    }
    // Keys come back in byte order, so "a.B" sorts before "a.b".
    EXPECT_EQ(*store.Keys("a."), (std::vector<std::string>{"a.B", "a.b", "a.c"}));

    // Nested buckets are kept: they cannot be overwritten or deleted as keys, and
    // prefix walks pass over them.
    EXPECT_EQ(store.Set("key.02000.nested", "x").error().text, "incompatible value");
    EXPECT_EQ(store.Delete("key.03000.tiny").error().text, "incompatible value");
    std::vector<std::string> told;
    // The listener keeps only the key list of the most recent notification.
    struct Tell : Listener {
      std::vector<std::string>* out;
      void OnConfigModified(const std::vector<std::string>& keys, const std::any&) override {
        *out = keys;
      }
    } tell;
    tell.out = &told;
    store.AddListener(&tell);
    // The prefix "key.0" also covers the two nested buckets. They must survive and must not be
    // reported as changed keys.
    ASSERT_TRUE(store.DeleteAll("key.0"));
    store.RemoveListener(&tell);
    for (const std::string& k : told) EXPECT_FALSE(k.ends_with("nested") || k.ends_with("tiny"));
    std::erase_if(model, [](auto& e) { return e.first.starts_with("key.0"); });

    // More changes of every kind over bbolt's pages and freelist.
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
      // Keys key.01000 to key.03999 overlap the range just deleted. They never equal a nested
      // bucket's name, which has a suffix.
      const std::string k = fmt::format("key.{:05}", 1000 + rng() % 3000);
      // About one in three steps deletes. The delete is asserted to succeed even when the key is
      // absent.
      if (rng() % 3 == 0) {
        ASSERT_TRUE(store.Delete(k));
        model.erase(k);
      } else {
        std::string v = randomValue(rng);
        ASSERT_TRUE(store.Set(k, v));
        model[k] = v;
      }
    }
    // Replaces every "a." key, including the "a.B", "a.b" and "a.c" read earlier, with the single
    // key "a.x".
    ASSERT_TRUE(store.DeleteAllAndSetBatch("a.", {{"a.x", "1"}}));
    std::erase_if(model, [](auto& e) { return e.first.starts_with("a."); });
    model["a.x"] = "1";
    ASSERT_TRUE(*store.GetAll("") == model);
  }
  ExpectBboltCheckPasses(path);
  PeerRun dump = boltpeer({"dump", path});
  ASSERT_EQ(dump.status, 0);
  auto after = parseDump(dump.out);
  EXPECT_TRUE(after["config"] == model);
  // The buckets the store has no model for must come back byte for byte unchanged.
  for (const char* kept : {"config/key.02000.nested", "config/key.03000.tiny", "other", "inline"}) {
    EXPECT_TRUE(after[kept] == before[kept]) << kept << " changed";
  }
}

// bbolt writes files of any page size it is given: the store reads and changes them
// in that page size, and bbolt reads the result.
TEST_F(PeerTest, PageSizesOtherThanTheSystemsAreKept) {
  // Page sizes are tried smaller than, not a power of two like, and larger than a 4096-byte page.
  for (int ps : {512, 5000, 16384}) {
    SCOPED_TRACE(ps);
    const std::string path = dir_.File(fmt::format("config-{}.db", ps));
    PeerRun written = boltpeer({"pagesize", path, std::to_string(ps)});
    ASSERT_EQ(written.status, 0) << written.out;
    Values model = parseDump(written.out)["config"];
    ASSERT_GT(model.size(), 100u);
    {
      auto c = Config::Open(path);
      ASSERT_TRUE(c) << c.error().text;
      auto all = (*c)->GetAll("");
      ASSERT_TRUE(all) << all.error().text;
      ASSERT_TRUE(*all == model);
      std::mt19937 rng(ps);
      Values batch;
      for (int i = 0; i < 200; ++i)
        batch[fmt::format("key.{:04}", rng() % 1500)] = randomValue(rng);
      ASSERT_TRUE((*c)->SetBatch(batch));
      for (auto& [k, v] : batch) model[k] = v;
      ASSERT_TRUE((*c)->DeleteAll("key.01"));
      std::erase_if(model, [](auto& e) { return e.first.starts_with("key.01"); });
    }
    std::ifstream in(path, std::ios::binary);
    // Meta page 0 starts at offset 0, and its meta follows the page header. This read does not
    // depend on the page size.
    std::vector<std::uint8_t> head(f::kPageHeaderSize + f::kMetaSize);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(f::ReadMeta(head.data() + f::kPageHeaderSize).pageSize, static_cast<unsigned>(ps));
    ExpectBboltCheckPasses(path);
    PeerRun dump = boltpeer({"dump", path});
    ASSERT_EQ(dump.status, 0);
    EXPECT_TRUE(parseDump(dump.out)["config"] == model);
  }
}

TEST_F(PeerTest, AFreelistOfMoreThan65534PagesUsesTheLongCountForm) {
  const std::string path = dir_.File("config.db");
  {
    auto c = Config::Open(path);
    ASSERT_TRUE(c) << c.error().text;
    // One value over 65,536 pages; deleting it frees them all at once.
    ASSERT_TRUE((*c)->Set("big", std::string(std::size_t{65536} * 4096, 'b')));
    ASSERT_TRUE((*c)->Set("small", "s"));
    ASSERT_TRUE((*c)->Delete("big"));
  }
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(2 * 4096);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // The two meta pages sit at 0 and 4096, each after a 16-byte header. The one with the higher
    // txid is current.
    const f::Meta m0 = f::ReadMeta(&head[16]), m1 = f::ReadMeta(&head[4096 + 16]);
    const f::Pgid fl = (m0.txid > m1.txid ? m0 : m1).freelist;
    std::vector<std::uint8_t> page(24);
    in.seekg(static_cast<std::streamoff>(fl * 4096));
    in.read(reinterpret_cast<char*>(page.data()), 24);
    EXPECT_EQ(f::PageFlags(page.data()), f::kFreelistPage);
    // A count of 0xFFFF in the header marks the long form. The real count is then the 64-bit value
    // at offset 16.
    EXPECT_EQ(f::PageCount(page.data()), 0xFFFF);
    EXPECT_GE(f::Load<std::uint64_t>(&page[16]), 65536u);
  }
  ExpectBboltCheckPasses(path);
  // Read back, and the free pages are reused rather than the file growing.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    auto c = Config::Open(path);
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(*(*c)->GetAll(""), (Values{{"small", "s"}}));
    // 1 MiB needs about 256 pages. Those fit in the freed pages, so the file should not grow.
    ASSERT_TRUE((*c)->Set("again", std::string(std::size_t{1} << 20, 'a')));
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  ExpectBboltCheckPasses(path);
}

// A writer killed with SIGKILL at random moments, many times: the file always opens,
// holds every commit the writer reported, and passes bbolt's check.
TEST_F(PeerTest, KilledWritersLoseNoReportedCommit) {
  const std::string path = dir_.File("config.db");
  // The seed is random on each run and traced in failures, so a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // A run stops after 40 rounds or 12 seconds, whichever comes first.
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  long next = 0;
  int rounds = 0;
  std::set<long> committed;
  while (rounds < 40 && Clock::now() < deadline) {
    ++rounds;
    // The writer starts its numbering at `next`. The integers it prints are taken as its reported
    // commits.
    Child writer({CRASH_WRITER_PATH, path, std::to_string(next)});
    std::string out;
    // The kill falls 5 to 154 ms after the start.
    const auto killAt = Clock::now() + std::chrono::milliseconds(5 + rng() % 150);
    bool open = true;
    while (open && Clock::now() < killAt) {
      // Truncating to milliseconds can give 0 near the deadline. The added millisecond keeps poll
      // from returning immediately over and over.
      open = writer.Read(
          &out, std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()) +
                    std::chrono::milliseconds(1));
    }
    writer.Kill();
    // Lines written before the kill are still in the pipe and count as reported.
    out += writer.ReadAll();
    const int status = writer.Wait();
    // A writer that ended by itself would not test a crash, so that case fails the test.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
    std::istringstream lines(out);
    for (long i; lines >> i;) committed.insert(i);
    // The next writer continues past the highest reported commit.
    if (!committed.empty()) next = *committed.rbegin() + 1;

    // Each round, the file left by a killed writer must open and hold every reported commit with
    // its exact value.
    auto c = Config::Open(path);
    ASSERT_TRUE(c) << "round " << rounds << ": " << c.error().text;
    auto all = (*c)->GetAll("crash.");
    ASSERT_TRUE(all) << all.error().text;
    for (long i : committed) {
      auto it = all->find(testing::CrashKey(i));
      ASSERT_TRUE(it != all->end()) << "round " << rounds << ": commit " << i << " lost";
      ASSERT_EQ(it->second, testing::CrashValue(i)) << "round " << rounds;
    }
    (*c)->Close();
    // The store is closed before bbolt checks the file.
    PeerRun check = boltpeer({"check", path});
    ASSERT_EQ(check.status, 0) << "round " << rounds << ": bbolt check failed:\n" << check.out;
  }
  // The count is over all rounds together.
  EXPECT_GE(committed.size(), 40u) << "too few commits to mean anything";
  // The round and commit counts go into the test's recorded properties.
  RecordProperty("rounds", rounds);
  RecordProperty("commits", static_cast<int>(committed.size()));
}

}  // namespace
}  // namespace config
