// The B+tree side of the engine: cursors over pages and materialised nodes, the
// nodes that a read-write transaction changes, and buckets.
//
// A read walks the mapped pages directly. A write materialises the path from the
// bucket's root to the leaf it changes as nodes; at commit the changed nodes are
// rebalanced (too small ones merged into a sibling), then spilled: split to fit the
// page size and written to newly allocated pages, children before parents, so that
// every parent records the new page ids and smallest keys of its children.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "router/config/engine_internal.h"

namespace config::engine {

namespace f = format;
using detail::BucketState;
using detail::Inode;
using detail::Node;
using detail::Pgid;

namespace {

// With enough elements, splitIndex never cuts within the first two or the last two elements of a
// part.
constexpr std::size_t kMinKeysPerPage = 2;
// A split never leaves a page image above this size unless it holds a single
// element, so that element offsets stay well within their 32 bits.
constexpr std::size_t kMaxPageBytes = std::size_t{1} << 31;

// The bytes one inode takes in a page image: its element header, key and value, as Write lays them
// out.
std::size_t elementSize(const Inode& in) {
  return f::kElementSize + in.key.size() + in.value.size();
}

// Inodes are kept sorted by key. Returns the first index whose key is at least `key`, or the size
// when every key is smaller.
std::size_t lowerBound(const std::vector<Inode>& v, std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [](const Inode& a, std::string_view k) { return a.key < k; }) -
         v.begin();
}

// Element `i` of a validated leaf or branch page (its element array lies inside
// `span`). False, with the tx marked damaged, when its key or value lies outside.
struct Element {
  // pgid is set only for branch elements; flags and value only for leaf elements.
  std::string_view key;
  std::string_view value;
  std::uint32_t flags = 0;
  Pgid pgid = 0;
};

bool readElement(detail::TxState* tx, const std::uint8_t* page, std::size_t span, bool leaf,
                 std::size_t i, Element& out) {
  // The element array starts right after the page header. The key and value sit at `pos` bytes
  // from the element's own start.
  const std::size_t off = f::kPageHeaderSize + i * f::kElementSize;
  const std::uint8_t* e = page + off;
  // 64-bit fields, so ksize + vsize cannot wrap before the bounds check.
  std::uint64_t pos, ksize, vsize = 0;
  if (leaf) {
    out.flags = f::Load<std::uint32_t>(e);
    pos = f::Load<std::uint32_t>(e + 4);
    ksize = f::Load<std::uint32_t>(e + 8);
    vsize = f::Load<std::uint32_t>(e + 12);
  } else {
    pos = f::Load<std::uint32_t>(e);
    ksize = f::Load<std::uint32_t>(e + 4);
    out.pgid = f::Load<std::uint64_t>(e + 8);
  }
  // Views are formed only after CheckElement has accepted the position and length within `span`.
  if (!tx->CheckElement(span, off, pos, ksize + vsize)) return false;
  const char* k = reinterpret_cast<const char*>(e + pos);
  out.key = std::string_view(k, ksize);
  out.value = std::string_view(k + ksize, vsize);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Node

namespace detail {

// Size of the page image this node would write: the header plus every element.
std::size_t Node::Size() const {
  std::size_t s = f::kPageHeaderSize;
  for (const Inode& in : inodes) s += elementSize(in);
  return s;
}

// Same sum as Size, but stops as soon as the total reaches `v`.
bool Node::SizeLessThan(std::size_t v) const {
  std::size_t s = f::kPageHeaderSize;
  for (const Inode& in : inodes) {
    s += elementSize(in);
    if (s >= v) return false;
  }
  return true;
}

void Node::Read(const std::uint8_t* page, std::size_t span, Pgid id) {
  pgid = id;
  isLeaf = (f::PageFlags(page) & f::kLeafPage) != 0;
  const std::size_t count = f::PageCount(page);
  inodes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    Element e;
    // A bad element leaves the node empty. The transaction is already marked damaged, which
    // callers check.
    if (!readElement(bucket->tx, page, span, isLeaf, i, e)) {
      inodes.clear();
      return;
    }
    inodes[i] = Inode{e.flags, e.pgid, e.key, e.value};
  }
  // The node's key is its first key, which its parent uses to find its entry.
  if (!inodes.empty()) key = inodes.front().key;
}

// Only the flags and the count are written into the header, at offsets 8 and 10. Keys and values
// are packed after the element array in element order.
void Node::Write(std::uint8_t* page) const {
  f::Store<std::uint16_t>(page + 8, isLeaf ? f::kLeafPage : f::kBranchPage);
  f::Store<std::uint16_t>(page + 10, static_cast<std::uint16_t>(inodes.size()));
  std::size_t off = f::kPageHeaderSize + inodes.size() * f::kElementSize;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    std::uint8_t* e = page + f::kPageHeaderSize + i * f::kElementSize;
    // `pos` is relative to the element. With header H and element size E, element 0 gets 2E and
    // element 1 gets E plus the size of element 0.
    const auto pos = static_cast<std::uint32_t>(off - (f::kPageHeaderSize + i * f::kElementSize));
    if (isLeaf) {
      f::Store<std::uint32_t>(e, in.flags);
      f::Store<std::uint32_t>(e + 4, pos);
      f::Store<std::uint32_t>(e + 8, static_cast<std::uint32_t>(in.key.size()));
      f::Store<std::uint32_t>(e + 12, static_cast<std::uint32_t>(in.value.size()));
    } else {
      f::Store<std::uint32_t>(e, pos);
      f::Store<std::uint32_t>(e + 4, static_cast<std::uint32_t>(in.key.size()));
      f::Store<std::uint64_t>(e + 8, in.pgid);
    }
    if (!in.key.empty()) std::memcpy(page + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (!in.value.empty()) std::memcpy(page + off, in.value.data(), in.value.size());
    off += in.value.size();
  }
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

// NodeFor returns the cached node when one exists for that page.
Node* Node::ChildAt(std::size_t index) {
  Node* child = bucket->NodeFor(inodes[index].pgid, this);
  // Removal from the parent goes by this key, so it must be the parent's own.
  child->key = inodes[index].key;
  return child;
}

// Correct only while child->key equals an entry of this node, which ChildAt and Spill keep true.
std::size_t Node::ChildIndex(const Node* child) const {
  return lowerBound(inodes, child->key);
}

Node* Node::NextSibling() {
  if (parent == nullptr) return nullptr;
  const std::size_t i = parent->ChildIndex(this);
  if (i + 1 >= parent->inodes.size()) return nullptr;
  return parent->ChildAt(i + 1);
}

Node* Node::PrevSibling() {
  if (parent == nullptr) return nullptr;
  const std::size_t i = parent->ChildIndex(this);
  if (i == 0) return nullptr;
  return parent->ChildAt(i - 1);
}

// Looks up by `oldKey`, so a child's entry can be renamed to `newKey` in place; when `oldKey` is
// absent, a new inode is inserted at its position.
void Node::Put(std::string_view oldKey, std::string_view newKey, std::string_view value,
               Pgid childPgid, std::uint32_t flags) {
  const std::size_t i = lowerBound(inodes, oldKey);
  if (i == inodes.size() || inodes[i].key != oldKey) inodes.insert(inodes.begin() + i, Inode{});
  Inode& in = inodes[i];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = childPgid;
}

// A missing key does nothing. Only a real removal marks the node for rebalancing.
void Node::Del(std::string_view k) {
  const std::size_t i = lowerBound(inodes, k);
  if (i == inodes.size() || inodes[i].key != k) return;
  inodes.erase(inodes.begin() + i);
  unbalanced = true;
}

void Node::RemoveChild(const Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

// pgid 0 means the node has no page on disk yet, so there is nothing to return to the freelist.
void Node::Free() {
  if (pgid != 0) {
    bucket->tx->FreePage(pgid);
    pgid = 0;
  }
}

void Node::Rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  // With 4096-byte pages the threshold is 1024. A node above it, with more than its minimum key
  // count, is left alone.
  const std::size_t threshold = bucket->tx->db->pageSize / 4;
  const std::size_t minKeys = isLeaf ? 1 : 2;
  if (Size() > threshold && inodes.size() > minKeys) return;

  if (parent == nullptr) {
    // A root branch with one child gives way to that child.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = bucket->NodeFor(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      children = child->children;
      if (!isLeaf) {
        for (const Inode& in : inodes) {
          if (auto it = bucket->nodes.find(in.pgid); it != bucket->nodes.end()) {
            it->second->parent = this;
          }
        }
      }
      child->parent = nullptr;
      bucket->nodes.erase(child->pgid);
      child->Free();
      child->dead = true;
    }
    return;
  }

  // An empty non-root node is dropped from its parent, which may now be too small in turn.
  if (inodes.empty()) {
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes.erase(pgid);
    Free();
    dead = true;
    parent->Rebalance();
    return;
  }

  // Merge with the right sibling when first, otherwise into the left one.
  const bool useNext = parent->ChildIndex(this) == 0;
  Node* target = useNext ? NextSibling() : PrevSibling();
  if (target == nullptr) return;  // a parent of one child: nothing to merge with
  Node* from = useNext ? target : this;
  Node* into = useNext ? this : target;
  // Loaded children of a merged branch move under `into`, so a later spill updates the right
  // parent.
  if (!from->isLeaf) {
    for (const Inode& in : from->inodes) {
      if (auto it = bucket->nodes.find(in.pgid); it != bucket->nodes.end()) {
        Node* child = it->second;
        if (child->parent != nullptr) child->parent->RemoveChild(child);
        child->parent = into;
        into->children.push_back(child);
      }
    }
  }
  into->inodes.insert(into->inodes.end(), from->inodes.begin(), from->inodes.end());
  // Removed from the parent by its key, which ChildAt kept equal to the parent's entry.
  parent->Del(from->key);
  parent->RemoveChild(from);
  bucket->nodes.erase(from->pgid);
  from->Free();
  from->dead = true;
  parent->Rebalance();
}

// Where the part of this node from `first` on splits: the index of the first element
// of the next part, or the end when it stays whole. `sizes` are the running sums of
// the element sizes (sizes[i] is the size of the elements before i).
std::size_t Node::splitIndex(std::size_t first, const std::vector<std::size_t>& sizes,
                             std::size_t threshold) const {
  const std::size_t n = inodes.size() - first;
  const bool byFill = n > 2 * kMinKeysPerPage;
  for (std::size_t i = 0; i < n; ++i) {
    // Size of the part from `first` up to element i, page header included; `es` is element i's own
    // size.
    const std::size_t sz = f::kPageHeaderSize + sizes[first + i] - sizes[first];
    const std::size_t es = sizes[first + i + 1] - sizes[first + i];
    if (i > 0 && sz + es > kMaxPageBytes) return first + i;
    if (byFill && i >= kMinKeysPerPage && i <= n - kMinKeysPerPage && sz + es > threshold) {
      return first + i;
    }
  }
  return inodes.size();
}

// Splits this node into parts that each fit a page (or hold a single element), in
// one pass: each element is copied once, into the part that keeps it, so a node of
// many elements (one large batch) splits in time and memory in proportion to it.
std::vector<Node*> Node::split(std::size_t pageSize) {
  std::vector<std::size_t> sizes(inodes.size() + 1, 0);
  for (std::size_t i = 0; i < inodes.size(); ++i) sizes[i + 1] = sizes[i] + elementSize(inodes[i]);
  // The first element of each part.
  std::vector<std::size_t> starts{0};
  for (std::size_t first = 0;;) {
    // The remaining part fits in a page and stays whole.
    if (f::kPageHeaderSize + sizes.back() - sizes[first] < pageSize) break;  // fits
    const std::size_t k = splitIndex(first, sizes, pageSize / 2);
    // When no cut is allowed, the remainder stays whole even if it is larger than a page, and
    // Spill then gives it several pages.
    if (k == first || k >= inodes.size()) break;
    starts.push_back(k);
    first = k;
  }
  if (starts.size() == 1) return {this};

  TxState* tx = bucket->tx;
  // A root that splits gets a new parent with pgid 0 and no inodes. Spill fills in its entries and
  // writes it last.
  if (parent == nullptr) {
    parent = tx->NewNode();
    parent->bucket = bucket;
    parent->children.push_back(this);
  }
  std::vector<Node*> out{this};
  for (std::size_t p = 1; p < starts.size(); ++p) {
    const std::size_t end = p + 1 < starts.size() ? starts[p + 1] : inodes.size();
    Node* next = tx->NewNode();
    next->bucket = bucket;
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + static_cast<std::ptrdiff_t>(starts[p]),
                        inodes.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(next);
  }
  // This node keeps the first part; the later parts now live in the new siblings.
  inodes.resize(starts[1]);
  inodes.shrink_to_fit();
  return out;
}

kit::Status Node::Spill() {
  // Siblings created by a split are marked spilled when written, so reaching them again does
  // nothing.
  if (spilled) return kit::Ok();
  TxState* tx = bucket->tx;
  const std::size_t pageSize = tx->db->pageSize;

  // Children first, in key order; splits may append siblings that are already written.
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    auto k = [](const Node* n) { return n->inodes.empty() ? n->key : n->inodes.front().key; };
    return k(a) < k(b);
  });
  // `n` is fixed beforehand, so siblings that a child's split appends to this list are not
  // visited; they are already written.
  for (std::size_t i = 0, n = children.size(); i < n; ++i) {
    if (auto st = children[i]->Spill(); !st) return st;
  }
  children.clear();

