// base::AddressMap: a hash set of records keyed by their own Address, split
// by hash into 1024 shards that each grow on their own.
//
// What it guarantees: find, try_emplace and erase cost one shard's hash-set
// operation, so growing the map rehashes one shard (a 1024th of the records)
// at a time, never all of them at once, and the shards grow at points spread
// over each doubling, so they do not all rehash at the same size. A record's
// Address is stored once, in the record, and is const: the key a record is
// found by cannot be changed through an iterator. Records never move in
// memory while they are in the map (the map keeps them in blocks of its own;
// the shards hold pointers to them). Iteration visits every record once, in
// no fixed order. Lookups take an AddressKey, or a string_view that they
// hash first.
//
// Record is an aggregate, or has an explicit constructor from std::string,
// whose first member is `const std::string Address`.
//
// Not thread-safe: the owner locks around every call.
#ifndef NODE_BASE_ADDRESS_MAP_H_
#define NODE_BASE_ADDRESS_MAP_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
// ASAN_(UN)POISON_MEMORY_REGION mark memory for the address sanitizer, and
// are no-ops in a build without it (the compilers' own header decides).
#include <sanitizer/asan_interface.h>

#include "base/text_hash.h"

namespace base {

// An address hashed once (with HashText, keyed per process, so clients
// cannot pick addresses that share a shard and tag). The maps' lookups take one, so an operation
// that looks the same address up in several maps (or several times) hashes it once; a lookup by a
// plain string_view makes one on the way. It refers to the caller's text, which must outlive it.
class AddressKey {
 public:
  explicit AddressKey(std::string_view address) noexcept : text(address), hash(HashText(address)) {}

 private:
  template <class>
  friend class AddressMap;

  std::string_view text;
  size_t hash;
};

template <class Record>
class AddressMap {
  static_assert(std::is_const_v<decltype(Record::Address)>,
                "a record's Address is its key and must not change in the map");
  static_assert(sizeof(std::uintptr_t) == 8, "entries pack a tag beside a 48-bit pointer");

  // What a shard's set holds for a record: its pointer, with 16 bits of its
  // address's hash (the tag) in the top bits that user-space pointers leave
  // at 0. The set places and compares entries by their tags, so growing a
  // set moves entries without reading a single record (a record of a shard
  // lies far from the next, and reading each was a cache miss), and a
  // lookup reads a record only when its tag matches the key's.
  using Entry = std::uintptr_t;
  static constexpr int pointerBits = 48;
  static constexpr Entry pointerMask = (Entry{1} << pointerBits) - 1;

  // The top 10 bits of the hash pick the shard (see shardOf); the tag takes
  // 16 bits below them, so within a shard it carries bits of its own.
  static Entry tagOf(size_t hash) { return (hash >> 36) & 0xffff; }
  static Entry entryOf(const Record* record, const AddressKey& key) {
    return reinterpret_cast<Entry>(record) | tagOf(key.hash) << pointerBits;
  }
  static Record* recordOf(Entry entry) { return reinterpret_cast<Record*>(entry & pointerMask); }

  // The set mixes these 16 bits before it picks a slot and the byte of
  // metadata it keeps per slot. A shard holds a few thousand records at
  // most, so two of them rarely share a tag; when they do, a lookup of
  // either compares one address more.
  struct Hash {
    using is_transparent = void;
    size_t operator()(Entry entry) const noexcept { return entry >> pointerBits; }
    size_t operator()(const AddressKey& key) const noexcept { return tagOf(key.hash); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(Entry a, Entry b) const noexcept { return a == b; }
    bool operator()(const AddressKey& key, Entry entry) const noexcept {
      return entry >> pointerBits == tagOf(key.hash) && recordOf(entry)->Address == key.text;
    }
    bool operator()(Entry entry, const AddressKey& key) const noexcept {
      return (*this)(key, entry);
    }
  };

