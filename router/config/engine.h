// An embedded, transactional key-value store in one file, in the page format of
// "config.db" (see engine_format.h): named buckets of byte-sorted keys, cursors,
// any number of read transactions beside one read-write transaction at a time.
//
// Readers work on a snapshot (the last committed meta and a memory mapping of the
// file) and never wait for the writer. A commit is copy-on-write: changed pages and
// a new freelist go to free or new pages, never over a page that the last
// committed meta or a live reader still reaches; then the file is flushed, the new
// meta goes to page (txid mod 2) and the file is flushed again.
//
// The engine is deliberately narrow: top-level buckets with plain keys. Values that
// are nested buckets (in files written elsewhere) are reported as such by cursors,
// never changed, and kept as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/error.h"

namespace config::engine {

namespace detail {
struct DBState;
struct TxState;
struct BucketState;
struct Node;
}  // namespace detail

class Tx;
class Bucket;

// Thread-safe: transactions may begin on any thread. A read-write Begin waits while
// another read-write transaction is open. Every transaction must end (commit,
// rollback or destruction) before Close.
class DB {
 public:
  // Opens the file at `path`, creating it with mode 0600 when missing, and takes the
  // lock file `path` + ".lock", trying again every 50 ms while another process holds
  // it. Errors: the system call's, or "invalid database", "version mismatch",
  // "checksum error", "file size too small".
  static kit::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Releases the file and the lock, and deletes the lock file. Idempotent.
  void Close();

  // Fails with "database not open" after Close, and a read-write Begin fails with the
  // error of an earlier commit whose meta write could not be confirmed on disk.
  kit::Result<Tx> Begin(bool writable);

  std::size_t PageSize() const;

 private:
  explicit DB(std::unique_ptr<detail::DBState> s);
  std::unique_ptr<detail::DBState> s_;
};

// A transaction; move-only, used by one thread at a time. Destruction without
// Commit rolls back. Keys and values returned by its buckets and cursors stay
// valid until the transaction ends.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  bool Writable() const;

  // The top-level bucket `name`; an empty handle when there is none.
  Bucket GetBucket(std::string_view name);
  // Read-write only. Errors: "bucket name required", "incompatible value" (a plain
  // key of that name exists).
  kit::Result<Bucket> CreateBucketIfNotExists(std::string_view name);

  // Writes the changes (read-write), or just ends (read-only). The transaction is
  // over afterwards, also on failure, which leaves the file as it was.
  kit::Status Commit();
  void Rollback();

  // The first damage found in the file while reading in this transaction (a page
  // out of bounds or of the wrong type, an element outside its page). Reads that met
  // it returned nothing; Commit refuses to write.
  kit::Status Err() const;

 private:
  friend class DB;
  explicit Tx(std::unique_ptr<detail::TxState> s);
  std::unique_ptr<detail::TxState> s_;
};

class Cursor;

// A handle to a bucket of an open transaction; valid until that transaction ends.
class Bucket {
 public:
  Bucket() = default;
  explicit operator bool() const { return b_ != nullptr; }

  // The value of `key`; nothing when absent or when the key names a nested bucket.
  std::optional<std::string_view> Get(std::string_view key) const;

  // Read-write only; copies key and value. Errors: "key required", "key too large"
  // (over 32768 bytes), "value too large" (over 2,147,483,646 bytes),
  // "incompatible value" (the key names a nested bucket).
  kit::Status Put(std::string_view key, std::string_view value);
  // Read-write only; an absent key is no error. Error: "incompatible value".
  kit::Status Delete(std::string_view key);

  Cursor NewCursor() const;

 private:
  friend class Tx;
  explicit Bucket(detail::BucketState* b) : b_(b) {}
  detail::BucketState* b_ = nullptr;
};

// Walks a bucket's keys in byte order. Valid while its transaction is open and its
// bucket is not changed (a change invalidates the position: seek again).
class Cursor {
 public:
  struct Item {
    std::string_view key;
    std::string_view value;  // for a nested bucket: its header and inline page, unread
    bool isBucket = false;
  };

  std::optional<Item> First();
  // The first key equal to or greater than `key`.
  std::optional<Item> Seek(std::string_view key);
  std::optional<Item> Next();

 private:
  friend class Bucket;
  friend class Tx;
  friend struct detail::BucketState;
  explicit Cursor(detail::BucketState* b) : b_(b) {}

  static constexpr std::size_t kMaxDepth = 64;
  struct Ref {
    const std::uint8_t* page = nullptr;  // set when the level is read from a page
    detail::Node* node = nullptr;        // set when the level is materialised
    std::size_t span = 0;                // bytes of `page`, overflow included
    std::uint32_t count = 0;
    std::uint32_t index = 0;
    bool leaf = false;
  };

  bool push(std::uint64_t pgid);
  std::uint64_t childPgid(const Ref& r) const;
  void search(std::string_view key, std::uint64_t pgid);
  std::optional<Item> locate(std::string_view key);  // seek without stepping past a leaf end
  void first();
  std::optional<Item> next();
  std::optional<Item> current() const;
  detail::Node* node();

  detail::BucketState* b_;
  std::array<Ref, kMaxDepth> stack_{};
  std::size_t depth_ = 0;
};

}  // namespace config::engine
