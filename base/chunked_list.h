// base::ChunkedList: a list that grows at its end without moving what it
// holds, for lists that may grow long under a lock.
//
// What it guarantees: push_back copies the new element and nothing else
// once the list holds `chunkSize` elements or more; the elements are kept
// in chunks of `chunkSize`, and only the first chunk grows as a vector does
// (so a short list costs what a vector costs), up to `chunkSize`. A vector
// that doubles copies every element it holds at once, which for a list of
// millions held under a lock is a stall of seconds for everyone waiting on
// it. push_back gives the strong guarantee: if it throws, the list is as it
// was. Indexing is two steps, chunk then element; iteration is in list
// order, read-only.
//
// Not thread-safe: the owner locks around every call.
#ifndef NODE_BASE_CHUNKED_LIST_H_
#define NODE_BASE_CHUNKED_LIST_H_

#include <bit>
#include <cstddef>
#include <iterator>
#include <vector>

namespace base {

template <class T, size_t chunkSize = 1024>
class ChunkedList {
  static_assert(std::has_single_bit(chunkSize), "a chunk's size is a power of two");

 public:
  // Walks the list in order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return (*list)[index]; }
    pointer operator->() const { return &(*list)[index]; }
    const_iterator& operator++() {
      ++index;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index == b.index;
    }

   private:
    friend class ChunkedList;
    const_iterator(const ChunkedList* owner, size_t at) : list(owner), index(at) {}

    const ChunkedList* list = nullptr;
    size_t index = 0;
  };

  // Every chunk but the last holds exactly chunkSize elements; the last
  // holds from 0 (left by a push that failed, or by pop_back) to chunkSize.
  size_t size() const {
    return chunks.empty() ? 0 : (chunks.size() - 1) * chunkSize + chunks.back().size();
  }
  bool empty() const { return size() == 0; }

  const T& operator[](size_t i) const { return chunks[i / chunkSize][i % chunkSize]; }
  T& operator[](size_t i) { return chunks[i / chunkSize][i % chunkSize]; }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(const T& value) {
    if (chunks.empty() || chunks.back().size() == chunkSize) {
      std::vector<T> next;
      // Past the first chunk, each is made at its full size once.
      if (!chunks.empty()) next.reserve(chunkSize);
      // Growing the list of chunks moves the chunks' own vectors, not the
      // elements in them.
      chunks.push_back(std::move(next));
    }
    // A throw here leaves an empty last chunk, which holds nothing.
    chunks.back().push_back(value);
  }

  // Takes the last element off; the list must not be empty.
  void pop_back() noexcept {
    if (chunks.back().empty()) chunks.pop_back();
    chunks.back().pop_back();
  }

 private:
  std::vector<std::vector<T>> chunks;
};

}  // namespace base

#endif  // NODE_BASE_CHUNKED_LIST_H_
