// Fuzz target: the claim endpoint's query rule.
//
// Properties, for any query q: FirstQueryValue never crashes; a well-formed
// "address=..." piece ahead of q always wins; one appended after q counts
// only when q has no address piece of its own.
#include <optional>
#include <string>
#include <string_view>

#include "api/query.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view q = fuzz::AsText(data, size);
  const std::optional<std::string> own = api::FirstQueryValue(q, "address");

  std::string ahead = "address=A%26b+c&";
  ahead += q;
  FUZZ_CHECK(api::FirstQueryValue(ahead, "address") == "A&b c");

  std::string behind(q);
  behind += "&address=Z";
  FUZZ_CHECK(api::FirstQueryValue(behind, "address") == own.value_or("Z"));
  return 0;
}
