// base::AddressIndex: records in byte order of their Address, for reads that
// walk them in order from any point (the pages of a list).
//
// A B+ tree of record pointers. Each pointer sits beside the first 8 bytes
// of its record's address, read as a big-endian number (zero bytes after a
// shorter address), so the numbers order as the addresses do up to a tie.
// A node holds 32 of them side by side: finding a place reads a few lines
// of numbers per node and a handful of nodes, where a binary tree reads one
// record per level, each far from the last once new addresses land all over
// the order, as client addresses do. An address is read whole only where
// its number ties with the key's. The leaves are linked in order, so a walk
// from one record to the next costs no search.
//
// Records are linked once and never removed; they must stay where they are
// (and alive) for as long as the index is. Record has a member
// `const std::string Address`, unique among the linked records.
//
// Out of memory: Reserve() allocates whatever the next Insert may need, and
// when it cannot it throws std::bad_alloc with the index unchanged; Insert
// then allocates nothing and cannot fail.
//
// Not thread-safe: the owner locks around every call.
#ifndef NODE_BASE_ADDRESS_INDEX_H_
#define NODE_BASE_ADDRESS_INDEX_H_

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

namespace base {

template <class Record>
class AddressIndex {
  static constexpr uint32_t leafSlots = 32;
  static constexpr uint32_t innerKeys = 31;  // and 32 children
  // A split node keeps at least half of its slots, so 16 levels of inner
  // nodes hold far more records than memory can.
  static constexpr int maxInnerLevels = 16;

  struct Leaf {
    uint32_t count = 0;
    Leaf* next = nullptr;  // the leaf of the records that follow
    uint64_t prefixes[leafSlots];
    const Record* records[leafSlots];
  };
  // Child i holds the records before key i, and at or after key i - 1.
  struct Inner {
    uint32_t count = 0;  // keys; one child more
    uint64_t prefixes[innerKeys];
    const Record* keys[innerKeys];
    void* children[innerKeys + 1];  // Inner, or Leaf on the lowest level
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = const Record*;
    using reference = const Record&;

