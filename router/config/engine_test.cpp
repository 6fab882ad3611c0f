/*
 * Exercises the storage engine end to end: the layout of a new file, how its length follows the
 * mapping size, which meta page is chosen when one or both are damaged, how damaged tree pages
 * come back as errors, the rules of transactions, and the lock between processes. Tests damage a
 * database by reading the whole file with readFile, changing bytes, and writing it back with
 * writeFile before the next open. update and contents wrap a read-write or read-only transaction
 * over the single bucket "config". contents yields a Model that expected maps, including the
 * random test's model, are compared against.
 */
#include "router/config/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "router/config/engine_format.h"
#include "router/config/store.h"
#include "router/config/test_util.h"

namespace config::engine {
namespace {

namespace f = format;
// The byte offsets below assume pages of this size. NewFileLayout checks that the engine uses the
// system page size and that the metas record kPage, so both must agree.
constexpr std::size_t kPage = 4096;

// When the file cannot be opened, the stream fails at once and the result is an empty vector.
std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so a shorter vector really shortens the file on disk, which the
// truncate damages rely on.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::unique_ptr<DB> open(const std::string& path) {
  auto db = DB::Open(path);
  // A failed open counts as a test failure, but the helper still returns nullptr, so the caller's
  // own ASSERT decides whether the test stops.
  if (!db) ADD_FAILURE() << "open: " << db.error().text;
  return db ? std::move(*db) : nullptr;
}

// Runs `fn` on the bucket "config" in a read-write transaction and commits.
void update(DB& db, const std::function<void(Bucket&)>& fn) {
  auto tx = db.Begin(true);
  // An ASSERT_ in a void helper returns only from this helper, so after a failure the caller keeps
  // running.
  ASSERT_TRUE(tx) << tx.error().text;
  auto b = tx->CreateBucketIfNotExists("config");
  ASSERT_TRUE(b) << b.error().text;
  fn(*b);
  auto st = tx->Commit();
  ASSERT_TRUE(st) << st.error().text;
}

using Model = std::map<std::string, std::string>;

// Every key and value of the bucket, walked with a cursor.
Model contents(Tx& tx) {
  Model out;
  // A missing bucket gives a Bucket that tests false, so a database without "config" reads as an
  // empty model.
  Bucket b = tx.GetBucket("config");
  if (!b) return out;
  Cursor c = b.NewCursor();
  for (auto item = c.First(); item; item = c.Next()) {
    // Only plain keys are stored in "config", so a nested bucket entry here would mean the tree
    // was built wrongly.
    EXPECT_FALSE(item->isBucket);
    out.emplace(item->key, item->value);
  }
  // Err() is true while the transaction is undamaged. A damaged page met during the walk makes
  // this check fail and print the damage text.
  EXPECT_TRUE(tx.Err()) << tx.Err().error().text;
  return out;
}

Model contents(DB& db) {
  auto tx = db.Begin(false);
  // If a read transaction cannot begin, the model is empty, and any comparison with expected
  // contents then fails.
  if (!tx) return {};
  return contents(*tx);
}

// A fresh file holds two meta pages (txid 0 and 1), a freelist at page 2 and an empty leaf root at
// page 3, so the next free page id is 4.
TEST(EngineFile, NewFileLayout) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  auto db = open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->PageSize(), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 32768 is eight pages of 4096 bytes, while only four pages carry data.
  EXPECT_EQ(st.st_size, 32768);  // extended to its mapping size
  ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto file = readFile(path);
  // Both metas are identical apart from txid, which equals the meta's page index.
  for (f::Txid i = 0; i < 2; ++i) {
    const std::uint8_t* p = &file[i * kPage];
    EXPECT_EQ(f::PageId(p), i);
    EXPECT_EQ(f::PageFlags(p), f::kMetaPage);
    const f::Meta m = f::ReadMeta(p + f::kPageHeaderSize);
    EXPECT_EQ(m.magic, f::kMagic);
    EXPECT_EQ(m.version, 2u);
    EXPECT_EQ(m.pageSize, kPage);
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.root, 3u);
    EXPECT_EQ(m.sequence, 0u);
    EXPECT_EQ(m.freelist, 2u);
    EXPECT_EQ(m.pgid, 4u);
    EXPECT_EQ(m.txid, i);
    // Each stored checksum must match the one recomputed from that meta's own bytes.
    EXPECT_EQ(m.checksum, f::MetaChecksum(p + f::kPageHeaderSize));
  }
  EXPECT_EQ(f::PageId(&file[2 * kPage]), 2u);
  EXPECT_EQ(f::PageFlags(&file[2 * kPage]), f::kFreelistPage);
  EXPECT_EQ(f::PageCount(&file[2 * kPage]), 0u);
  EXPECT_EQ(f::PageId(&file[3 * kPage]), 3u);
  EXPECT_EQ(f::PageFlags(&file[3 * kPage]), f::kLeafPage);
  EXPECT_EQ(f::PageCount(&file[3 * kPage]), 0u);

  db->Close();
  EXPECT_NE(::stat((path + ".lock").c_str(), &st), 0);  // deleted on close
  // After Close, no transaction can begin.
  EXPECT_FALSE(db->Begin(false));
}

