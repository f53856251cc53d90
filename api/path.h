// The request path as the router sees it: the request-target split into its
// parts, the percent-decoded path, its clean form and its encoding for a
// Location header.
//
// Pure functions on the caller's text; safe from any thread.
#ifndef NODE_API_PATH_H_
#define NODE_API_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace api {

// A request-target cut into the pieces a redirect rebuilds. All three view
// the target they were split from, exactly as received.
struct Target {
  std::string_view origin;  // "http://host:8080" of an absolute-form target; else empty
  std::string_view path;    // percent-encoded
  std::string_view rest;    // "?query", or empty when there is no '?'

  // The raw query, without its '?'.
  std::string_view query() const { return rest.empty() ? rest : rest.substr(1); }
};

// Splits an origin-form ("/a?b") or absolute-form ("http://h/a?b") target; a
// target without a leading slash and without a scheme counts as a path. Fails
// with "invalid request target" for a target holding a control character or
// a blank, and for an absolute-form target that is no valid URI. The
// asterisk form "*" is the caller's to handle.
[[nodiscard]] base::Result<Target> SplitTarget(std::string_view target);

// `encoded` with its percent escapes decoded ("%2F" becomes '/', '+' stays).
// Fails with "invalid URL escape in path" for a '%' not followed by two hex
// digits.
[[nodiscard]] base::Result<std::string> DecodePath(std::string_view encoded);

// The lexical clean form of a decoded path: rooted at '/', doubled slashes
// collapsed, "." dropped, ".." resolved without climbing above the root, a
// trailing slash kept when `path` had one; the empty path becomes "/".
// A path is clean when CleanPath leaves it unchanged.
std::string CleanPath(std::string_view path);

// `path` percent-encoded for a Location header: every byte except letters,
// digits, "-_.~" and "$&+,/:;=@" becomes %XX with upper-case hex digits.
std::string EncodePath(std::string_view path);

}  // namespace api

#endif  // NODE_API_PATH_H_