  for (Node* n : split(pageSize)) {
    // Copy-on-write: the old page is freed and never overwritten in place.
    if (n->pgid > 0) {
      tx->FreePage(n->pgid);
      n->pgid = 0;
    }
    Pgid id = 0;
    const std::size_t size = n->Size();
    // Enough whole pages for the image; for example, 9000 bytes with 4096-byte pages takes 3
    // pages.
    auto buf = tx->Allocate((size + pageSize - 1) / pageSize, size, &id);
    if (!buf) return std::move(buf).error();
    n->pgid = id;
    n->Write(*buf);
    n->spilled = true;
    if (n->parent != nullptr && !n->inodes.empty()) {
      // A new sibling has an empty key, so its parent entry is created under its first key. Any
      // other node renames its old entry to its current first key.
      const std::string_view oldKey = n->key.empty() ? n->inodes.front().key : n->key;
      n->parent->Put(oldKey, n->inodes.front().key, {}, n->pgid, 0);
      n->key = n->inodes.front().key;
    }
  }
  // A root that split has a new parent, which needs writing too.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->Spill();
  }
  return kit::Ok();
}

// ---------------------------------------------------------------------------------
// BucketState

namespace {

// The validated page `pgid` of bucket `b`: a leaf or branch whose element array
// fits its span.
const std::uint8_t* treePage(BucketState* b, Pgid pgid, std::size_t* span) {
  TxState* tx = b->tx;
  const std::uint8_t* page;
  if (b->root == 0) {
    if (pgid != 0 || b->inlinePage == nullptr) {
      tx->Damage(fmt::format("inline bucket refers to page {}", pgid));
      return nullptr;
    }
    page = b->inlinePage;
    *span = b->inlineSize;
  } else {
    page = tx->Page(pgid, span);
    if (page == nullptr) return nullptr;
  }
  const std::uint16_t flags = f::PageFlags(page);
  const bool leaf = (flags & f::kLeafPage) != 0;
  if (!leaf && ((flags & f::kBranchPage) == 0 || b->root == 0)) {
    tx->Damage(fmt::format("page {}: invalid type {:#x}", pgid, flags));
    return nullptr;
  }
  // The whole element array must lie within the span, or readElement could read past it.
  if (f::kPageHeaderSize + std::size_t{f::PageCount(page)} * f::kElementSize > *span) {
    tx->Damage(fmt::format("page {}: {} elements overrun the page", pgid, f::PageCount(page)));
    return nullptr;
  }
  return page;
}

}  // namespace

