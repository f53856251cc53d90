// consensus::AddressMap: the registry's records keyed by address, split by
// hash into shards that each grow on their own. A single hash map rehashes
// all of its records at once when it grows; with hundreds of thousands of
// stakes that stalls every request for tens of milliseconds, while a shard
// holds a 256th of them.
//
// Not thread-safe: the Registry's mutex guards every map.
#ifndef NODE_CONSENSUS_ADDRESS_MAP_H_
#define NODE_CONSENSUS_ADDRESS_MAP_H_

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace consensus {

// Hashes std::string and std::string_view alike, so a lookup by the caller's
// string_view builds no key string.
struct AddressHash {
  using is_transparent = void;
  size_t operator()(std::string_view address) const noexcept {
    return std::hash<std::string_view>{}(address);
  }
};

template <class Record>
class AddressMap {
  using Shard = std::unordered_map<std::string, Record, AddressHash, std::equal_to<>>;
  static constexpr size_t shardCount = 256;

  // Walks the shards in turn; the order is no more fixed than a hash map's.
  template <class MapPtr, class InnerIt, class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename Shard::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iter() = default;
    Iter(MapPtr owner, size_t shardIndex, InnerIt at) : map(owner), shard(shardIndex), it(at) {
      skipEmpty();
    }
    template <class M, class I, class V>
    Iter(const Iter<M, I, V>& other)  // NOLINT: iterator to const_iterator
        : map(other.map), shard(other.shard), it(other.it) {}

    reference operator*() const { return *it; }
    pointer operator->() const { return &*it; }
    Iter& operator++() {
      ++it;
      skipEmpty();
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) {
      return a.shard == b.shard && (a.shard == shardCount || a.it == b.it);
    }

   private:
    template <class, class, class>
    friend class Iter;
    friend class AddressMap;

    // Moves past the end of each shard to the start of the next non-empty
    // one, or to end().
    void skipEmpty() {
      while (shard < shardCount && it == map->shards[shard].end()) {
        if (++shard < shardCount) it = map->shards[shard].begin();
      }
    }

    MapPtr map = nullptr;
    size_t shard = shardCount;
    InnerIt it{};
  };

 public:
  using value_type = typename Shard::value_type;
  using iterator = Iter<AddressMap*, typename Shard::iterator, value_type>;
  using const_iterator = Iter<const AddressMap*, typename Shard::const_iterator, const value_type>;

  iterator begin() { return {this, 0, shards[0].begin()}; }
  iterator end() { return {this, shardCount, {}}; }
  const_iterator begin() const { return {this, 0, shards[0].begin()}; }
  const_iterator end() const { return {this, shardCount, {}}; }

  iterator find(std::string_view address) {
    const size_t i = shardOf(address);
    auto it = shards[i].find(address);
    return it == shards[i].end() ? end() : iterator(this, i, it);
  }
  const_iterator find(std::string_view address) const {
    const size_t i = shardOf(address);
    auto it = shards[i].find(address);
    return it == shards[i].end() ? end() : const_iterator(this, i, it);
  }

  // Inserts a default record under `address` unless one is there; the
  // record, and whether it is new.
  std::pair<iterator, bool> try_emplace(std::string address) {
    const size_t i = shardOf(address);
    auto [it, inserted] = shards[i].try_emplace(std::move(address));
    return {iterator(this, i, it), inserted};
  }

  void erase(iterator at) { shards[at.shard].erase(at.it); }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards) n += s.size();
    return n;
  }

 private:
  // The top byte of the hash picks the shard; a shard's own buckets use the
  // hash modulo their prime count, so both stay evenly spread.
  static size_t shardOf(std::string_view address) {
    return AddressHash{}(address) >> (8 * sizeof(size_t) - 8);
  }

  std::array<Shard, shardCount> shards;
};

}  // namespace consensus

#endif  // NODE_CONSENSUS_ADDRESS_MAP_H_