// After every commit the file length is 32768 doubled until it covers the pages in use. For
// example, with pgid 20 the used size is 81920, and 32768 doubles to 65536 and then 131072.
TEST(EngineFile, LengthFollowsTheMappingSize) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  auto db = open(path);
  ASSERT_TRUE(db);
  for (int round = 0; round < 6; ++round) {
    update(*db, [&](Bucket& b) {
      for (int i = 0; i < 40; ++i) {
        // Values grow by 700 bytes each round. From round 5 on, one value (4200 bytes) is larger
        // than a page.
        ASSERT_TRUE(b.Put(fmt::format("k.{}.{}", round, i), std::string(700 * (round + 1), 'v')));
      }
    });
    auto file = readFile(path);
    const f::Meta m0 = f::ReadMeta(&file[f::kPageHeaderSize]);
    const f::Meta m1 = f::ReadMeta(&file[kPage + f::kPageHeaderSize]);
    // Uses the larger pgid of the two metas, since either page may hold the newest commit.
    const std::uint64_t used = std::max(m0.pgid, m1.pgid) * kPage;
    std::uint64_t want = 32768;
    while (want < used) want *= 2;
    EXPECT_EQ(file.size(), want) << "round " << round << ", " << used << " bytes in use";
  }
}

// Writes k=v1 in txid 2 (meta page 0) and k=v2 in txid 3 (meta page 1).
std::string twoCommits(const testing::TempDir& dir) {
  const std::string path = dir.File("config.db");
  auto db = open(path);
  // The first update also creates the bucket, so both commits contain "config".
  update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("k", "v1")); });
  update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("k", "v2")); });
  return path;
}

std::uint8_t* meta(std::vector<std::uint8_t>& file, int page) {
  // Points past the page header of meta page `page`, to the meta body that f::ReadMeta,
  // f::WriteMeta and the damage lambdas work on.
  return &file[page * kPage + f::kPageHeaderSize];
}