  // An open-addressing set of entries: a lookup reads the slots' metadata
  // and, for a matching tag only, the record itself, so a miss mostly costs
  // one cache line; the set keeps no node or link of its own per record.
  // The records belong to the map (see Slot), not to the set.
  // `growAt` is the size at which the shard grows (see makeRoom). A shard
  // takes one cache line of its own, so a lookup reads one line to find the
  // set's slots.
  using Set = boost::unordered_flat_set<Entry, Hash, Equal>;
  using SetIter = typename Set::const_iterator;
  struct alignas(64) Shard {
    Set set;
    size_t growAt = 0;
  };
  static constexpr size_t shardBits = 10;
  static constexpr size_t shardCount = size_t{1} << shardBits;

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
    Iter(MapPtr owner, size_t shardIndex, SetIter at) : map(owner), shard(shardIndex), it(at) {
      skipEmpty();
    }
    template <class M, class V>
    Iter(const Iter<M, V>& other)  // NOLINT: iterator to const_iterator
        : map(other.map), shard(other.shard), it(other.it) {}

    reference operator*() const { return *recordOf(*it); }
    pointer operator->() const { return recordOf(*it); }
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
    // one, or to end(); at once to end() in a map that has no shards yet.
    void skipEmpty() {
      if (!map->shards) {
        shard = shardCount;
        return;
      }
      while (shard < shardCount && it == map->shards[shard].set.end()) {
        if (++shard < shardCount) it = map->shards[shard].set.begin();
      }
    }

    MapPtr map = nullptr;
    size_t shard = shardCount;
    SetIter it{};
  };

 public:
  using value_type = Record;

  using iterator = Iter<AddressMap*, Record>;
  using const_iterator = Iter<const AddressMap*, const Record>;

  AddressMap() = default;
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;
  ~AddressMap() {
    for (size_t i = 0; shards && i < shardCount; ++i) {
      for (Entry entry : shards[i].set) recordOf(entry)->~Record();
    }
    for (const auto& block : blocks)
      ASAN_UNPOISON_MEMORY_REGION(block.get(), sizeof(Slot) * blockSlots);
  }

  iterator begin() { return {this, 0, firstOf(0)}; }
  iterator end() { return {this, shardCount, {}}; }
  const_iterator begin() const { return {this, 0, firstOf(0)}; }
  const_iterator end() const { return {this, shardCount, {}}; }

  iterator find(const AddressKey& key) { return findIn<iterator>(this, key); }
  const_iterator find(const AddressKey& key) const { return findIn<const_iterator>(this, key); }
  iterator find(std::string_view address) { return find(AddressKey(address)); }
  const_iterator find(std::string_view address) const { return find(AddressKey(address)); }

  // Inserts a default record with this Address unless one is there; the
  // record, and whether it is new. An existing record costs one lookup in
  // its shard; a new one is made in a free slot and inserted with a second.
  std::pair<iterator, bool> try_emplace(const AddressKey& key) {
    const size_t i = shardOf(key);
    if (!shards) shards = std::make_unique<Shard[]>(shardCount);
    Shard& shard = shards[i];
    auto& set = shard.set;
    if (auto found = set.find(key); found != set.end()) {
      return {iterator(this, i, found), false};
    }
    makeRoom(shard, i);
    // The copy of the address is made first: moving it into the record
    // cannot fail, so a slot once taken always holds a record.
    std::string address(key.text);
    Record* record = new (takeSlot()) Record{std::move(address)};
    SetIter it;
    try {
      // makeRoom left room, but a set that has erased entries may still
      // choose to rehash here.
      it = set.insert(entryOf(record, key)).first;
    } catch (...) {
      record->~Record();
      giveSlot(record);
      throw;
    }
    ++count;
    return {iterator(this, i, it), true};
  }
  std::pair<iterator, bool> try_emplace(std::string_view address) {
    return try_emplace(AddressKey(address));
  }

  void erase(iterator at) {
    Record* record = recordOf(*at.it);
    shards[at.shard].set.erase(at.it);
    record->~Record();
    giveSlot(record);
    --count;
  }

  size_t size() const { return count; }

