// Internals of the engine shared by engine.cpp (file, transactions, commit,
// freelist) and engine_tree.cpp (nodes, buckets, cursors). Not part of the contract.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "router/config/engine.h"
#include "router/config/engine_format.h"
#include "sync/error.h"

namespace config::engine::detail {

using format::Meta;
using format::Pgid;
using format::Txid;

// A read-only shared mapping of the file; unmapped when the last snapshot using it
// goes away, so a reader never sees its pages vanish when the writer remaps.
struct Mapping {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Mapping(const std::uint8_t* d, std::size_t s) : data(d), size(s) {}
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

// What a transaction starts from: a committed meta and a mapping that covers it.
struct Snapshot {
  std::shared_ptr<const Mapping> map;
  Meta meta;
};

// Free page ids, and the ids freed by each transaction that a reader may still see.
class Freelist {
 public:
  // Reads a freelist page; false when it is malformed for a file of `hwm` pages.
  bool Read(const std::uint8_t* page, std::size_t span, Pgid hwm);
  // Size in bytes of the page image that Write makes.
  std::size_t Size() const;
  // Writes free and pending ids, ascending, after the header of `page`.
  void Write(std::uint8_t* page) const;

  // The first id of `n` contiguous free pages, or 0 when there is no such run.
  Pgid Allocate(std::size_t n);
  void Free(Txid txid, Pgid first, std::size_t n);
  // Makes the pages freed by transactions up to `txid` free for reuse.
  void Release(Txid txid);
  std::size_t Count() const;

 private:
  std::vector<Pgid> ids_;                      // ascending
  std::map<Txid, std::vector<Pgid>> pending_;  // freed, maybe still seen by a reader
};

struct DBState {
  std::string path;
  std::string lockPath;
  platform::Fd fd;
  platform::Fd lockFd;
  std::size_t pageSize = 0;
  std::uint64_t fileSize = 0;

  std::mutex writerMu;               // held by the one read-write transaction
  Freelist freelist;                 // guarded by writerMu
  std::optional<kit::Error> failed;  // a commit whose meta may or may not be on disk

  std::mutex snapMu;  // guards current, published and closed
  std::shared_ptr<const Snapshot> current;
  std::vector<std::weak_ptr<const Snapshot>> published;  // for the oldest live reader
  bool closed = false;

  std::shared_ptr<const Snapshot> Current() {
    std::lock_guard lock(snapMu);
    return current;
  }
};

struct Inode {
  std::uint32_t flags = 0;
  Pgid pgid = 0;  // branch: the child page
  std::string_view key;
  std::string_view value;
};

// A page materialised for change: the node tree of a bucket in a read-write tx.
struct Node {
  BucketState* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool dead = false;  // merged away by Rebalance
  bool spilled = false;
  std::string_view key;  // the key under which the parent refers to this node
  Pgid pgid = 0;         // 0 for a new node or an inline bucket's page
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  std::size_t Size() const;
  bool SizeLessThan(std::size_t v) const;
  void Read(const std::uint8_t* page, std::size_t span, Pgid id);
  void Write(std::uint8_t* page) const;
  Node* Root();
  Node* ChildAt(std::size_t index);
  std::size_t ChildIndex(const Node* child) const;
  Node* NextSibling();
  Node* PrevSibling();
  void Put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid,
           std::uint32_t flags);
  void Del(std::string_view key);
  void RemoveChild(const Node* child);
  void Free();
  void Rebalance();
  kit::Status Spill();

 private:
  std::vector<Node*> split(std::size_t pageSize);
  std::size_t splitIndex(std::size_t first, const std::vector<std::size_t>& sizes,
                         std::size_t threshold) const;
};

struct BucketState {
  TxState* tx = nullptr;
  Pgid root = 0;
  std::uint64_t sequence = 0;
  const std::uint8_t* inlinePage = nullptr;  // root == 0: the page image in the value
  std::size_t inlineSize = 0;
  Node* rootNode = nullptr;
  std::unordered_map<Pgid, Node*> nodes;
  std::map<std::string, BucketState*, std::less<>> buckets;  // opened children

  // The node for `pgid` when materialised, else its validated page and span;
  // false (and the tx marked damaged) when unreadable.
  bool PageNode(Pgid pgid, const std::uint8_t*& page, Node*& node, std::size_t& span);
  Node* NodeFor(Pgid pgid, Node* parent);
  // The nested bucket `name`, opened once per tx; nullptr when there is none.
  BucketState* Child(std::string_view name);
  BucketState* Open(std::string_view value);
  bool Inlineable() const;
  std::size_t InlineValueSize() const;
  void WriteInline(std::uint8_t* out) const;
  void FreeAll();
  void Rebalance();
  kit::Status Spill();
};

struct TxState {
  DBState* db = nullptr;
  bool writable = false;
  bool done = false;
  std::shared_ptr<const Snapshot> snap;
  Meta meta;  // a read-write tx's copy, with the next txid
  std::unique_lock<std::mutex> writer;
  BucketState root;
  std::optional<kit::Error> damage;

  // Owned storage for a read-write tx. Keys and values are copied into chunks
  // (`chunkLeft` bytes left at `chunkNext`), large ones each into their own.
  std::vector<std::unique_ptr<Node>> nodeStore;
  std::vector<std::unique_ptr<BucketState>> bucketStore;
  std::vector<std::unique_ptr<char[]>> bytes;
  char* chunkNext = nullptr;
  std::size_t chunkLeft = 0;
  std::size_t heldBytes = 0;  // copies and page buffers, to decide on giving memory back

  TxState() = default;
  TxState(const TxState&) = delete;
  TxState& operator=(const TxState&) = delete;
  // A read-write tx that held much memory hands it back to the system.
  ~TxState();
  // Commit-time state.
  Freelist* freelist = nullptr;
  struct Dirty {
    Pgid id;
    std::size_t pages;
    std::unique_ptr<std::uint8_t[]> buf;
  };
  std::vector<Dirty> dirty;

  // Bounds-checked page access: the page's start and its byte span (with overflow),
  // or nullptr after marking the tx damaged.
  const std::uint8_t* Page(Pgid id, std::size_t* span = nullptr);
  // Whether `len` bytes at `pos` from the element at offset `elem` lie within `span`.
  bool CheckElement(std::size_t span, std::size_t elem, std::uint64_t pos, std::uint64_t len);
  void Damage(std::string text);

  std::string_view Copy(std::string_view s);
  Node* NewNode();
  BucketState* NewBucket();
  // Allocates `n` contiguous pages and a buffer for them, with the page header set
  // and the bytes from `used` on zeroed.
  kit::Result<std::uint8_t*> Allocate(std::size_t n, std::size_t used, Pgid* id);
  void FreePage(Pgid id);
};

}  // namespace config::engine::detail