TEST(EngineFile, MetaValidationAndFallback) {
  // Each damage below spoils a single field of a meta body.
  auto badMagic = [](std::uint8_t* m) { f::Store<std::uint32_t>(m, 0xDEADBEEF); };
  auto badVersion = [](std::uint8_t* m) { f::Store<std::uint32_t>(m + 4, 3); };
  auto badChecksum = [](std::uint8_t* m) { m[16] ^= 1; };  // root changed, checksum kept
  auto noChecksum = [](std::uint8_t* m) { f::Store<std::uint64_t>(m + 56, 0); };
  using Damage = std::function<void(std::vector<std::uint8_t>&)>;
  // Binds a damage to meta page 0 or 1, giving a Damage over the whole file image.
  auto on = [&](int page, std::function<void(std::uint8_t*)> d) -> Damage {
    return [page, d](std::vector<std::uint8_t>& file) { d(meta(file, page)); };
  };
  auto both = [](Damage a, Damage b) -> Damage {
    return [a, b](std::vector<std::uint8_t>& file) {
      a(file);
      b(file);
    };
  };
  // Shortens the image in memory; writeFile then shortens the file itself.
  auto truncate = [](std::size_t n) -> Damage {
    return [n](std::vector<std::uint8_t>& file) { file.resize(n); };
  };
  // Sets the same pgid in both metas, so neither can serve as a fallback.
  auto declare = [](std::uint64_t pages) -> Damage {
    return [pages](std::vector<std::uint8_t>& file) {
      for (int page : {0, 1}) {
        f::Meta m = f::ReadMeta(meta(file, page));
        m.pgid = pages;
        f::WriteMeta(meta(file, page), m);
      }
    };
  };
  // The fixed seed makes the garbage repeatable. Every byte is overwritten, both metas included.
  auto foreign = [](std::vector<std::uint8_t>& file) {
    std::mt19937 rng(5);
    for (auto& b : file) b = static_cast<std::uint8_t>(rng());
  };
  // When both metas fail, the expected error is always page 0's, as "page 0's error wins",
  // "checksum" and "page 0 magic, page 1 version" show. A zero checksum is accepted rather than
  // rejected.
  struct Case {
    const char* name;
    Damage damage;
    std::string error;  // empty: opens, and "k" reads `value`
    // The value "k" must read when the case opens: "v1" whenever the txid-3 meta on page 1 is
    // refused.
    std::string value;
  } cases[] = {
      {"intact", [](auto&) {}, "", "v2"},
      {"page 0 damaged", on(0, badMagic), "", "v2"},
      {"newest meta damaged: the older one", on(1, badChecksum), "", "v1"},
      {"checksum 0 is not checked", both(on(1, badMagic), on(0, noChecksum)), "", "v1"},
      {"both wrong magic", both(on(0, badMagic), on(1, badMagic)), "invalid database", ""},
      {"page 0's error wins", both(on(0, badVersion), on(1, badMagic)), "version mismatch", ""},
      {"checksum", both(on(0, badChecksum), on(1, badVersion)), "checksum error", ""},
      {"page 0 magic, page 1 version", both(on(0, badMagic), on(1, badVersion)), "invalid database",
       ""},
      {"one page", truncate(kPage), "file size too small", ""},
      {"a page and a half", truncate(kPage + kPage / 2), "file size too small", ""},
      {"less than a page", truncate(100), "invalid database", ""},
      // What a meta declares is checked against the file before anything grows.
      {"cut after three pages", truncate(3 * kPage), "file size too small", ""},
      {"2^28 pages declared", declare(std::uint64_t{1} << 28), "file size too small", ""},
      {"a page more than the file holds", declare(32768 / kPage + 1), "file size too small", ""},
      {"foreign bytes", foreign, "invalid database", ""},
  };
  // Every case starts from its own fresh two-commit file, so damages never add up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = twoCommits(dir);
    auto file = readFile(path);
    c.damage(file);
    writeFile(path, file);
    auto db = DB::Open(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(db);
      const std::string& text = db.error().text;
      // Accepts the error text exactly, or followed by ": " and details, so added detail does not
      // break the match.
      EXPECT_TRUE(text == c.error || text.starts_with(c.error + ": ")) << text;
      struct stat st {};
      EXPECT_NE(::stat((path + ".lock").c_str(), &st), 0);  // no lock file left behind
      // A refused file is left exactly as it was: not extended, not written.
      EXPECT_TRUE(readFile(path) == file)
          << readFile(path).size() << " bytes, " << file.size() << " before";
      continue;
    }
    ASSERT_TRUE(db) << db.error().text;
    // The meta that was chosen decides which commit is visible.
    EXPECT_EQ(contents(**db), (Model{{"k", c.value}}));
    // And it can be written again.
    update(**db, [](Bucket& b) { ASSERT_TRUE(b.Put("after", "1")); });
    (*db)->Close();
    // Reopening shows that the commit made after the damage landed, whichever meta page it went
    // to.
    auto again = open(path);
    EXPECT_EQ(contents(*again), (Model{{"after", "1"}, {"k", c.value}}));
  }
}