bool BucketState::PageNode(Pgid pgid, const std::uint8_t*& page, Node*& node, std::size_t& span) {
  page = nullptr;
  node = nullptr;
  // An inline bucket's materialised root is the only node it can have.
  if (root == 0 && rootNode != nullptr) {
    node = rootNode;
    return true;
  }
  // A node changed in this transaction takes precedence over the mapped page, so a writer reads
  // its own changes.
  if (!nodes.empty()) {
    if (auto it = nodes.find(pgid); it != nodes.end()) {
      node = it->second;
      return true;
    }
  }
  page = treePage(this, pgid, &span);
  return page != nullptr;
}

// Makes one node per page id. A node without a parent becomes the bucket's rootNode; any other is
// added to its parent's children.
Node* BucketState::NodeFor(Pgid pgid, Node* parent) {
  if (auto it = nodes.find(pgid); it != nodes.end()) return it->second;
  Node* n = tx->NewNode();
  n->bucket = this;
  n->parent = parent;
  if (parent == nullptr) {
    rootNode = n;
  } else {
    parent->children.push_back(n);
  }
  std::size_t span = 0;
  if (const std::uint8_t* page = treePage(this, pgid, &span)) {
    n->Read(page, span, pgid);
  } else {
    // The empty placeholder keeps callers working; the damaged transaction refuses to commit.
    n->isLeaf = true;  // the tx is damaged and will not commit
    n->pgid = pgid;
  }
  nodes[pgid] = n;
  return n;
}

