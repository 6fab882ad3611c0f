// The file side of the engine: opening and locking, the memory mapping, snapshots,
// the freelist and the commit.
//
// Commit order: changed nodes and a new freelist page go to pages that no committed
// meta or live reader reaches; the file is extended to its mapping size when needed;
// the pages are written and flushed; then the meta goes to page (txid mod 2) and is
// flushed. Pages freed by a commit stay "pending" until no reader that started
// before it is left, then they are free for reuse.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "router/config/engine_internal.h"

namespace config::engine {

namespace f = format;
using detail::DBState;
using detail::Freelist;
using detail::Mapping;
using detail::Meta;
using detail::Pgid;
using detail::Snapshot;
using detail::Txid;
using detail::TxState;

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr std::uint64_t kMaxMapSize = 0xFFFFFFFFFFFF;  // 256 TiB
constexpr std::uint64_t kMaxMmapStep = std::uint64_t{1} << 30;

kit::Error errnoError(std::string_view what, const std::string& path) {
  return kit::ErrnoError(fmt::format("{} {}", what, path), errno);
}

// The mapping size for a file of `size` bytes: powers of two from 32 KiB to 1 GiB,
// then whole GiB.
kit::Result<std::uint64_t> mmapSize(std::uint64_t size) {
  for (unsigned i = 15; i <= 30; ++i) {
    if (size <= (std::uint64_t{1} << i)) return std::uint64_t{1} << i;
  }
  if (size > kMaxMapSize) return kit::Error("mmap too large");
  if (const std::uint64_t rem = size % kMaxMmapStep; rem > 0) size += kMaxMmapStep - rem;
  return std::min(size, kMaxMapSize);
}

kit::Status writeAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off,
                     const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, std::min<std::size_t>(n, 1u << 30), static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return kit::Ok();
}

// Writes runs of adjacent pages with one call each.
kit::Status writeRun(int fd, std::vector<iovec>& iov, std::uint64_t off, const std::string& path) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t w = ::pwritev(fd, &iov[first], n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path);
    }
    off += static_cast<std::uint64_t>(w);
    auto left = static_cast<std::size_t>(w);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return kit::Ok();
}

kit::Status sync(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errnoError("sync", path);
  }
  return kit::Ok();
}

// Checks a meta record; the error names what is wrong with it.
kit::Status validateMeta(const std::uint8_t* m, const Meta& meta) {
  if (meta.magic != f::kMagic) return kit::Error("invalid database");
  if (meta.version != f::kVersion) return kit::Error("version mismatch");
  if (meta.checksum != 0 && meta.checksum != f::MetaChecksum(m)) {
    return kit::Error("checksum error");
  }
  return kit::Ok();
}

// bbolt takes any page size that its meta records; the least is what a meta page
// needs, and beyond 1 GiB no file of ours or bbolt's can be.
bool plausiblePageSize(std::uint64_t ps) {
  return ps >= f::kPageHeaderSize + f::kMetaSize && ps <= (std::uint64_t{1} << 30);
}

// Takes the lock file: an exclusive lock on its first byte, owned by this open file
// description (so also exclusive between two opens in one process), retried every
// 50 ms. A holder deletes the file when it closes, so a lock won on a file that is
// no longer at the path is dropped and taken again.
kit::Result<int> takeLock(const std::string& lockPath) {
  for (;;) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError("open", lockPath);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EACCES) {
        kit::Error e = errnoError("lock", lockPath);
        ::close(fd);
        return e;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    struct stat held {
    }, atPath{};
    if (::fstat(fd, &held) == 0 && ::stat(lockPath.c_str(), &atPath) == 0 &&
        held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino) {
      return fd;
    }
    ::close(fd);
  }
}

// Writes the four pages of a new database into the empty file `fd`: two metas, an
// empty freelist, an empty leaf. The file is written where it is, so that its mode,
// owner and links stay as they are. Pages 1 to 3 go first and reach the disk before
// page 0: a crash in between leaves a file that opens from page 1's meta.
kit::Status initFile(int fd, const std::string& path, std::size_t ps) {
  std::vector<std::uint8_t> buf(4 * ps, 0);
  for (Txid i = 0; i < 2; ++i) {
    std::uint8_t* p = buf.data() + i * ps;
    f::PutPageHeader(p, i, f::kMetaPage, 0, 0);
    Meta m;
    m.magic = f::kMagic;
    m.version = f::kVersion;
    m.pageSize = static_cast<std::uint32_t>(ps);
    m.root = 3;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    f::WriteMeta(p + f::kPageHeaderSize, m);
  }
  f::PutPageHeader(buf.data() + 2 * ps, 2, f::kFreelistPage, 0, 0);
  f::PutPageHeader(buf.data() + 3 * ps, 3, f::kLeafPage, 0, 0);

  if (auto st = writeAll(fd, buf.data() + ps, 3 * ps, ps, path); !st) return st;
  if (auto st = sync(fd, path); !st) return st;
  if (auto st = writeAll(fd, buf.data(), ps, 0, path); !st) return st;
  return sync(fd, path);
}

