/*
 * Tests the configuration store through its public operations, each test on a fresh database in a
 * temporary directory. The tests cover defaults on read, byte-ordered prefix walks, what listeners
 * are told and when, rollback of failed changes, listener order and removal during a notification
 * round, prefix signals, persistence across reopening, concurrent readers seeing whole commits,
 * and the memory use of a large batch measured in a forked child. The last test uses a hand-built
 * file in which the bucket cannot be made. Recorder, Named, Blocking and Throwing are listeners
 * that record, log, block or throw, so that each test can observe notifications.
 */
#include "router/config/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "router/config/engine_format.h"
#include "router/config/test_util.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Records every notification it is told.
class Recorder : public Listener {
 public:
  struct Call {
    std::vector<std::string> keys;
    std::any source;
  };
  void OnConfigModified(const std::vector<std::string>& keys, const std::any& source) override {
    // Notifications run on the changing thread, which need not be the test's own, so access is
    // locked.
    std::lock_guard lock(mu_);
    calls_.push_back({keys, source});
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller inspects it without holding the lock.
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Config::Open(dir_.File("config.db"));
    ASSERT_TRUE(c) << c.error().text;
    store_ = std::move(*c);
  }

  // In this void helper, a failed ASSERT returns only from Fill, not from the test.
  void Fill(const Values& values) { ASSERT_TRUE(store_->SetBatch(values)); }

  testing::TempDir dir_;
  std::unique_ptr<Config> store_;
};

TEST_F(StoreTest, GetReturnsTheDefaultForAbsentAndEmptyValues) {
  // "empty" stores an empty value, which Get must read as the default.
  Fill({{"empty", ""}, {"set", "value"}});
  struct Case {
    std::string key, def, want;
  } cases[] = {
      {"set", "d", "value"}, {"absent", "d", "d"},
      {"empty", "d", "d"},  // the empty string reads as the default
      {"", "d", "d"},        {"set", "", "value"},
  };
  // The case with key "" expects success and the default, so Get with an empty key does not fail.
  // The case with def "" shows an empty default does not hide a stored value.
  for (const Case& c : cases) {
    auto v = store_->Get(c.key, c.def);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, c.want) << "key " << c.key;
  }
}

TEST_F(StoreTest, PrefixWalksFollowByteOrder) {
  // The keys separate byte order from other orderings: '\x01' sorts before 'B' (0x42), 'B' before
  // 'b' (0x62), and '\xff' comes last. "ab" follows every "a." key because '.' (0x2e) is below
  // 'b'.
  Fill({{"a", "1"},
        {"a.b", "2"},
        {"a.B", "3"},
        {"a.c", "4"},
        {"ab", "5"},
        {"b", "6"},
        {"a.\xff", "7"},
        {"a.\x01", "8"}});
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"a.", {"a.\x01", "a.B", "a.b", "a.c", "a.\xff"}},
      {"a", {"a", "a.\x01", "a.B", "a.b", "a.c", "a.\xff", "ab"}},
      {"", {"a", "a.\x01", "a.B", "a.b", "a.c", "a.\xff", "ab", "b"}},
      {"a.b", {"a.b"}},
      {"zz", {}},
      {"a.d", {}},
  };
  for (const Case& c : cases) {
    auto keys = store_->Keys(c.prefix);
    ASSERT_TRUE(keys) << keys.error().text;
    EXPECT_EQ(*keys, c.keys) << "prefix " << c.prefix;
    auto all = store_->GetAll(c.prefix);
    ASSERT_TRUE(all) << all.error().text;
    std::vector<std::string> got;
    for (const auto& [k, v] : *all) {
      got.push_back(k);
      // Checks each walked value against a point read of the same key.
      EXPECT_EQ(v, *store_->Get(k, "")) << k;
    }
    EXPECT_EQ(got, c.keys) << "prefix " << c.prefix;
  }
}