    const_iterator() = default;
    const Record& operator*() const { return *leaf->records[pos]; }
    const Record* operator->() const { return leaf->records[pos]; }
    const_iterator& operator++() {
      if (++pos == leaf->count) {
        leaf = leaf->next;
        pos = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class AddressIndex;
    const_iterator(const Leaf* at, uint32_t index) : leaf(at), pos(index) {}
    const Leaf* leaf = nullptr;  // null at the end
    uint32_t pos = 0;
  };

  AddressIndex() = default;
  AddressIndex(const AddressIndex&) = delete;
  AddressIndex& operator=(const AddressIndex&) = delete;
  ~AddressIndex() {
    if (root != nullptr) destroy(root, innerLevels);
    delete spareLeaf;
    for (int i = 0; i < spareInners; ++i) delete spareInner[i];
  }

  // Makes room for one Insert; throws std::bad_alloc, with the index as it
  // was, when it cannot. Room already made stays for the next Insert.
  void Reserve() {
    if (innerLevels >= maxInnerLevels) throw std::bad_alloc();
    if (spareLeaf == nullptr) spareLeaf = new Leaf;
    while (spareInners < innerLevels + 1) spareInner[spareInners++] = new Inner;
  }

  // Links `record`, whose address no linked record has, in its place.
  // Reserve() must have been called since the last Insert.
  void Insert(const Record& record) noexcept {
    const std::string_view address = record.Address;
    const uint64_t prefix = prefixOf(address);
    ++linked;
    if (root == nullptr) {
      Leaf* leaf = takeLeaf();
      leaf->count = 1;
      leaf->next = nullptr;
      leaf->prefixes[0] = prefix;
      leaf->records[0] = &record;
      root = leaf;
      return;
    }
    Inner* path[maxInnerLevels];
    uint32_t slots[maxInnerLevels];
    void* node = root;
    for (int level = 0; level < innerLevels; ++level) {
      Inner* inner = static_cast<Inner*>(node);
      slots[level] = rank(inner->prefixes, inner->keys, inner->count, prefix, address);
      path[level] = inner;
      node = inner->children[slots[level]];
    }
    Leaf* leaf = static_cast<Leaf*>(node);
    const uint32_t pos = rank(leaf->prefixes, leaf->records, leaf->count, prefix, address);
    if (leaf->count < leafSlots) {
      insertAt(leaf->prefixes, leaf->records, leaf->count++, pos, prefix, &record);
      return;
    }

    // A full leaf: its records and the new one are shared between it and a
    // new leaf after it, whose first record goes up as the key between them.
    uint64_t prefixes[leafSlots + 1];
    const Record* records[leafSlots + 1];
    std::copy_n(leaf->prefixes, leafSlots, prefixes);
    std::copy_n(leaf->records, leafSlots, records);
    insertAt(prefixes, records, leafSlots, pos, prefix, &record);
    Leaf* right = takeLeaf();
    constexpr uint32_t leftCount = (leafSlots + 1) / 2;
    leaf->count = leftCount;
    std::copy_n(prefixes, leftCount, leaf->prefixes);
    std::copy_n(records, leftCount, leaf->records);
    right->count = leafSlots + 1 - leftCount;
    std::copy_n(prefixes + leftCount, right->count, right->prefixes);
    std::copy_n(records + leftCount, right->count, right->records);
    right->next = leaf->next;
    leaf->next = right;

    uint64_t upPrefix = right->prefixes[0];
    const Record* upKey = right->records[0];
    void* upChild = right;
    for (int level = innerLevels - 1; level >= 0; --level) {
      Inner* inner = path[level];
      const uint32_t slot = slots[level];
      if (inner->count < innerKeys) {
        std::copy_backward(inner->children + slot + 1, inner->children + inner->count + 1,
                           inner->children + inner->count + 2);
        inner->children[slot + 1] = upChild;
        insertAt(inner->prefixes, inner->keys, inner->count++, slot, upPrefix, upKey);
        return;
      }
      // A full inner node: the middle one of its keys and the new one goes
      // up, the keys before it stay, the keys after it move to a new node.
      uint64_t keyPrefixes[innerKeys + 1];
      const Record* keys[innerKeys + 1];
      void* children[innerKeys + 2];
      std::copy_n(inner->prefixes, innerKeys, keyPrefixes);
      std::copy_n(inner->keys, innerKeys, keys);
      insertAt(keyPrefixes, keys, innerKeys, slot, upPrefix, upKey);
      std::copy_n(inner->children, slot + 1, children);
      children[slot + 1] = upChild;
      std::copy(inner->children + slot + 1, inner->children + innerKeys + 1, children + slot + 2);
      constexpr uint32_t leftKeys = (innerKeys + 1) / 2;
      constexpr uint32_t rightKeys = innerKeys - leftKeys;
      Inner* next = takeInner();
      inner->count = leftKeys;
      std::copy_n(keyPrefixes, leftKeys, inner->prefixes);
      std::copy_n(keys, leftKeys, inner->keys);
      std::copy_n(children, leftKeys + 1, inner->children);
      next->count = rightKeys;
      std::copy_n(keyPrefixes + leftKeys + 1, rightKeys, next->prefixes);
      std::copy_n(keys + leftKeys + 1, rightKeys, next->keys);
      std::copy_n(children + leftKeys + 1, rightKeys + 1, next->children);
      upPrefix = keyPrefixes[leftKeys];
      upKey = keys[leftKeys];
      upChild = next;
    }
    Inner* top = takeInner();
    top->count = 1;
    top->prefixes[0] = upPrefix;
    top->keys[0] = upKey;
    top->children[0] = root;
    top->children[1] = upChild;
    root = top;
    ++innerLevels;
  }

  size_t size() const { return linked; }
  const_iterator begin() const {
    if (root == nullptr) return end();
    const void* node = root;
    for (int level = 0; level < innerLevels; ++level) {
      node = static_cast<const Inner*>(node)->children[0];
    }
    return const_iterator(static_cast<const Leaf*>(node), 0);
  }
  const_iterator end() const { return const_iterator(); }

  // The first record whose address comes after `address` in byte order.
  const_iterator upper_bound(std::string_view address) const {
    if (root == nullptr) return end();
    const uint64_t prefix = prefixOf(address);
    const void* node = root;
    for (int level = 0; level < innerLevels; ++level) {
      const Inner* inner = static_cast<const Inner*>(node);
      node = inner->children[rank(inner->prefixes, inner->keys, inner->count, prefix, address)];
    }
    const Leaf* leaf = static_cast<const Leaf*>(node);
    const uint32_t pos = rank(leaf->prefixes, leaf->records, leaf->count, prefix, address);
    return pos < leaf->count ? const_iterator(leaf, pos) : const_iterator(leaf->next, 0);
  }

 private:
  // The first 8 bytes of `address` as a big-endian number, with zero bytes
  // after a shorter address: the numbers order as the bytes do.
  static uint64_t prefixOf(std::string_view address) {
    char bytes[8] = {};
    address.copy(bytes, sizeof bytes);
    uint64_t prefix = 0;
    for (char c : bytes) prefix = prefix << 8 | static_cast<unsigned char>(c);
    return prefix;
  }

  // How many of a node's `count` sorted keys order at or before `address`
  // (whose number is `prefix`): the numbers first, counted without a branch,
  // then the whole addresses of the keys whose numbers tie with it. A tie
  // can hide a difference of length or of a zero byte, or one after the
  // 8th byte, so it is settled by the addresses.
  static uint32_t rank(const uint64_t* prefixes, const Record* const* records, uint32_t count,
                       uint64_t prefix, std::string_view address) {
    uint32_t below = 0;
    for (uint32_t i = 0; i < count; ++i) below += prefixes[i] < prefix;
    while (below < count && prefixes[below] == prefix &&
           std::string_view(records[below]->Address) <= address) {
      ++below;
    }
    return below;
  }

  // Puts an entry at `pos` of arrays that hold `count` entries and have
  // room for one more.
  static void insertAt(uint64_t* prefixes, const Record** records, uint32_t count, uint32_t pos,
                       uint64_t prefix, const Record* record) {
    std::copy_backward(prefixes + pos, prefixes + count, prefixes + count + 1);
    std::copy_backward(records + pos, records + count, records + count + 1);
    prefixes[pos] = prefix;
    records[pos] = record;
  }

  Leaf* takeLeaf() {
    assert(spareLeaf != nullptr && "Insert without Reserve");
    Leaf* leaf = spareLeaf;
    spareLeaf = nullptr;
    return leaf;
  }
  Inner* takeInner() {
    assert(spareInners > 0 && "Insert without Reserve");
    return spareInner[--spareInners];
  }

  static void destroy(void* node, int innerLevelsBelow) {
    if (innerLevelsBelow == 0) {
      delete static_cast<Leaf*>(node);
      return;
    }
    Inner* inner = static_cast<Inner*>(node);
    for (uint32_t i = 0; i <= inner->count; ++i) destroy(inner->children[i], innerLevelsBelow - 1);
    delete inner;
  }

  void* root = nullptr;  // Inner above innerLevels levels, else a Leaf; null when empty
  int innerLevels = 0;
  size_t linked = 0;
  // The room Reserve() made: a leaf, and an inner node for each level that
  // may split and one for a new root.
  Leaf* spareLeaf = nullptr;
  Inner* spareInner[maxInnerLevels + 1] = {};
  int spareInners = 0;
};

}  // namespace base

#endif  // NODE_BASE_ADDRESS_INDEX_H_