kit::Result<std::shared_ptr<const Mapping>> mapFile(int fd, std::uint64_t size,
                                                    const std::string& path) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errnoError("mmap", path);
  ::madvise(p, size, MADV_RANDOM);
  return std::make_shared<const Mapping>(static_cast<const std::uint8_t*>(p), size);
}

// Extends the file to at least `size` bytes; never shrinks it.
kit::Status growFile(DBState& db, std::uint64_t size) {
  if (db.fileSize >= size) return kit::Ok();
  while (::ftruncate(db.fd.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errnoError("truncate", db.path);
  }
  db.fileSize = size;
  return kit::Ok();
}

}  // namespace

namespace detail {

Mapping::~Mapping() {
  ::munmap(const_cast<std::uint8_t*>(data), size);
}

// ---------------------------------------------------------------------------------
// Freelist

bool Freelist::Read(const std::uint8_t* page, std::size_t span, Pgid hwm) {
  if ((f::PageFlags(page) & f::kFreelistPage) == 0) return false;
  std::uint64_t count = f::PageCount(page);
  std::size_t off = f::kPageHeaderSize;
  if (count == f::kFreelistCountOverflow) {
    if (span < off + 8) return false;
    count = f::Load<std::uint64_t>(page + off);
    off += 8;
  }
  if (count > (span - off) / 8) return false;
  std::vector<Pgid> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = f::Load<std::uint64_t>(page + off + 8 * i);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 2 || ids[i] >= hwm || (i > 0 && ids[i] == ids[i - 1])) return false;
  }
  ids_ = std::move(ids);
  pending_.clear();
  return true;
}

std::size_t Freelist::Count() const {
  std::size_t n = ids_.size();
  for (const auto& [txid, ids] : pending_) n += ids.size();
  return n;
}

std::size_t Freelist::Size() const {
  std::size_t n = Count();
  if (n >= f::kFreelistCountOverflow) ++n;
  return f::kPageHeaderSize + 8 * n;
}

void Freelist::Write(std::uint8_t* page) const {
  std::vector<Pgid> all(ids_);
  for (const auto& [txid, ids] : pending_) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  f::Store<std::uint16_t>(page + 8, f::kFreelistPage);
  std::size_t off = f::kPageHeaderSize;
  if (all.size() >= f::kFreelistCountOverflow) {
    f::Store<std::uint16_t>(page + 10, f::kFreelistCountOverflow);
    f::Store<std::uint64_t>(page + off, all.size());
    off += 8;
  } else {
    f::Store<std::uint16_t>(page + 10, static_cast<std::uint16_t>(all.size()));
  }
  if (!all.empty()) std::memcpy(page + off, all.data(), 8 * all.size());
}

Pgid Freelist::Allocate(std::size_t n) {
  if (n == 0 || ids_.empty()) return 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i > 0 && ids_[i] != ids_[i - 1] + 1) start = i;
    if (i - start + 1 == n) {
      const Pgid first = ids_[start];
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(start),
                 ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return first;
    }
  }
  return 0;
}

void Freelist::Free(Txid txid, Pgid first, std::size_t n) {
  auto& list = pending_[txid];
  for (std::size_t i = 0; i < n; ++i) list.push_back(first + i);
}

void Freelist::Release(Txid txid) {
  std::vector<Pgid> released;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (released.empty()) return;
  std::sort(released.begin(), released.end());
  std::vector<Pgid> merged;
  merged.reserve(ids_.size() + released.size());
  std::merge(ids_.begin(), ids_.end(), released.begin(), released.end(),
             std::back_inserter(merged));
  ids_ = std::move(merged);
}

// ---------------------------------------------------------------------------------
// TxState

void TxState::Damage(std::string text) {
  if (!damage) damage = kit::Error("invalid database: " + std::move(text));
}

