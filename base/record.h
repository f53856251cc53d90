// Text form of records and lists as the log shows them: a record as its field
// names and values in braces, {Address:abc Amount:45 Epoch:1}, texts unquoted
// and an empty text as nothing; a list as its elements in brackets separated
// by single blanks, [] when empty. Pure; safe from any thread.
#ifndef NODE_BASE_RECORD_H_
#define NODE_BASE_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Builds one record's text, field by field in declaration order.
class RecordText {
 public:
  RecordText& Text(std::string_view name, std::string_view value);
  RecordText& Uint(std::string_view name, uint64_t value);
  RecordText& Int(std::string_view name, int64_t value);
  // The finished "{...}".
  std::string Done();

 private:
  void name(std::string_view field);
  std::string out = "{";
};

// Selects every element (see ListText).
struct KeepAll {
  template <class T>
  bool operator()(const T&) const {
    return true;
  }
};

// "[e1 e2 ...]" with each element rendered by `render`; with `keep`, only
// the elements it selects.
template <class T, class Render, class Keep = KeepAll>
std::string ListText(const std::vector<T>& items, Render render, Keep keep = {}) {
  std::string out = "[";
  bool first = true;
  for (const T& item : items) {
    if (!keep(item)) continue;
    if (!first) out.push_back(' ');
    first = false;
    out += render(item);
  }
  out.push_back(']');
  return out;
}

}  // namespace base

#endif  // NODE_BASE_RECORD_H_
