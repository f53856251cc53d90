/*
 * Walks the raw query piece by piece and decodes a value only once its name has matched.
 */
#include "api/query.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace api {

std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name) {
  namespace urls = boost::urls;
  const urls::encoding_opts plusIsBlank(/*space_as_plus=*/true);
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // Moved on before the checks, so that each continue below goes to the next piece.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) continue;

    size_t eq = piece.find('=');
    auto key = urls::make_pct_string_view(piece.substr(0, eq));
    auto value = urls::make_pct_string_view(eq == std::string_view::npos ? std::string_view()
                                                                         : piece.substr(eq + 1));
    // A malformed piece is passed over even when its name matches: for limit, "limit=%zz&limit=5"
    // gives "5".
    if (!key || !value) continue;
    if (urls::decode_view(*key, plusIsBlank) == name) return value->decode(plusIsBlank);
  }
  return std::nullopt;
}

}  // namespace api