const std::uint8_t* TxState::Page(Pgid id, std::size_t* span) {
  const std::size_t ps = db->pageSize;
  const Pgid hwm = snap->meta.pgid;
  const Mapping& map = *snap->map;
  if (id < 2 || id >= hwm || (id + 1) * ps > map.size) {
    Damage(fmt::format("page {} out of bounds", id));
    return nullptr;
  }
  const std::uint8_t* p = map.data + id * ps;
  const std::uint64_t overflow = f::PageOverflow(p);
  if (overflow >= hwm - id || (id + overflow + 1) * ps > map.size) {
    Damage(fmt::format("page {}: overflow {} out of bounds", id, overflow));
    return nullptr;
  }
  if (span != nullptr) *span = static_cast<std::size_t>((overflow + 1) * ps);
  return p;
}

bool TxState::CheckElement(std::size_t span, std::size_t elem, std::uint64_t pos,
                           std::uint64_t len) {
  if (elem + pos + len > span) {
    Damage("element data outside its page");
    return false;
  }
  return true;
}

std::string_view TxState::Copy(std::string_view s) {
  constexpr std::size_t kChunk = 64 * 1024, kOwn = 4 * 1024;
  if (s.empty()) return {};
  heldBytes += s.size();
  char* at;
  if (s.size() >= kOwn) {
    bytes.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
    at = bytes.back().get();
  } else {
    if (chunkLeft < s.size()) {
      bytes.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
      chunkNext = bytes.back().get();
      chunkLeft = kChunk;
    }
    at = chunkNext;
    chunkNext += s.size();
    chunkLeft -= s.size();
  }
  std::memcpy(at, s.data(), s.size());
  return {at, s.size()};
}

TxState::~TxState() {
  constexpr std::size_t kTrimAbove = 8 << 20;
  if (heldBytes < kTrimAbove) return;
  // The allocator keeps freed memory for reuse; after a large transaction (one big
  // batch) that would stay with the router for good.
  dirty.clear();
  bytes.clear();
  nodeStore.clear();
  bucketStore.clear();
  ::malloc_trim(0);
}

Node* TxState::NewNode() {
  nodeStore.push_back(std::make_unique<Node>());
  return nodeStore.back().get();
}

BucketState* TxState::NewBucket() {
  bucketStore.push_back(std::make_unique<BucketState>());
  bucketStore.back()->tx = this;
  return bucketStore.back().get();
}

kit::Result<std::uint8_t*> TxState::Allocate(std::size_t n, std::size_t used, Pgid* id) {
  Pgid first = freelist->Allocate(n);
  if (first == 0) {
    first = meta.pgid;
    if ((first + n) * db->pageSize > kMaxMapSize) return kit::Error("mmap too large");
    meta.pgid += n;
  }
  // Only the bytes past `used` are zeroed: the caller writes the rest.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(n * db->pageSize);
  std::memset(buf.get() + used, 0, n * db->pageSize - used);
  heldBytes += n * db->pageSize;
  f::PutPageHeader(buf.get(), first, 0, 0, static_cast<std::uint32_t>(n - 1));
  std::uint8_t* p = buf.get();
  dirty.push_back(Dirty{first, n, std::move(buf)});
  *id = first;
  return p;
}