TEST_F(StoreTest, ChangesTellListenersTheKeysAndTheSource) {
  Recorder rec;
  store_->AddListener(&rec);
  const WampSource admin{"admin"};

  // The source arrives as a std::any holding a WampSource and is handed on unchanged.
  ASSERT_TRUE(store_->Set("k", "v", admin));
  ASSERT_TRUE(store_->Delete("absent"));
  // An empty batch and a DeleteAll that matches nothing still notify, each with an empty key list.
  ASSERT_TRUE(store_->SetBatch({}));
  ASSERT_TRUE(store_->DeleteAll("nothing."));
  ASSERT_TRUE(store_->SetBatch({{"x.1", "a"}, {"x.2", "b"}}, 42));
  ASSERT_TRUE(store_->DeleteAll("", std::string("why")));

  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_THAT(calls[0].keys, ElementsAre("k"));
  ASSERT_EQ(calls[0].source.type(), typeid(WampSource));
  EXPECT_EQ(std::any_cast<WampSource>(calls[0].source), admin);
  EXPECT_THAT(calls[1].keys, ElementsAre("absent"));  // absent, still told
  EXPECT_FALSE(calls[1].source.has_value());
  EXPECT_THAT(calls[2].keys, IsEmpty());
  EXPECT_THAT(calls[3].keys, IsEmpty());
  EXPECT_THAT(calls[4].keys, UnorderedElementsAre("x.1", "x.2"));
  EXPECT_EQ(std::any_cast<int>(calls[4].source), 42);
  // DeleteAll("") removes every remaining key and reports them in walk order.
  EXPECT_THAT(calls[5].keys, ElementsAre("k", "x.1", "x.2"));  // every key, in order
  EXPECT_EQ(std::any_cast<std::string>(calls[5].source), "why");
  EXPECT_THAT(*store_->Keys(""), IsEmpty());
  store_->RemoveListener(&rec);
}

TEST_F(StoreTest, DeleteAllAndSetBatchReportsEachKeyOnce) {
  Fill({{"a.x", "old"}, {"a.y", "old"}, {"b", "keep"}});
  Recorder rec;
  store_->AddListener(&rec);
  ASSERT_TRUE(store_->DeleteAllAndSetBatch("a.", {{"a.x", "1"}, {"c", "new"}}));
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // "a.x" was both deleted and rewritten, yet it is reported once; "b" lies outside the prefix and
  // is neither touched nor told.
  EXPECT_THAT(calls[0].keys, UnorderedElementsAre("a.x", "a.y", "c"));
  EXPECT_EQ(*store_->GetAll(""), (Values{{"a.x", "1"}, {"b", "keep"}, {"c", "new"}}));
  store_->RemoveListener(&rec);
}

TEST_F(StoreTest, FailedChangesWriteNothingAndTellNobody) {
  Fill({{"keep", "1"}});
  Recorder rec;
  store_->AddListener(&rec);
  // The largest key that must succeed and the smallest that must fail.
  const std::string longest(engine::format::kMaxKeySize, 'k');
  const std::string tooLong(engine::format::kMaxKeySize + 1, 'k');
  struct Case {
    const char* name;
    std::function<kit::Status()> change;
    std::string error;
  } cases[] = {
      {"empty key", [&] { return store_->Set("", "v"); }, "key required"},
      {"key too large", [&] { return store_->Set(tooLong, "v"); }, "key too large"},
      {"batch with a bad entry",
       [&] {
         // The bad entry sorts between "" and "z", so it comes first in map order. Nothing from
         // the batch may remain after it fails.
         return store_->SetBatch({{"a", "1"}, {"", "2"}, {"z", "3"}});
       },
       "key required"},
      {"delete-and-set with a bad entry",
       [&] {
         // Prefix "" would delete "keep" before the oversized Put fails, so finding "keep"
         // afterwards shows the deletion was rolled back too.
         return store_->DeleteAllAndSetBatch("", {{"n", "1"}, {tooLong, "2"}});
       },
       "key too large"},
  };
  for (const Case& c : cases) {
    kit::Status st = c.change();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, c.error) << c.name;
    EXPECT_EQ(*store_->GetAll(""), (Values{{"keep", "1"}})) << c.name;
  }
  // None of the four failures reached a listener.
  EXPECT_THAT(rec.Calls(), IsEmpty());
  ASSERT_TRUE(store_->Set(longest, "v"));  // the largest key is fine
  EXPECT_EQ(*store_->Get(longest, ""), "v");
  store_->RemoveListener(&rec);
}

