/*
 * Field calls append to one string that starts as the opening brace; Done closes it and moves it
 * out, so a builder serves one record.
 */
#include "base/record.h"

#include <fmt/format.h>

namespace base {

void RecordText::name(std::string_view field) {
  // Size 1 means only the brace is there, so the first field gets no blank.
  if (out.size() > 1) out.push_back(' ');
  out.append(field);
  out.push_back(':');
}

RecordText& RecordText::Text(std::string_view field, std::string_view value) {
  name(field);
  out.append(value);
  return *this;
}

RecordText& RecordText::Uint(std::string_view field, uint64_t value) {
  name(field);
  fmt::format_to(std::back_inserter(out), "{}", value);
  return *this;
}

RecordText& RecordText::Int(std::string_view field, int64_t value) {
  name(field);
  fmt::format_to(std::back_inserter(out), "{}", value);
  return *this;
}

std::string RecordText::Done() {
  out.push_back('}');
  return std::move(out);
}

}  // namespace base