void TxState::FreePage(Pgid id) {
  std::size_t span = 0;
  if (Page(id, &span) == nullptr) return;  // damage recorded; the commit fails
  freelist->Free(meta.txid, id, span / db->pageSize);
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// DB

DB::DB(std::unique_ptr<DBState> s) : s_(std::move(s)) {}

DB::~DB() {
  Close();
}

std::size_t DB::PageSize() const {
  return s_->pageSize;
}

kit::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  auto s = std::make_unique<DBState>();
  s->path = path;
  s->lockPath = path + ".lock";
  // Create the file, wait for the lock, then open whatever file is at the path now
  // (the one this process created may have been replaced meanwhile).
  {
    platform::Fd created(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (created.get() < 0) return errnoError("open", path);
    auto lockFd = takeLock(s->lockPath);
    if (!lockFd) return std::move(lockFd).error();
    s->lockFd = platform::Fd(*lockFd);
  }
  // A failed open leaves no lock file behind (deleted while still held).
  struct Unlink {
    const std::string& path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path.c_str());
    }
  } unlinkLock{s->lockPath};

  const auto osPageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct stat st {};
  s->fd = platform::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (s->fd.get() < 0) return errnoError("open", path);
  const int fd = s->fd.get();
  if (::fstat(fd, &st) != 0) return errnoError("stat", path);
  if (st.st_size == 0) {
    if (auto r = initFile(fd, path, osPageSize); !r) return std::move(r).error();
    if (::fstat(fd, &st) != 0) return errnoError("stat", path);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The page size comes from page 0's meta when it is valid.
  std::uint8_t head[4096];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return errnoError("read", path);
  if (static_cast<std::size_t>(n) < sizeof head) return kit::Error("invalid database");
  const Meta meta0 = f::ReadMeta(head + f::kPageHeaderSize);
  const bool meta0ok = validateMeta(head + f::kPageHeaderSize, meta0).ok();
  std::size_t ps = osPageSize;
  if (meta0ok) {
    if (!plausiblePageSize(meta0.pageSize)) return kit::Error("invalid database");
    ps = meta0.pageSize;
  }
  s->pageSize = ps;
  if (size < 2 * ps) return kit::Error("file size too small");

  // The valid meta with the higher txid (page 0's on a tie).
  std::uint8_t m1[f::kMetaSize];
  const ssize_t n1 = ::pread(fd, m1, sizeof m1, static_cast<off_t>(ps + f::kPageHeaderSize));
  if (n1 < 0) return errnoError("read", path);
  if (static_cast<std::size_t>(n1) < sizeof m1) return kit::Error("file size too small");
  // As in bbolt, the page size is page 0's alone: a meta 1 that records another is
  // still valid (and the next commit records the real one).
  const Meta meta1 = f::ReadMeta(m1);
  const bool meta1ok = validateMeta(m1, meta1).ok();
  if (!meta0ok && !meta1ok) return validateMeta(head + f::kPageHeaderSize, meta0).error();
  Meta meta = (meta0ok && (!meta1ok || meta0.txid >= meta1.txid)) ? meta0 : meta1;
  meta.pageSize = static_cast<std::uint32_t>(ps);
  if (meta.pgid < 4 || meta.freelist < 2 || meta.freelist >= meta.pgid ||
      meta.pgid > kMaxMapSize / ps) {
    return kit::Error("invalid database");
  }
  // Every page that the meta declares must be in the file before anything is mapped
  // or grown for it. (A root outside, as bbolt finds it, shows when it is read.)
  if (meta.pgid * ps > size) {
    return kit::Error(
        fmt::format("file size too small: {} bytes for the {} pages of {} bytes "
                    "that its meta declares",
                    size, meta.pgid, ps));
  }

  // The mapping may reach past the end of the file; only pages within it are read.
  s->fileSize = size;
  auto mapSize = mmapSize(size);
  if (!mapSize) return std::move(mapSize).error();
  auto map = mapFile(fd, *mapSize, path);
  if (!map) return std::move(map).error();
  auto snap = std::make_shared<const Snapshot>(Snapshot{*map, meta});

  // The freelist, read through a transaction for its bounds checks.
  {
    TxState tx;
    tx.db = s.get();
    tx.snap = snap;
    std::size_t span = 0;
    const std::uint8_t* page = tx.Page(meta.freelist, &span);
    if (page == nullptr || !s->freelist.Read(page, span, meta.pgid)) {
      return kit::Error("invalid database");
    }
  }
  // A file that opens is extended to its mapping size, as every commit leaves it.
  if (auto r = growFile(*s, *mapSize); !r) return std::move(r).error();
  s->current = snap;
  s->published.push_back(snap);
  unlinkLock.keep = true;
  return std::unique_ptr<DB>(new DB(std::move(s)));
}

void DB::Close() {
  if (!s_) return;
  std::lock_guard writer(s_->writerMu);
  {
    std::lock_guard lock(s_->snapMu);
    if (s_->closed) return;
    s_->closed = true;
    s_->current.reset();
    s_->published.clear();
  }
  s_->fd.Reset();
  // Delete the lock file while still holding it: a waiter that then wins the lock on
  // the deleted file notices and starts over.
  ::unlink(s_->lockPath.c_str());
  s_->lockFd.Reset();
}