// Appends its name to a shared log on every call.
class Named : public Listener {
 public:
  Named(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void OnConfigModified(const std::vector<std::string>&, const std::any&) override {
    log_->push_back(name_);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST_F(StoreTest, ListenersAreCalledInRegistrationOrderAndRemovalReordersThem) {
  std::vector<std::string> log;
  Named first("first", &log), second("second", &log), third("third", &log), never("never", &log);
  store_->AddListener(&first);
  store_->AddListener(&second);
  store_->AddListener(&third);
  // Listeners are called in registration order, including the duplicate.
  store_->AddListener(&second);  // twice: called twice

  ASSERT_TRUE(store_->Set("k", "1"));
  EXPECT_THAT(log, ElementsAre("first", "second", "third", "second"));

  log.clear();
  store_->RemoveListener(&never);  // not registered: returns at once
  // The list [first, second, third, second] becomes [second, second, third], because the trailing
  // second fills slot 0.
  store_->RemoveListener(&first);  // the last entry takes its place
  ASSERT_TRUE(store_->Set("k", "2"));
  EXPECT_THAT(log, ElementsAre("second", "second", "third"));

  log.clear();
  // Each call removes one registration, so second needs two.
  store_->RemoveListener(&second);
  store_->RemoveListener(&second);
  store_->RemoveListener(&third);
  ASSERT_TRUE(store_->Set("k", "3"));
  EXPECT_THAT(log, IsEmpty());
}

// Blocks in its call until released.
class Blocking : public Listener {
 public:
  void OnConfigModified(const std::vector<std::string>&, const std::any&) override {
    // Signals entry before blocking, so the test knows a round is under way.
    entered.set_value();
    release.get_future().wait();
    ++calls;
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
};

TEST_F(StoreTest, RemoveListenerWaitsForNotificationsUnderWay) {
  Blocking blocking;
  store_->AddListener(&blocking);
  // Set runs on its own thread because it does not return until the listener does.
  auto change = std::async(std::launch::async, [&] { return store_->Set("k", "v"); });
  blocking.entered.get_future().wait();

  auto removal = std::async(std::launch::async, [&] { store_->RemoveListener(&blocking); });
  // While the change is still calling the listener, removal cannot be over.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Set is still inside its notification round.
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  blocking.release.set_value();
  // The removal can finish only after the release lets the round end.
  removal.get();
  EXPECT_TRUE(change.get());
  EXPECT_EQ(blocking.calls, 1);
  // Removed, so this change is not delivered to it.
  ASSERT_TRUE(store_->Set("k", "w"));  // removed: not called again
  EXPECT_EQ(blocking.calls, 1);
}

// A listener that throws still ends its notification: removal does not hang.
class Throwing : public Listener {
 public:
  void OnConfigModified(const std::vector<std::string>&, const std::any&) override {
    throw std::runtime_error("listener failed");
  }
};

TEST_F(StoreTest, AThrowingListenerLeavesTheNotificationCountRight) {
  Throwing throwing;
  store_->AddListener(&throwing);
  // The exception passes out of Set through notifyListeners; the Done guard still lowers the count
  // while unwinding.
  EXPECT_THROW((void)store_->Set("k", "v"), std::runtime_error);
  EXPECT_EQ(*store_->Get("k", ""), "v");  // committed before the listeners ran
  store_->RemoveListener(&throwing);      // would wait forever on a leaked count
}

TEST_F(StoreTest, PrefixListenerHoldsAtMostOneSignal) {
  auto pl = store_->AddNewPrefixListener("plugins.a.");
  EXPECT_EQ(pl->Prefix, "plugins.a.");

  ASSERT_TRUE(store_->Set("plugins.b.x", "1"));
  EXPECT_FALSE(pl->Ch.TryReceive());  // not its prefix

  ASSERT_TRUE(store_->SetBatch({{"plugins.a.x", "1"}, {"plugins.a.y", "2"}}));
  // Two notifications arrive before any read. The second TryPut finds the slot full, so one signal
  // is read and the next TryReceive finds none.
  ASSERT_TRUE(store_->Set("plugins.a.z", "3"));  // before the reader took the first
  EXPECT_TRUE(pl->Ch.TryReceive());
  EXPECT_FALSE(pl->Ch.TryReceive());

  ASSERT_TRUE(store_->DeleteAll("plugins."));
  // DeleteAll("plugins.") reports the "plugins.a." keys, so a signal is already queued and Receive
  // returns without blocking.
  EXPECT_TRUE(pl->Ch.Receive());

  // A reader waiting on the queue sees its end when the listener stops.
  auto reader = std::async(std::launch::async, [&] { return pl->Ch.Receive(); });
  pl->Stop();
  // Whether the reader was already waiting or calls Receive after Close, the queue is closed and
  // empty, so it gets false.
  EXPECT_FALSE(reader.get());
  ASSERT_TRUE(store_->Set("plugins.a.x", "again"));
  // Stopped listeners are unregistered, so later changes put nothing into Ch.
  EXPECT_FALSE(pl->Ch.TryReceive());
  pl->Stop();  // idempotent
}

TEST_F(StoreTest, ValuesSurviveReopening) {
  // The explicit length 3 keeps the embedded zero bytes; a C-string constructor would stop at the
  // first one.
  Fill({{"a", "1"}, {"b", std::string(20000, 'x')}, {"c", std::string("\0\1\2", 3)}});
  ASSERT_TRUE(store_->Delete("a"));
  store_->Close();
  // Operations after Close fail rather than read stale data.
  EXPECT_FALSE(store_->Get("b", ""));  // closed
  auto c = Config::Open(dir_.File("config.db"));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(*(*c)->GetAll(""),
            (Values{{"b", std::string(20000, 'x')}, {"c", std::string("\0\1\2", 3)}}));
}

TEST_F(StoreTest, ConcurrentWritersAndReadersSeeWholeCommits) {
  constexpr int kWriters = 4, kPerWriter = 60;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Each batch writes "n.<w>.a" and "n.<w>.b" with one value: a reader
        // never sees them differ.
        auto all = store_->GetAll("n.");
        if (!all) {
          ++badReads;
          continue;
        }
        for (int w = 0; w < kWriters; ++w) {
          auto a = all->find(fmt::format("n.{}.a", w));
          auto b = all->find(fmt::format("n.{}.b", w));
          if ((a == all->end()) != (b == all->end()) ||
              (a != all->end() && a->second != b->second)) {
            ++badReads;
          }
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Values vary in length: i*37 % 3000 bytes of padding, for example 37 'v's after "1", so
        // commits differ in size.
        const std::string v = std::to_string(i) + std::string(i * 37 % 3000, 'v');
        EXPECT_TRUE(
            store_->SetBatch({{fmt::format("n.{}.a", w), v}, {fmt::format("n.{}.b", w), v}}));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(badReads, 0);
  // Each writer leaves its two keys: 2 × 4 = 8.
  EXPECT_EQ(store_->Keys("n.")->size(), 2u * kWriters);
}

// A file whose root holds "config" as a plain key: the bucket cannot be made.
// The memory of one process, in MiB: its peak so far and its current resident set.
struct Memory {
  double peak = 0, resident = 0;
};
Memory memoryNow() {
  Memory m;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  m.peak = static_cast<double>(ru.ru_maxrss) / 1024;
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // statm gives total program pages, then resident pages; if parsing fails, resident counts as
    // zero.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  m.resident =
      static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
  return m;
}

// One large transaction (a set_all of many keys) takes memory in proportion to its
// size, and gives it back once committed. Measured in a child process of its own, so
// that nothing else this test binary did counts.
TEST(StoreMemory, ALargeBatchTakesMemoryInProportionAndGivesItBack) {
  testing::TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The child measures in a fresh address space and reports three doubles through the pipe before
  // _exit.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    // -1 marks a value that was not measured.
    double out[3] = {-1, -1, -1};
    {
      auto c = Config::Open(dir.File("config.db"));
      const Memory before = memoryNow();
      if (c) {
        Values batch;
        for (int i = 0; i < 15000; ++i)
          batch[fmt::format("plugins.bench.key.{:07}", i)] = std::string(400, 'v');
        const bool ok = static_cast<bool>((*c)->SetBatch(batch));
        // The map is cleared before measuring, so its own memory does not count as still held.
        batch.clear();
        const Memory after = memoryNow();
        // Peak growth is reported only for a successful batch; otherwise it stays -1 and the
        // EXPECT_GE below fails.
        if (ok) out[0] = after.peak - before.peak;
        out[1] = after.resident - before.resident;
        auto n = (*c)->Keys("plugins.bench.");
        out[2] = n ? static_cast<double>(n->size()) : -1;
      }
    }
    (void)!::write(pipeFds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  double got[3] = {-1, -1, -1};
  // Blocks until the child writes its results; a short read fails the test.
  ASSERT_EQ(::read(pipeFds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The count shows the whole batch was committed.
  EXPECT_EQ(got[2], 15000);
  // 6 MB of keys and values: the map, the transaction's copies and its pages take a
  // few times that, never the gigabyte that copying each page's tail again makes.
  EXPECT_GE(got[0], 0) << "the batch failed";
  EXPECT_LT(got[0], 120) << "peak growth in MiB";
  EXPECT_LT(got[1], 24) << "MiB still held after the commit";
}

// Builds a four-page file by hand: two meta pages, a freelist page and a root leaf holding one
// plain key. Open then cannot make the bucket.
TEST(StoreWithoutBucket, OperationsReportTheMissingBucket) {
  namespace f = engine::format;
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  constexpr std::size_t ps = 4096;
  std::vector<std::uint8_t> file(4 * ps, 0);
  // Two meta pages carry txids 0 and 1 and otherwise describe the same tree.
  for (f::Txid i = 0; i < 2; ++i) {
    f::PutPageHeader(&file[i * ps], i, f::kMetaPage, 0, 0);
    f::Meta m;
    m.magic = f::kMagic;
    m.version = f::kVersion;
    m.pageSize = ps;
    m.root = 3;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    f::WriteMeta(&file[i * ps + f::kPageHeaderSize], m);
  }
  f::PutPageHeader(&file[2 * ps], 2, f::kFreelistPage, 0, 0);
  std::uint8_t* leaf = &file[3 * ps];
  f::PutPageHeader(leaf, 3, f::kLeafPage, 1, 0);
  f::Store<std::uint32_t>(leaf + 16, 0);   // flags: plain value
  f::Store<std::uint32_t>(leaf + 20, 16);  // pos
  // ksize 6 and vsize 1 split the seven bytes copied below into the key "config" and the value
  // "x".
  f::Store<std::uint32_t>(leaf + 24, 6);   // ksize
  f::Store<std::uint32_t>(leaf + 28, 1);   // vsize
  std::memcpy(leaf + 32, "configx", 7);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
  }
  // Open still succeeds, because the failure to make the bucket is not reported.
  auto c = Config::Open(path);
  ASSERT_TRUE(c) << c.error().text;
  Recorder rec;
  (*c)->AddListener(&rec);
  EXPECT_EQ((*c)->Get("k", "d").error().text, "bucket not found");
  EXPECT_EQ((*c)->Keys("").error().text, "bucket not found");
  EXPECT_EQ((*c)->Set("k", "v").error().text, "bucket not found");
  EXPECT_EQ((*c)->DeleteAll("").error().text, "bucket not found");
  // The failed Set and DeleteAll told no listener.
  EXPECT_THAT(rec.Calls(), IsEmpty());
  (*c)->RemoveListener(&rec);
}

}  // namespace
}  // namespace config