// Where a file is valid for bbolt, its meta rules hold: the page size comes from page
// 0's meta alone, the newest valid meta is used whatever page size it records, and a
// root that lies outside the file is found when it is read, not at open.
TEST(EngineFile, MetaRulesFollowBbolt) {
  {
    SCOPED_TRACE("the newest meta records another page size");
    testing::TempDir dir;
    const std::string path = twoCommits(dir);
    auto file = readFile(path);
    f::Meta m = f::ReadMeta(meta(file, 1));
    m.pageSize = 2 * kPage;
    f::WriteMeta(meta(file, 1), m);
    writeFile(path, file);
    auto db = open(path);
    ASSERT_TRUE(db);
    // The page size comes from page 0, not from the 8192 that the newer meta on page 1 records.
    EXPECT_EQ(db->PageSize(), kPage);
    EXPECT_EQ(contents(*db), (Model{{"k", "v2"}}));
    // The next commit (to page 0) records the page size the file really has.
    update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("after", "1")); });
    db->Close();
    file = readFile(path);
    // Page 0 is rewritten by the next commit, with txid 4, and holds the real page size.
    EXPECT_EQ(f::ReadMeta(meta(file, 0)).pageSize, kPage);
    auto again = open(path);
    EXPECT_EQ(contents(*again), (Model{{"after", "1"}, {"k", "v2"}}));
  }
  {
    SCOPED_TRACE("the newest meta's root lies outside the file");
    testing::TempDir dir;
    const std::string path = twoCommits(dir);
    auto file = readFile(path);
    f::Meta m = f::ReadMeta(meta(file, 1));
    // The rest of this meta stays valid and its checksum is recomputed, so open accepts it.
    m.root = 999999;
    f::WriteMeta(meta(file, 1), m);
    writeFile(path, file);
    auto db = DB::Open(path);
    ASSERT_TRUE(db) << db.error().text;
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx);
    // Looking up the bucket reads the root page, fails, and marks the transaction damaged instead
    // of crashing.
    EXPECT_FALSE(tx->GetBucket("config"));
    ASSERT_FALSE(tx->Err());
    EXPECT_EQ(tx->Err().error().text, "invalid database: page 999999 out of bounds");
    auto w = (*db)->Begin(true);
    ASSERT_TRUE(w);
    // A writer sees the same damage, so neither creating the bucket nor committing succeeds.
    EXPECT_FALSE(w->CreateBucketIfNotExists("config"));
    EXPECT_FALSE(w->Commit());
    (*db)->Close();
    // A damaged write transaction must not touch the file; the bytes match exactly what was
    // written.
    EXPECT_EQ(readFile(path), file);  // nothing written over it
  }
}

// An existing empty file is initialised where it is: its mode stays, and a symbolic
// link stays a link to the file that now holds the database.
TEST(EngineFile, AnEmptyFileIsInitialisedInPlace) {
  testing::TempDir dir;
  const std::string target = dir.File("target.db"), link = dir.File("config.db");
  // A zero-length file is treated as empty and gets initialised rather than refused.
  writeFile(target, {});
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  {
    auto db = open(link);
    ASSERT_TRUE(db);
    update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("k", "v")); });
  }
  struct stat st {};
  // lstat does not follow the link, so this checks that the link itself survived.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto db = open(target);
  EXPECT_EQ(contents(*db), (Model{{"k", "v"}}));
}