kit::Result<Tx> DB::Begin(bool writable) {
  auto t = std::make_unique<TxState>();
  t->db = s_.get();
  t->writable = writable;
  if (writable) {
    t->writer = std::unique_lock(s_->writerMu);
    if (s_->failed) return *s_->failed;
    Txid oldest;
    {
      std::lock_guard lock(s_->snapMu);
      if (s_->closed) return kit::Error("database not open");
      t->snap = s_->current;
      oldest = t->snap->meta.txid;
      auto& pub = s_->published;
      std::erase_if(pub, [&](const std::weak_ptr<const Snapshot>& w) {
        auto sp = w.lock();
        if (!sp) return true;
        oldest = std::min(oldest, sp->meta.txid);
        return false;
      });
    }
    // Pages freed by commit T were reachable only from metas before T.
    s_->freelist.Release(oldest);
  } else {
    std::lock_guard lock(s_->snapMu);
    if (s_->closed) return kit::Error("database not open");
    t->snap = s_->current;
  }
  t->meta = t->snap->meta;
  if (writable) ++t->meta.txid;
  t->root.tx = t.get();
  t->root.root = t->meta.root;
  return Tx(std::move(t));
}

// ---------------------------------------------------------------------------------
// Tx

Tx::Tx(std::unique_ptr<TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Rollback();
    s_ = std::move(other.s_);
  }
  return *this;
}
Tx::~Tx() {
  Rollback();
}

bool Tx::Writable() const {
  return s_ && s_->writable;
}

kit::Status Tx::Err() const {
  if (s_ && s_->damage) return *s_->damage;
  return kit::Ok();
}

void Tx::Rollback() {
  s_.reset();
}

kit::Status Tx::Commit() {
  if (!s_) return kit::Error("tx closed");
  std::unique_ptr<TxState> t = std::move(s_);  // the tx ends whatever happens
  if (t->damage) return *t->damage;
  if (!t->writable) return kit::Ok();
  DBState& db = *t->db;
  const std::size_t ps = db.pageSize;

  Freelist freelist = db.freelist;  // adopted only when the commit succeeds
  t->freelist = &freelist;
  t->root.Rebalance();
  if (auto st = t->root.Spill(); !st) return st;
  if (t->damage) return *t->damage;
  t->meta.root = t->root.root;

  // The new freelist, which also lists the old freelist page as freed by this tx.
  t->FreePage(t->meta.freelist);
  if (t->damage) return *t->damage;
  // Allocating can only shrink the list, so the size before it is enough.
  const std::size_t flSize = freelist.Size();
  Pgid flId = 0;
  auto flPage = t->Allocate((flSize + ps - 1) / ps, flSize, &flId);
  if (!flPage) return std::move(flPage).error();
  std::memset(*flPage + f::kPageHeaderSize, 0, flSize - f::kPageHeaderSize);
  freelist.Write(*flPage);
  t->meta.freelist = flId;

  // Extend the file and the mapping before anything refers to the new pages.
  auto mapSize = mmapSize(t->meta.pgid * ps);
  if (!mapSize) return std::move(mapSize).error();
  if (auto st = growFile(db, *mapSize); !st) return st;
  std::shared_ptr<const Mapping> map = t->snap->map;
  if (map->size < *mapSize) {
    auto m = mapFile(db.fd.get(), *mapSize, db.path);
    if (!m) return std::move(m).error();
    map = std::move(*m);
  }

  // Pages, in id order, adjacent ones in one write.
  std::sort(t->dirty.begin(), t->dirty.end(),
            [](const TxState::Dirty& a, const TxState::Dirty& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < t->dirty.size();) {
    std::vector<iovec> iov;
    const Pgid start = t->dirty[i].id;
    Pgid end = start;
    for (; i < t->dirty.size() && t->dirty[i].id == end; ++i) {
      iov.push_back({t->dirty[i].buf.get(), t->dirty[i].pages * ps});
      end += t->dirty[i].pages;
    }
    if (auto st = writeRun(db.fd.get(), iov, start * ps, db.path); !st) return st;
  }
  if (auto st = sync(db.fd.get(), db.path); !st) return st;

  // The meta. Once its write has begun the old state cannot be assumed: a failure
  // here stops all further writing through this handle.
  std::vector<std::uint8_t> metaPage(ps, 0);
  const Pgid metaId = t->meta.txid % 2;
  f::PutPageHeader(metaPage.data(), metaId, f::kMetaPage, 0, 0);
  f::WriteMeta(metaPage.data() + f::kPageHeaderSize, t->meta);
  kit::Status st = writeAll(db.fd.get(), metaPage.data(), ps, metaId * ps, db.path);
  if (st) st = sync(db.fd.get(), db.path);
  if (!st) {
    db.failed = st.error();
    return st;
  }

  db.freelist = std::move(freelist);
  auto snap = std::make_shared<const Snapshot>(Snapshot{std::move(map), t->meta});
  std::lock_guard lock(db.snapMu);
  db.current = snap;
  db.published.push_back(snap);
  return kit::Ok();
}

}  // namespace config::engine
