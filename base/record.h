// Text form of records and lists as the log shows them: a record as its field
// names and values in braces, {Address:abc Amount:45 Epoch:1}, texts unquoted
// and an empty text as nothing; a list as its elements in brackets separated
// by single blanks, [] when empty. Pure; safe from any thread.
#ifndef NODE_BASE_RECORD_H_
#define NODE_BASE_RECORD_H_

#include <cstdint>
#include <string>
#include <string_view>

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

// "[e1 e2 ...]" with each element of `items` (any range: a vector, or a
// filtered view of one) rendered by `render`.
template <class Range, class Render>
std::string ListText(Range&& items, Render render) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(' ');
    first = false;
    out += render(item);
  }
  out.push_back(']');
  return out;
}

}  // namespace base

#endif  // NODE_BASE_RECORD_H_