// 2000 keys fill many leaf pages under branch pages. Only leaves are wrecked, so open succeeds and
// the damage appears on first access.
TEST(EngineFile, DamagedTreePagesAreReportedNotFollowed) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  {
    auto db = open(path);
    update(*db, [](Bucket& b) {
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(b.Put(fmt::format("key.{:05}", i), "value"));
    });
  }
  // Wreck every leaf page (keeps metas, freelist and branches).
  auto file = readFile(path);
  // Starts at page 2 so that the two metas stay intact.
  for (std::size_t off = 2 * kPage; off + kPage <= file.size(); off += kPage) {
    std::uint8_t* p = &file[off];
    if (f::PageFlags(p) == f::kLeafPage && f::PageCount(p) > 10) {
      f::Store<std::uint32_t>(p + 16 + 4, 0x7FFFFFFF);  // first element's key far outside
    }
  }
  writeFile(path, file);
  // The higher Config layer must pass the engine's "invalid database: " errors through on reads
  // and writes alike.
  auto c = Config::Open(path);
  ASSERT_TRUE(c) << c.error().text;
  auto v = (*c)->Get("key.00000", "d");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text.starts_with("invalid database: ")) << v.error().text;
  // GetAll fails as well.
  EXPECT_FALSE((*c)->GetAll(""));
  auto st = (*c)->Set("key.00000", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("invalid database: ")) << st.error().text;
}

TEST(EngineTx, PutErrors) {
  testing::TempDir dir;
  auto db = open(dir.File("config.db"));
  // A value one byte over the limit, backed by reserved but unused address space.
  const std::size_t big = f::kMaxValueSize + 1;
  void* mem = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto tx = db->Begin(true);
  auto b = tx->CreateBucketIfNotExists("config");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Put("", "v").error().text, "key required");
  EXPECT_EQ(b->Put(std::string(f::kMaxKeySize + 1, 'k'), "v").error().text, "key too large");
  // checkPut compares only the size, so none of the mapping's pages is ever read.
  EXPECT_EQ(b->Put("k", std::string_view(static_cast<const char*>(mem), big)).error().text,
            "value too large");
  // An empty bucket name is refused before any lookup.
  EXPECT_EQ(tx->CreateBucketIfNotExists("").error().text, "bucket name required");
  ASSERT_TRUE(b->Put("plain", "v"));
  // Deleting a key that is not there counts as success.
  EXPECT_TRUE(b->Delete("absent"));
  ::munmap(mem, big);

  auto ro = db->Begin(false);
  ASSERT_TRUE(ro);
  // A read-only transaction is refused before the name is looked at.
  EXPECT_EQ(ro->CreateBucketIfNotExists("x").error().text, "tx not writable");
}

TEST(EngineTx, RollbackWritesNothing) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  auto db = open(path);
  update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("kept", "1")); });
  {
    // Destroying an uncommitted writer and calling Rollback must both leave the file as it was.
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx->GetBucket("config").Put("dropped", "1"));
  }  // destroyed without commit
  {
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx->GetBucket("config").Delete("kept"));
    tx->Rollback();
  }
  EXPECT_EQ(contents(*db), (Model{{"kept", "1"}}));
  db->Close();
  EXPECT_EQ(contents(*open(path)), (Model{{"kept", "1"}}));
}

