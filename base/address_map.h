// base::AddressMap: a hash set of records keyed by their own Address, split
// by hash into 256 shards that each grow on their own.
//
// What it guarantees: find, try_emplace and erase cost one shard's hash-set
// operation, so growing the map rehashes one shard (a 256th of the records)
// at a time, never all of them at once, and the shards' load factors are
// spread so they do not all rehash at the same size. A record's Address is
// stored once, in the record, and is const: the key a record is found by
// cannot be changed through an iterator. Records never move in memory while
// they are in the map (node-based shards). Iteration visits every record
// once, in no fixed order.
//
// Record is an aggregate whose first member is `const std::string Address`.
//
// Not thread-safe: the owner locks around every call.
#ifndef NODE_BASE_ADDRESS_MAP_H_
#define NODE_BASE_ADDRESS_MAP_H_

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace base {

template <class Record>
class AddressMap {
  static_assert(std::is_const_v<decltype(Record::Address)>,
                "a record's Address is its key and must not change in the map");
  // A set element is const to the set; the record inside stays writable
  // but for its Address, which is const in the record itself.
  struct Slot {
    explicit Slot(std::string_view address) : record{std::string(address)} {}
    mutable Record record;
  };
  static std::string_view keyOf(std::string_view address) { return address; }
  static std::string_view keyOf(const Slot& slot) { return slot.record.Address; }

  // Hashes and compares slots and plain addresses alike, so a lookup by the
  // caller's string_view builds no record.
  struct Hash {
    using is_transparent = void;
    template <class K>
    size_t operator()(const K& key) const noexcept {
      return std::hash<std::string_view>{}(keyOf(key));
    }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return keyOf(a) == keyOf(b);
    }
  };

  using Shard = std::unordered_set<Slot, Hash, Equal>;
  static constexpr size_t shardCount = 256;

  // Walks the shards in turn; the order is no more fixed than a hash map's.
  template <class MapPtr, class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iter() = default;
    Iter(MapPtr owner, size_t shardIndex, typename Shard::const_iterator at)
        : map(owner), shard(shardIndex), it(at) {
      skipEmpty();
    }
    template <class M, class V>
    Iter(const Iter<M, V>& other)  // NOLINT: iterator to const_iterator
        : map(other.map), shard(other.shard), it(other.it) {}

    reference operator*() const { return it->record; }
    pointer operator->() const { return &it->record; }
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
    template <class, class>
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
    typename Shard::const_iterator it{};
  };

 public:
  using value_type = Record;

  using iterator = Iter<AddressMap*, Record>;
  using const_iterator = Iter<const AddressMap*, const Record>;

  // The shards grow alike, so with one load factor they would all rehash at
  // about the same moment, a stall of every shard's rehash at once. Load
  // factors spread over one doubling, 0.5 to just under 1, spread their
  // rehashes evenly over each doubling of the map.
  AddressMap() {
    for (size_t i = 0; i < shardCount; ++i) {
      shards[i].max_load_factor(0.5f * std::exp2(static_cast<float>(i) / shardCount));
    }
  }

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

  // Inserts a default record with this Address unless one is there; the
  // record, and whether it is new. An existing record costs one lookup in
  // its shard; a new one is built in its node and inserted with a second.
  std::pair<iterator, bool> try_emplace(std::string_view address) {
    const size_t i = shardOf(address);
    Shard& shard = shards[i];
    if (auto found = shard.find(address); found != shard.end()) {
      return {iterator(this, i, found), false};
    }
    auto it = shard.emplace(address).first;
    ++count;
    return {iterator(this, i, it), true};
  }

  void erase(iterator at) {
    shards[at.shard].erase(at.it);
    --count;
  }

  size_t size() const { return count; }

 private:
  // The top byte of the hash picks the shard; a shard's own buckets use the
  // hash modulo their prime count, so both stay evenly spread.
  static size_t shardOf(std::string_view address) {
    return Hash{}(address) >> (8 * sizeof(size_t) - 8);
  }

  std::array<Shard, shardCount> shards;
  size_t count = 0;  // records in all shards
};

}  // namespace base

#endif  // NODE_BASE_ADDRESS_MAP_H_