// A bucket value starts with its root page id at byte 0 and its sequence at byte 8. When the root
// is 0, an inline leaf page image follows the header.
BucketState* BucketState::Open(std::string_view value) {
  if (value.size() < f::kBucketHeaderSize) {
    tx->Damage("bucket value shorter than its header");
    return nullptr;
  }
  const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
  BucketState* b = tx->NewBucket();
  b->root = f::Load<std::uint64_t>(v);
  b->sequence = f::Load<std::uint64_t>(v + 8);
  if (b->root == 0) {
    b->inlinePage = v + f::kBucketHeaderSize;
    b->inlineSize = value.size() - f::kBucketHeaderSize;
    if (b->inlineSize < f::kPageHeaderSize) {
      tx->Damage("inline bucket shorter than a page header");
      return nullptr;
    }
  }
  return b;
}

// Opened buckets are cached by name. A key that is missing, or that holds a plain value, gives
// nullptr.
BucketState* BucketState::Child(std::string_view name) {
  if (auto it = buckets.find(name); it != buckets.end()) return it->second;
  Cursor c(this);
  auto item = c.locate(name);
  if (!item || item->key != name || !item->isBucket) return nullptr;
  BucketState* child = Open(item->value);
  if (child != nullptr) buckets.emplace(std::string(name), child);
  return child;
}