// Random changes over many commits, rollbacks and reopenings, checked against a map.
TEST(EngineTx, RandomChangesMatchAModel) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  auto db = open(path);
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(12345);
  Model model;
  auto value = [&] {
    const int r = static_cast<int>(rng() % 100);
    // About 60% of values are under 40 bytes, 30% under 1500, and 10% from 3000 to 23019 bytes.
    // The last are larger than a page, so their leaves take several pages.
    const std::size_t n = r < 60 ? rng() % 40 : r < 90 ? rng() % 1500 : 3000 + rng() % 20000;
    return std::string(n, static_cast<char>('a' + rng() % 26));
  };
  auto key = [&] {
    // Mixed lengths, so pages split at different places.
    return fmt::format("{}.{:04}{}", rng() % 7, rng() % 3000, std::string(rng() % 30, 'x'));
  };
  for (int round = 0; round < 60; ++round) {
    // Changes go to a copy; `model` only takes them on commit.
    Model next = model;
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->CreateBucketIfNotExists("config");
    ASSERT_TRUE(b);
    // Round 7 of every ten deletes in bulk, round 3 rolls back, and every other round applies
    // random puts and deletes.
    const int mode = round % 10;
    if (mode == 7) {
      // Mass deletion: merges pages and may turn the bucket inline again.
      for (auto it = next.begin(); it != next.end();) {
        // Keeps about one key in ten.
        if (rng() % 10 != 0) {
          ASSERT_TRUE(b->Delete(it->first));
          it = next.erase(it);
        } else {
          ++it;
        }
      }
    } else {
      const int ops = 1 + static_cast<int>(rng() % 300);
      for (int i = 0; i < ops; ++i) {
        // About a third of operations delete a randomly chosen existing key, when there is one.
        if (rng() % 3 == 0 && !next.empty()) {
          auto it = next.begin();
          std::advance(it, rng() % next.size());
          ASSERT_TRUE(b->Delete(it->first));
          next.erase(it);
        } else {
          std::string k = key(), v = value();
          ASSERT_TRUE(b->Put(k, v));
          next[k] = v;
        }
      }
    }
    if (mode == 3) {
      // The rolled-back changes in `next` are dropped, and the database must still equal the old
      // model.
      tx->Rollback();
    } else {
      auto st = tx->Commit();
      ASSERT_TRUE(st) << st.error().text;
      model = std::move(next);
    }
    ASSERT_EQ(contents(*db), model) << "round " << round;
    // Reopens after rounds 8, 17, 26 and so on, so that what was read from memory also holds on
    // disk.
    if (round % 9 == 8) {
      db->Close();
      db = open(path);
      ASSERT_EQ(contents(*db), model) << "after reopening, round " << round;
    }
    // Point reads and seeks agree with the model too.
    auto ro = db->Begin(false);
    Bucket rb = ro->GetBucket("config");
    for (int i = 0; i < 50; ++i) {
      const std::string k = key();
      auto want = model.find(k);
      auto got = rb.Get(k);
      ASSERT_EQ(got.has_value(), want != model.end()) << k;
      if (got) {
        ASSERT_EQ(*got, want->second);
      }
      Cursor c = rb.NewCursor();
      // Seek must land on the first key at or after `k`, as lower_bound does on the model.
      auto item = c.Seek(k);
      auto lb = model.lower_bound(k);
      ASSERT_EQ(item.has_value(), lb != model.end()) << k;
      if (item) {
        ASSERT_EQ(item->key, lb->first);
      }
    }
  }
  // Everything deleted: the bucket is empty and stays readable.
  update(*db, [&](Bucket& b) {
    // Deleting every key must leave an empty bucket that can still be walked.
    for (const auto& [k, v] : model) ASSERT_TRUE(b.Delete(k));
  });
  EXPECT_TRUE(contents(*db).empty());
}

TEST(EngineTx, ReadersKeepTheirSnapshotWhileWritersGoOn) {
  testing::TempDir dir;
  auto db = open(dir.File("config.db"));
  Model first;
  update(*db, [&](Bucket& b) {
    for (int i = 0; i < 300; ++i) {
      const std::string k = fmt::format("k{:03}", i), v(i * 13 % 2000, 'a');
      ASSERT_TRUE(b.Put(k, v));
      first[k] = v;
    }
  });
  // This reader's snapshot must outlive thirty rewrites of every key.
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader);
  // Rewrite everything many times: freed pages must not be reused under the reader.
  for (int round = 0; round < 30; ++round) {
    update(*db, [&](Bucket& b) {
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(b.Put(fmt::format("k{:03}", i), std::string(i * 7 % 3000, 'b' + round % 20)));
      }
    });
  }
  EXPECT_EQ(contents(*reader), first);
  // The writers really did change the data.
  EXPECT_NE(contents(*db), first);
}

