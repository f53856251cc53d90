// base::CachedSecondText: a text made from the current second (a log
// entry's time stamp, an HTTP Date), cached per thread and made again only
// when the second changes, since a busy thread needs the same text
// thousands of times a second.
//
// Thread-safe: every thread keeps its own copy.
#ifndef NODE_BASE_SECOND_TEXT_H_
#define NODE_BASE_SECOND_TEXT_H_

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string_view>

namespace base {

// The text `format(now, out, Capacity)` writes for the current second;
// `format` returns the length it wrote. Each `Format` type (pass a lambda)
// has a cache of its own. The view stays valid until the calling thread
// next calls with the same `Format`.
template <size_t Capacity, class Format>
std::string_view CachedSecondText(Format format) {
  thread_local time_t cachedSecond = -1;
  thread_local char text[Capacity];
  thread_local size_t length = 0;
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    length = std::min(format(now, text, Capacity), Capacity);
    cachedSecond = now;
  }
  return {text, length};
}

}  // namespace base

#endif  // NODE_BASE_SECOND_TEXT_H_