// Inline only when the root is a loaded leaf with no nested bucket and its image is at most a
// quarter page.
bool BucketState::Inlineable() const {
  if (rootNode == nullptr || !rootNode->isLeaf) return false;
  std::size_t size = f::kPageHeaderSize;
  for (const Inode& in : rootNode->inodes) {
    size += elementSize(in);
    if ((in.flags & f::kBucketLeafFlag) != 0 || size > tx->db->pageSize / 4) return false;
  }
  return true;
}

std::size_t BucketState::InlineValueSize() const {
  return f::kBucketHeaderSize + rootNode->Size();
}

void BucketState::WriteInline(std::uint8_t* out) const {
  // Zeroes the whole value first, so bytes that Write leaves alone in the header are zero.
  std::memset(out, 0, InlineValueSize());
  f::Store<std::uint64_t>(out, 0);
  f::Store<std::uint64_t>(out + 8, sequence);
  rootNode->Write(out + f::kBucketHeaderSize);
}

void BucketState::FreeAll() {
  // Only called when Inlineable: the whole tree is the root leaf.
  if (root == 0) return;
  if (rootNode != nullptr) {
    rootNode->Free();
  } else {
    tx->FreePage(root);
  }
  root = 0;
}

// Rebalance erases entries from `nodes`, so the walk goes over a copy and skips nodes already
// merged away.
void BucketState::Rebalance() {
  std::vector<Node*> list;
  list.reserve(nodes.size());
  for (auto& [id, n] : nodes) list.push_back(n);
  for (Node* n : list) {
    if (!n->dead) n->Rebalance();
  }
  for (auto& [name, child] : buckets) child->Rebalance();
}

