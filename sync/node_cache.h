// Erased nodes of a node-based map, kept for the next insertion.
//
// Maps of requests in flight are filled on one thread and emptied on another (a
// call is recorded by the caller's thread and answered on the callee's). With
// glibc's allocator every such node costs a locked trip to the other thread's
// arena on both sides; reusing nodes keeps the allocation where it was made.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace kit {

// Not thread-safe: guard it with the map's own lock. Keeps at most `kMax` nodes;
// a kept node holds its last value until reused.
template <class Map, std::size_t kMax = 1024>
class NodeCache {
 public:
  using iterator = typename Map::iterator;

  // map.emplace(key, value), on a kept node when there is one.
  std::pair<iterator, bool> Emplace(Map& map, typename Map::key_type key,
                                    typename Map::mapped_type value) {
    if (spare_.empty()) return map.emplace(std::move(key), std::move(value));
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = std::move(key);
    node.mapped() = std::move(value);
    auto r = map.insert(std::move(node));
    if (!r.inserted) keep(std::move(r.node));
    return {r.position, r.inserted};
  }

  // map.erase(it), keeping the node; returns the iterator after `it`.
  iterator Erase(Map& map, iterator it) {
    auto next = std::next(it);
    keep(map.extract(it));
    return next;
  }

  // Erases `key` if present; returns whether it was.
  bool Erase(Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    Erase(map, it);
    return true;
  }

 private:
  void keep(typename Map::node_type node) {
    if (spare_.size() < kMax) spare_.push_back(std::move(node));
  }

  std::vector<typename Map::node_type> spare_;
};

}  // namespace kit
