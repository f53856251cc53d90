#include "api/path.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace api {
namespace {

namespace urls = boost::urls;

// The bytes a path keeps unescaped in a Location header.
constexpr urls::grammar::lut_chars locationPathChars = urls::unreserved_chars + "$&+,/:;=@";

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `target` opens with a URI scheme and its colon ("http:"): the
// absolute form. Anything else is read as a path.
bool hasScheme(std::string_view target) {
  if (target.empty() || !isAsciiAlpha(target.front())) return false;
  for (char c : target.substr(1)) {
    if (c == ':') return true;
    bool schemeChar = isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!schemeChar) return false;
  }
  return false;
}

}  // namespace

base::Result<Target> SplitTarget(std::string_view target) {
  // The HTTP parser lets none of these through; refusing them here as well
  // keeps the raw query, which a redirect copies into Location, free of
  // line breaks whoever calls the router.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\x7f') {
      return base::Error("invalid request target");
    }
  }
  if (!hasScheme(target)) {
    size_t q = target.find('?');
    if (q == std::string_view::npos) return Target{{}, target, {}};
    return Target{{}, target.substr(0, q), target.substr(q)};
  }
  auto parsed = urls::parse_absolute_uri(target);
  if (!parsed) return base::Error("invalid request target");
  std::string_view path = parsed->encoded_path();
  auto pathStart = static_cast<size_t>(path.data() - target.data());
  return Target{target.substr(0, pathStart), path, target.substr(pathStart + path.size())};
}

base::Result<std::string> DecodePath(std::string_view encoded) {
  // Most paths hold no escape at all.
  if (encoded.find('%') == std::string_view::npos) return std::string(encoded);
  auto checked = urls::make_pct_string_view(encoded);
  if (!checked) return base::Error("invalid URL escape in path");
  return checked->decode();
}

std::string CleanPath(std::string_view path) {
  // Built as "/" followed by "segment/" for each kept segment, so ".." can
  // drop back to the previous slash; the final slash goes unless `path`
  // ended in one.
  std::string out = "/";
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
    } else if (segment != ".") {
      out.append(segment);
      out.push_back('/');
    }
    i = end;
  }
  if (out.size() > 1 && path.back() != '/') out.pop_back();
  return out;
}

std::string EncodePath(std::string_view path) { return urls::encode(path, locationPathChars); }

}  // namespace api