// Child buckets spill first, so that their new values are in this bucket's leaves before this
// bucket's own tree is written.
kit::Status BucketState::Spill() {
  for (auto& [name, child] : buckets) {
    std::string_view value;
    if (child->Inlineable()) {
      child->FreeAll();
      const std::size_t n = child->InlineValueSize();
      auto buf = std::make_unique<char[]>(n);
      child->WriteInline(reinterpret_cast<std::uint8_t*>(buf.get()));
      value = std::string_view(buf.get(), n);
      // Put stores only a view, so the buffer is kept alive by the transaction.
      tx->bytes.push_back(std::move(buf));
    } else {
      if (auto st = child->Spill(); !st) return st;
      std::uint8_t header[f::kBucketHeaderSize];
      f::Store<std::uint64_t>(header, child->root);
      f::Store<std::uint64_t>(header + 8, child->sequence);
      value = tx->Copy(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    }
    // A child whose tree was never changed keeps its current value in the parent.
    if (child->rootNode == nullptr) continue;  // untouched
    Cursor c(this);
    auto item = c.locate(name);
    if (!item || item->key != name || !item->isBucket) {
      return kit::Error(fmt::format("bucket {:?} vanished from its parent", name));
    }
    // node() loads the path to the leaf, so the new value is written when this bucket's root
    // spills below.
    c.node()->Put(name, name, value, 0, f::kBucketLeafFlag);
  }
  if (rootNode == nullptr) return kit::Ok();
  if (auto st = rootNode->Spill(); !st) return st;
  // After a split the old root is a child; the new parent is the root.
  rootNode = rootNode->Root();
  root = rootNode->pgid;
  return kit::Ok();
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// Cursor

bool Cursor::push(std::uint64_t pgid) {
  // The depth limit stops loops through damaged page ids. depth_ 0 marks the cursor as having no
  // position.
  if (depth_ == kMaxDepth) {
    b_->tx->Damage("tree deeper than the cursor's limit");
    depth_ = 0;
    return false;
  }
  const std::uint8_t* page;
  Node* node;
  std::size_t span = 0;
  if (!b_->PageNode(pgid, page, node, span)) {
    depth_ = 0;
    return false;
  }
  Ref& r = stack_[depth_++];
  r.page = page;
  r.node = node;
  r.span = span;
  r.index = 0;
  if (node != nullptr) {
    r.count = static_cast<std::uint32_t>(node->inodes.size());
    r.leaf = node->isLeaf;
  } else {
    r.count = f::PageCount(page);
    r.leaf = (f::PageFlags(page) & f::kLeafPage) != 0;
  }
  return true;
}

// A branch element's child page id is stored at offset 8.
std::uint64_t Cursor::childPgid(const Ref& r) const {
  if (r.node != nullptr) return r.node->inodes[r.index].pgid;
  return f::Load<std::uint64_t>(r.page + f::kPageHeaderSize + r.index * f::kElementSize + 8);
}

// Descends from `pgid` by binary search on each level and stops on a leaf with index at its first
// key not below `key`, possibly one past the last.
void Cursor::search(std::string_view key, std::uint64_t pgid) {
  for (;;) {
    if (!push(pgid)) return;
    Ref& r = stack_[depth_ - 1];
    // First element whose key is >= key.
    std::uint32_t lo = 0, hi = r.count;
    bool exact = false;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      std::string_view k;
      if (r.node != nullptr) {
        k = r.node->inodes[mid].key;
      } else {
        Element e;
        if (!readElement(b_->tx, r.page, r.span, r.leaf, mid, e)) {
          depth_ = 0;
          return;
        }
        k = e.key;
      }
      const int c = k.compare(key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        exact = c == 0;
        hi = mid;
        if (exact) break;
      }
    }
    // After a match the loop broke with lo below hi, so lo is set to the match.
    if (exact) lo = hi;
    if (r.leaf) {
      r.index = lo;
      return;
    }
    if (r.count == 0) {
      b_->tx->Damage("empty branch page");
      depth_ = 0;
      return;
    }
    // The child whose range holds the key: the exact match, else the one before.
    if (!exact && lo > 0) --lo;
    r.index = lo;
    pgid = childPgid(r);
  }
}

// Descends from each branch's current index through the first element of every lower level.
void Cursor::first() {
  while (depth_ > 0) {
    const Ref& r = stack_[depth_ - 1];
    if (r.leaf) return;
    if (r.index >= r.count) {
      b_->tx->Damage("empty branch page");
      depth_ = 0;
      return;
    }
    if (!push(childPgid(r))) return;
  }
}

std::optional<Cursor::Item> Cursor::current() const {
  if (depth_ == 0) return std::nullopt;
  const Ref& r = stack_[depth_ - 1];
  if (r.index >= r.count) return std::nullopt;
  if (r.node != nullptr) {
    const Inode& in = r.node->inodes[r.index];
    return Item{in.key, in.value, (in.flags & f::kBucketLeafFlag) != 0};
  }
  Element e;
  if (!readElement(b_->tx, r.page, r.span, true, r.index, e)) return std::nullopt;
  return Item{e.key, e.value, (e.flags & f::kBucketLeafFlag) != 0};
}

// Climbs to the deepest level that has a next element, steps to it, and descends to the first leaf
// element below, skipping empty leaves.
std::optional<Cursor::Item> Cursor::next() {
  for (;;) {
    std::size_t i = depth_;
    for (; i > 0; --i) {
      Ref& r = stack_[i - 1];
      if (r.count > 0 && r.index + 1 < r.count) {
        ++r.index;
        break;
      }
    }
    if (i == 0) {
      depth_ = 0;
      return std::nullopt;
    }
    depth_ = i;
    first();
    if (depth_ == 0) return std::nullopt;
    if (stack_[depth_ - 1].count == 0) continue;  // an empty leaf: move on
    return current();
  }
}

// Can stop one past a leaf's last element; current() then gives nullopt.
std::optional<Cursor::Item> Cursor::locate(std::string_view key) {
  depth_ = 0;
  search(key, b_->root);
  return current();
}

std::optional<Cursor::Item> Cursor::Seek(std::string_view key) {
  auto item = locate(key);
  // Past a leaf's end, the next key lies in the following leaf.
  if (depth_ > 0 && stack_[depth_ - 1].index >= stack_[depth_ - 1].count) return next();
  return item;
}

std::optional<Cursor::Item> Cursor::First() {
  depth_ = 0;
  if (!push(b_->root)) return std::nullopt;
  first();
  if (depth_ == 0) return std::nullopt;
  // An empty first leaf, such as a fresh inline bucket's, moves on with next().
  if (stack_[depth_ - 1].count == 0) return next();
  return current();
}

std::optional<Cursor::Item> Cursor::Next() {
  if (depth_ == 0) return std::nullopt;
  return next();
}

// Loads the path from the root as nodes, following the cursor's indexes, so the leaf it returns
// can be changed.
Node* Cursor::node() {
  const Ref& top = stack_[depth_ - 1];
  if (top.node != nullptr && top.leaf) return top.node;
  Node* n = stack_[0].node != nullptr ? stack_[0].node : b_->NodeFor(b_->root, nullptr);
  for (std::size_t i = 0; i + 1 < depth_; ++i) n = n->ChildAt(stack_[i].index);
  return n;
}

// ---------------------------------------------------------------------------------
// Bucket

std::optional<std::string_view> Bucket::Get(std::string_view key) const {
  Cursor c(b_);
  auto item = c.locate(key);
  // Bucket entries are hidden from Get.
  if (!item || item->key != key || item->isBucket) return std::nullopt;
  return item->value;
}

namespace {

// Checks in order: writability, an empty key, then the key and value sizes.
kit::Status checkPut(const detail::TxState* tx, std::string_view key, std::string_view value) {
  if (!tx->writable) return kit::Error("tx not writable");
  if (key.empty()) return kit::Error("key required");
  if (key.size() > f::kMaxKeySize) return kit::Error("key too large");
  if (value.size() > f::kMaxValueSize) return kit::Error("value too large");
  return kit::Ok();
}

}  // namespace

kit::Status Bucket::Put(std::string_view key, std::string_view value) {
  detail::TxState* tx = b_->tx;
  if (auto st = checkPut(tx, key, value); !st) return st;
  Cursor c(b_);
  auto item = c.locate(key);
  // Damage found during the lookup is returned instead of changing a node.
  if (tx->damage) return *tx->damage;
  if (item && item->key == key && item->isBucket) return kit::Error("incompatible value");
  const std::string_view k = tx->Copy(key);
  // Nodes hold views, so the key and value are copied into storage that lives as long as the
  // transaction.
  c.node()->Put(k, k, tx->Copy(value), 0, 0);
  return kit::Ok();
}

kit::Status Bucket::Delete(std::string_view key) {
  detail::TxState* tx = b_->tx;
  if (!tx->writable) return kit::Error("tx not writable");
  Cursor c(b_);
  auto item = c.locate(key);
  if (tx->damage) return *tx->damage;
  // An absent key is not an error.
  if (!item || item->key != key) return kit::Ok();
  if (item->isBucket) return kit::Error("incompatible value");
  c.node()->Del(key);
  return kit::Ok();
}

Cursor Bucket::NewCursor() const {
  return Cursor(b_);
}

// Tx's bucket operations live here beside the tree code they drive.

Bucket Tx::GetBucket(std::string_view name) {
  // A missing bucket gives an invalid Bucket rather than an error.
  return Bucket(s_->root.Child(name));
}

kit::Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (!s_->writable) return kit::Error("tx not writable");
  if (name.empty()) return kit::Error("bucket name required");
  if (name.size() > f::kMaxKeySize) return kit::Error("key too large");
  BucketState* root = &s_->root;
  if (BucketState* b = root->Child(name)) return Bucket(b);
  Cursor c(root);
  auto item = c.locate(name);
  if (s_->damage) return *s_->damage;
  if (item && item->key == name) return kit::Error("incompatible value");
  // A new bucket is inline: its header, then an empty leaf page image.
  std::uint8_t value[f::kBucketHeaderSize + f::kPageHeaderSize] = {};
  f::PutPageHeader(value + f::kBucketHeaderSize, 0, f::kLeafPage, 0, 0);
  const std::string_view k = s_->Copy(name);
  c.node()->Put(k, k, s_->Copy({reinterpret_cast<const char*>(value), sizeof value}), 0,
                f::kBucketLeafFlag);
  // Opens the bucket through Child, which now finds the entry just put in the root's node.
  if (BucketState* b = root->Child(name)) return Bucket(b);
  return kit::Error("bucket not found");
}

}  // namespace config::engine
