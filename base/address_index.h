// base::AddressIndex: records in byte order of their Address, for reads that
// walk them in order from any point (the pages of a list).
//
// A B+ tree of record pointers. A node's addresses may all begin with the
// same bytes (public-key texts share their first 54), and the node keeps how
// many (its skip). Each pointer sits beside the next 8 bytes of its
// record's address after those, read as a big-endian number (zero bytes
// after a shorter address), so the numbers order as the addresses do up to
// a tie. A node holds 32 of them side by side: finding a place reads a few
// lines of numbers per node and a handful of nodes, where a binary tree
// reads one record per level, each far from the last once new addresses
// land all over the order, as client addresses do. An address is read whole
// only where its number ties with the key's, and one record per node is read
// to check that the key begins with the node's shared bytes where there are
// more than 8 of them. The leaves are linked in order, so a walk from one
// record to the next costs no search.
//
// A node's skip is the common length of its addresses, found when its
// numbers come to tie (the shared bytes grew beyond it), and cut down when
// an address that does not share them all comes into the node; either
// reads each of the node's records once. Without it, addresses alike in
// their first 8 bytes tie in whole nodes, and each search read half of a
// node's records, a cache miss each once millions are stored.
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

  // A node's sorted keys: every one begins with the same `skip` bytes, the
  // first min(skip, 8) of which `head` holds as a number, and `prefixes`
  // holds each key's 8 bytes after the skip as a number.
  template <uint32_t slots>
  struct Keys {
    static constexpr uint32_t capacity = slots;
    uint32_t count = 0;
    uint32_t skip = 0;
    uint64_t head = 0;
    uint64_t prefixes[slots];
    const Record* records[slots];
  };
  struct Leaf : Keys<leafSlots> {
    Leaf* next = nullptr;  // the leaf of the records that follow
  };
  // Child i holds the records before key i, and at or after key i - 1.
  struct Inner : Keys<innerKeys> {  // count: keys; one child more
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
    ++linked;
    if (root == nullptr) {
      Leaf* leaf = takeLeaf();
      leaf->count = 1;
      leaf->skip = 0;
      leaf->head = 0;
      leaf->next = nullptr;
      leaf->prefixes[0] = numberAt(address, 0);
      leaf->records[0] = &record;
      root = leaf;
      return;
    }
    Inner* path[maxInnerLevels];
    uint32_t slots[maxInnerLevels];
    void* node = root;
    for (int level = 0; level < innerLevels; ++level) {
      Inner* inner = static_cast<Inner*>(node);
      slots[level] = rank(*inner, address);
      path[level] = inner;
      node = inner->children[slots[level]];
    }
    Leaf* leaf = static_cast<Leaf*>(node);
    admit(*leaf, address);
    const uint32_t pos = rankShared(*leaf, address);
    const uint64_t prefix = numberAt(address, leaf->skip);
    if (leaf->count < leafSlots) {
      insertAt(leaf->prefixes, leaf->records, leaf->count++, pos, prefix, &record);
      if (tiesAt(*leaf, pos)) widen(*leaf);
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
    split(*leaf, *right, prefixes, records, leftCount, leftCount);
    right->next = leaf->next;
    leaf->next = right;

    const Record* upKey = right->records[0];
    void* upChild = right;
    for (int level = innerLevels - 1; level >= 0; --level) {
      Inner* inner = path[level];
      const uint32_t slot = slots[level];
      const std::string_view upAddress = upKey->Address;
      admit(*inner, upAddress);
      const uint64_t upPrefix = numberAt(upAddress, inner->skip);
      if (inner->count < innerKeys) {
        std::copy_backward(inner->children + slot + 1, inner->children + inner->count + 1,
                           inner->children + inner->count + 2);
        inner->children[slot + 1] = upChild;
        insertAt(inner->prefixes, inner->records, inner->count++, slot, upPrefix, upKey);
        if (tiesAt(*inner, slot)) widen(*inner);
        return;
      }
      // A full inner node: the middle one of its keys and the new one goes
      // up, the keys before it stay, the keys after it move to a new node.
      uint64_t keyPrefixes[innerKeys + 1];
      const Record* keys[innerKeys + 1];
      void* children[innerKeys + 2];
      std::copy_n(inner->prefixes, innerKeys, keyPrefixes);
      std::copy_n(inner->records, innerKeys, keys);
      insertAt(keyPrefixes, keys, innerKeys, slot, upPrefix, upKey);
      std::copy_n(inner->children, slot + 1, children);
      children[slot + 1] = upChild;
      std::copy(inner->children + slot + 1, inner->children + innerKeys + 1, children + slot + 2);
      constexpr uint32_t leftKeys = (innerKeys + 1) / 2;
      Inner* next = takeInner();
      split(*inner, *next, keyPrefixes, keys, leftKeys, leftKeys + 1);
      std::copy_n(children, leftKeys + 1, inner->children);
      std::copy_n(children + leftKeys + 1, next->count + 1, next->children);
      upKey = keys[leftKeys];
      upChild = next;
    }
    Inner* top = takeInner();
    top->count = 1;
    top->skip = 0;
    top->head = 0;
    top->prefixes[0] = numberAt(upKey->Address, 0);
    top->records[0] = upKey;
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
    const void* node = root;
    for (int level = 0; level < innerLevels; ++level) {
      const Inner* inner = static_cast<const Inner*>(node);
      node = inner->children[rank(*inner, address)];
    }
    const Leaf* leaf = static_cast<const Leaf*>(node);
    const uint32_t pos = rank(*leaf, address);
    return pos < leaf->count ? const_iterator(leaf, pos) : const_iterator(leaf->next, 0);
  }

 private:
  // The 8 bytes of `address` from `skip` on as a big-endian number, with
  // zero bytes after its end: for addresses that share their first `skip`
  // bytes, the numbers order as the addresses do up to a tie.
  static uint64_t numberAt(std::string_view address, size_t skip) {
    char bytes[8] = {};
    if (skip < address.size()) address.copy(bytes, sizeof bytes, skip);
    uint64_t number = 0;
    for (char c : bytes) number = number << 8 | static_cast<unsigned char>(c);
    return number;
  }

  // Where `address` stands against a node's shared bytes: it begins with
  // them, or it orders before or after every key of the node. Reads a
  // record only where the node shares more than 8 bytes and the address
  // agrees with their first 8.
  enum class Place { shares, before, after };
  template <class Node>
  static Place placeOf(const Node& node, std::string_view address) {
    if (node.skip == 0) return Place::shares;
    const std::string_view start = address.substr(0, node.skip);
    const uint64_t number = numberAt(start, 0);
    if (number != node.head) return number < node.head ? Place::before : Place::after;
    // Equal numbers and a shorter address: it is the start of the shared
    // bytes, followed there by zero bytes, so it orders first.
    if (node.skip <= 8) return address.size() >= node.skip ? Place::shares : Place::before;
    const int order =
        start.compare(std::string_view(node.records[0]->Address).substr(0, node.skip));
    return order == 0 ? Place::shares : order < 0 ? Place::before : Place::after;
  }

  // How many of a node's keys order at or before `address`: none or all of
  // them where it does not share the node's bytes; otherwise the numbers
  // first, counted without a branch, then the whole addresses of the keys
  // whose numbers tie with its own. A tie can hide a difference of length
  // or of a zero byte, or one 8 bytes or more after the skip, so it is
  // settled by the addresses.
  template <class Node>
  static uint32_t rank(const Node& node, std::string_view address) {
    const Place place = placeOf(node, address);
    if (place != Place::shares) return place == Place::before ? 0 : node.count;
    return rankShared(node, address);
  }
  // The same for an address known to share the node's bytes (admit made it).
  template <class Node>
  static uint32_t rankShared(const Node& node, std::string_view address) {
    const uint64_t prefix = numberAt(address, node.skip);
    uint32_t below = 0;
    for (uint32_t i = 0; i < node.count; ++i) below += node.prefixes[i] < prefix;
    while (below < node.count && node.prefixes[below] == prefix &&
           std::string_view(node.records[below]->Address) <= address) {
      ++below;
    }
    return below;
  }

  // Gives a node the skip `skip`, no longer than its keys' common length:
  // its head and every key's number anew.
  template <class Node>
  static void setSkip(Node& node, size_t skip) {
    node.skip = static_cast<uint32_t>(skip);
    node.head = numberAt(std::string_view(node.records[0]->Address).substr(0, skip), 0);
    for (uint32_t i = 0; i < node.count; ++i) {
      node.prefixes[i] = numberAt(node.records[i]->Address, skip);
    }
  }

  // Before `address` becomes a key of the node: where it does not begin
  // with the node's shared bytes, the skip is cut to what they have in
  // common.
  template <class Node>
  static void admit(Node& node, std::string_view address) {
    if (placeOf(node, address) == Place::shares) return;
    const std::string_view first = node.records[0]->Address;
    const size_t common = static_cast<size_t>(
        std::mismatch(address.begin(),
                      address.begin() + std::min<size_t>(address.size(), node.skip), first.begin())
            .first -
        address.begin());
    setSkip(node, common);
  }

  // Fills `left` with the first `leftCount` of the sorted keys and `right`
  // with those from `rightFrom` on (an inner split leaves the one between
  // out, as it goes up); both keep the skip the keys were numbered with and
  // take a longer one where their numbers tie and their keys share more.
  template <class Node>
  static void split(Node& left, Node& right, const uint64_t* prefixes, const Record* const* records,
                    uint32_t leftCount, uint32_t rightFrom) {
    const uint32_t total = Node::capacity + 1;
    right.skip = left.skip;
    right.head = left.head;
    left.count = leftCount;
    std::copy_n(prefixes, leftCount, left.prefixes);
    std::copy_n(records, leftCount, left.records);
    right.count = total - rightFrom;
    std::copy_n(prefixes + rightFrom, right.count, right.prefixes);
    std::copy_n(records + rightFrom, right.count, right.records);
    widen(left);
    widen(right);
  }

  // Whether the key at `pos` has the number of a key beside it.
  template <class Node>
  static bool tiesAt(const Node& node, uint32_t pos) {
    return (pos > 0 && node.prefixes[pos - 1] == node.prefixes[pos]) ||
           (pos + 1 < node.count && node.prefixes[pos + 1] == node.prefixes[pos]);
  }

  // Where two of a node's numbers tie, the skip grows to its keys' common
  // length if that is longer: sorted, they share what the first and the
  // last share.
  template <class Node>
  static void widen(Node& node) {
    bool tied = false;
    for (uint32_t i = 1; i < node.count; ++i) tied |= node.prefixes[i] == node.prefixes[i - 1];
    if (!tied) return;
    const std::string_view first = node.records[0]->Address;
    const std::string_view last = node.records[node.count - 1]->Address;
    const size_t shorter = std::min(first.size(), last.size());
    const size_t common = static_cast<size_t>(
        std::mismatch(first.begin(), first.begin() + shorter, last.begin()).first - first.begin());
    if (common > node.skip) setSkip(node, common);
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
