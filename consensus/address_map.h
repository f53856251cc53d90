// consensus::AddressMap: the registry's records keyed by their own Address,
// split by hash into shards that each grow on their own. A single hash map
// rehashes all of its records at once when it grows; with hundreds of
// thousands of stakes that stalls every request for tens of milliseconds,
// while a shard holds a 256th of them.
//
// The record's Address is the key itself, so an address is stored once per
// record rather than once in the key and again in the record (32 bytes less
// per record, and one allocation less for an address too long for the
// string's inline buffer).
//
// Not thread-safe: the Registry's mutex guards every map.
#ifndef NODE_CONSENSUS_ADDRESS_MAP_H_
#define NODE_CONSENSUS_ADDRESS_MAP_H_

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace consensus {

template <class Record>
class AddressMap {
  // A set element is const to the set; the record inside stays writable
  // except for its Address, which the map never lets change after insertion.
  struct Slot {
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
  // record, and whether it is new.
  std::pair<iterator, bool> try_emplace(std::string_view address) {
    // One hash and one lookup either way: the set looks the key up before
    // it allocates a node, and the slot's strings are moved into the node.
    const size_t i = shardOf(address);
    Slot slot;
    slot.record.Address.assign(address);
    auto [it, inserted] = shards[i].insert(std::move(slot));
    if (inserted) ++count;
    return {iterator(this, i, it), inserted};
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

}  // namespace consensus

#endif  // NODE_CONSENSUS_ADDRESS_MAP_H_