// Four threads each do 25 read-increment-write commits. The count reaches 100 only if Begin(true)
// lets one writer in at a time.
TEST(EngineTx, WritersTakeTurns) {
  testing::TempDir dir;
  auto db = open(dir.File("config.db"));
  update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("n", "0")); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto tx = db->Begin(true);
        ASSERT_TRUE(tx);
        Bucket b = tx->GetBucket("config");
        // Dereferences without a check, relying on "n" existing from the first update.
        const int n = std::stoi(std::string(*b.Get("n")));
        ASSERT_TRUE(b.Put("n", std::to_string(n + 1)));
        ASSERT_TRUE(tx->Commit());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(contents(*db), (Model{{"n", "100"}}));
}

// Takes the lock file in a child process, as another program would.
class LockHolder {
 public:
  explicit LockHolder(const std::string& lockPath) {
    // `ready` carries the child's result of taking the lock to the parent. `release` is closed by
    // the parent, which gives the child end-of-file.
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) ADD_FAILURE();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // F_OFD_SETLK does not wait; the child reports '0' if the lock cannot be had at once.
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      const char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    // Blocks until the child has tried the lock, so the lock is held when the constructor returns.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(ready[0]);
  }
  // Can be called more than once: a second call, including the one from the destructor, does
  // nothing.
  void Release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    // Reaping the child means it has exited and its lock is gone.
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ~LockHolder() { Release(); }

 private:
  // The child's pid, and the parent's write end of `release` (-1 once released).
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(EngineLock, OpenWaitsWhileAnotherProcessHoldsTheLock) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  LockHolder holder(path + ".lock");
  auto opening = std::async(std::launch::async, [&] { return open(path); });
  // Still waiting after 300 ms shows that open blocks on the lock instead of failing.
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  holder.Release();
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto db = opening.get();
  ASSERT_TRUE(db);
  update(*db, [](Bucket& b) { ASSERT_TRUE(b.Put("k", "v")); });
}

// Close removes the lock file while another open waits on it. The waiter must take a lock at the
// path as it now stands, or a third open could slip past both.
TEST(EngineLock, ASecondOpenWaitsForCloseEvenThoughTheLockFileIsDeleted) {
  testing::TempDir dir;
  const std::string path = dir.File("config.db");
  auto first = open(path);
  update(*first, [](Bucket& b) { ASSERT_TRUE(b.Put("k", "1")); });
  auto second = std::async(std::launch::async, [&] { return open(path); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first->Close();  // deletes the lock file the second open is waiting on
  auto db = second.get();
  ASSERT_TRUE(db);
  struct stat st {};
  // The second open created the lock file again.
  EXPECT_EQ(::stat((path + ".lock").c_str(), &st), 0);  // taken anew, and present
  // A third open must wait again: the second really holds the lock at the path.
  auto third = std::async(std::launch::async, [&] { return open(path); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(contents(*db), (Model{{"k", "1"}}));
  db->Close();
  EXPECT_TRUE(third.get());
}

TEST(EngineLock, DescriptorsAreCloseOnExec) {
  testing::TempDir dir;
  auto db = open(dir.File("config.db"));
  // The counter shadows the helper `open` within this test.
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    // The buffer is zeroed and readlink gets one byte less than its size, so the target is always
    // terminated.
    char target[4096] = {};
    if (::readlink(e.path().c_str(), target, sizeof target - 1) < 0) continue;
    // Only descriptors pointing into this test's directory count, leaving the test runner's own
    // descriptors out.
    if (!std::string_view(target).starts_with(dir.Path())) continue;
    ++open;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  EXPECT_EQ(open, 2);  // the database and its lock file
}

}  // namespace
}  // namespace config::engine