  // Asks the memory system for the shard header that a lookup of `key`
  // reads first. A caller about to look up keys in two maps calls this for
  // both first, so that their two cache misses overlap instead of following
  // one another.
  void Prefetch(const AddressKey& key) const {
    if (shards) __builtin_prefetch(&shards[shardOf(key)]);
  }

 private:
  // The top bits of the hash pick the shard.
  static size_t shardOf(const AddressKey& key) {
    return key.hash >> (8 * sizeof(size_t) - shardBits);
  }

  SetIter firstOf(size_t i) const { return shards ? shards[i].set.begin() : SetIter{}; }

  template <class It, class Self>
  static It findIn(Self* self, const AddressKey& key) {
    const size_t i = shardOf(key);
    if (!self->shards) return self->end();
    const Set& set = self->shards[i].set;
    auto it = set.find(key);
    return it == set.end() ? self->end() : It(self, i, it);
  }

  // The shards grow alike, so left to the set's own limit they would all
  // rehash at about the same size: a stall of every shard's rehash in a row.
  // Each shard instead doubles its capacity when it reaches its own share
  // of the set's limit, a share spread over one doubling (1/2 to just under
  // 1 by shard index), so the rehashes spread evenly over each doubling of
  // the map. A rehash moves entries only, never reading a record.
  static void makeRoom(Shard& shard, size_t i) {
    if (shard.set.size() < shard.growAt) return;
    shard.set.reserve(shard.set.max_load() + 1);
    const double share = std::exp2(static_cast<double>(i) / shardCount - 1.0);
    shard.growAt = static_cast<size_t>(static_cast<double>(shard.set.max_load()) * share);
  }

  // The memory of one record. The map hands slots out of blocks of
  // `blockSlots`, in order, and takes an erased record's slot back for the
  // next new record: this saves an allocation per record and the
  // allocator's header (8 to 16 bytes a record), and records made one after
  // another lie side by side. Blocks are kept until the map goes; the map
  // destroys the records left in them.
  union Slot {
    Slot* next;  // while the slot is free
    alignas(Record) std::byte room[sizeof(Record)];
  };
  static constexpr size_t blockSlots = 256;

  void* takeSlot() {
    Slot* slot = freeSlots;
    if (slot) {
      freeSlots = slot->next;
    } else {
      if (blocks.empty() || usedInBlock == blockSlots) {
        auto block = std::make_unique_for_overwrite<Slot[]>(blockSlots);
        // An entry keeps 48 bits of its record's address. No Linux
        // allocator hands out memory above that unless asked to; should
        // one do so, the map reports it as memory it cannot use.
        if ((reinterpret_cast<Entry>(block.get() + blockSlots) & ~pointerMask) != 0) {
          throw std::bad_alloc();
        }
        blocks.push_back(std::move(block));
        ASAN_POISON_MEMORY_REGION(blocks.back().get(), sizeof(Slot) * blockSlots);
        usedInBlock = 0;
      }
      slot = &blocks.back()[usedInBlock++];
    }
    ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(Slot));
    return slot;
  }
  // Takes back the slot of a destroyed record.
  void giveSlot(void* memory) {
    Slot* slot = std::launder(static_cast<Slot*>(memory));
    slot->next = freeSlots;
    freeSlots = slot;
    // The link stays readable; the rest is poisoned until the slot is reused.
    constexpr size_t link = sizeof(Slot*);  // NOLINT(bugprone-sizeof-expression): the link's size
    ASAN_POISON_MEMORY_REGION(slot->room + link, sizeof(Slot) - link);
  }

  std::vector<std::unique_ptr<Slot[]>> blocks;
  size_t usedInBlock = 0;     // slots handed out of the last block
  Slot* freeSlots = nullptr;  // slots of erased records

  // Every shard's header side by side, made on the map's first record: a
  // lookup goes from the map straight to its shard's line (a separate
  // header per shard, found through an array of pointers, was one more
  // dependent cache miss per lookup), and an empty map costs a pointer.
  std::unique_ptr<Shard[]> shards;
  size_t count = 0;  // records in all shards
};

}  // namespace base

#endif  // NODE_BASE_ADDRESS_MAP_H_
