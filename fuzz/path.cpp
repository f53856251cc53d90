// Fuzz target: the path cleaner and the router. The input reads
// "METHOD TARGET\nBODY"; without a blank it is the target alone, sent as GET.
// A request for a route of the registry meets the same small registry (see
// populate), so that its handler has stakes to withdraw, pages to read and
// rewards to claim.
//
// Properties: CleanPath of any text starts with '/', holds no empty, "." or
// ".." segment, keeps a trailing slash and is left unchanged by a second
// cleaning; Route never crashes and answers only 200, 301, 400, 404 or 405;
// a 301's Location holds no control character or blank, and its path, once
// decoded, is clean, so following it is never redirected again.
#include <string>
#include <string_view>

#include "api/path.h"
#include "api/router.h"
#include "base/log.h"
#include "consensus/pos.h"
#include "fuzz/check.h"
#include "token/token.h"

namespace {

namespace http = boost::beast::http;

bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    rest = slash == rest.npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

void checkCleanPath(std::string_view path) {
  const std::string clean = api::CleanPath(path);
  FUZZ_CHECK(isClean(clean));
  FUZZ_CHECK(api::CleanPath(clean) == clean);
  if (clean != "/") FUZZ_CHECK(clean.ends_with('/') == path.ends_with('/'));
}

// What the registry holds ahead of a request.
enum class State { empty, staked, paid };

// The state a request for `target` meets, by the path the router compares:
// the routes of the registry meet stakes, the ones that claim or show
// rewards an epoch paid. Any other request meets an empty registry: its
// first record makes each of the registry's maps lay out all its shards,
// and paying an epoch walks them all, which costs many times the rest of an
// input.
State stateFor(std::string_view target) {
  auto split = api::SplitTarget(target);
  if (!split.ok()) return State::empty;
  auto decoded = api::DecodePath(split.value().path);
  if (!decoded.ok()) return State::empty;
  const std::string& path = decoded.value();
  if (path == "/claim-rewards" || path == "/account") return State::paid;
  if (path == "/stake" || path == "/unstake" || path == "/status" || path == "/validators" ||
      path == "/delegations") {
    return State::staked;
  }
  return State::empty;
}

// Two validators, V and W, and two delegations, one to each; the second
// delegator's address needs escaping in JSON. Paid, epoch 1 is paid, so
// each of them has a reward to claim.
void populate(consensus::Registry& registry, token::Token& token, State state) {
  if (state == State::empty) return;
  FUZZ_CHECK(registry.StakeTokens("V", "", 1000, "validator").ok());
  FUZZ_CHECK(registry.StakeTokens("W", "", 5000, "validator").ok());
  FUZZ_CHECK(registry.StakeTokens("D", "V", 500, "delegator").ok());
  FUZZ_CHECK(registry.StakeTokens("<a&b>", "W", 2000, "delegator").ok());
  if (state == State::paid) FUZZ_CHECK(!registry.DistributeRewards(1, token).empty());
}

api::Response route(std::string_view method, std::string_view target, std::string_view body) {
  const api::Request request{std::string(method), std::string(target), 11, std::string(body)};
  // A fresh registry per input: state from one input must not steer the next.
  consensus::Registry registry;
  auto token = token::NewToken("Quellmire", "QMR", 18, 0);
  populate(registry, *token, stateFor(target));
  api::NodeState node(registry, *token);
  node.SetAddress("node-address");
  node.MarkReady();  // a node past its start-up: /health answers 200
  return api::Route(request, node);
}

void checkRedirect(std::string_view method, const api::Response& response) {
  const std::string& location = response.location;
  FUZZ_CHECK(!location.empty());
  for (char c : location) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != '\x7f');
  auto split = api::SplitTarget(location);
  FUZZ_CHECK(split.ok());
  auto decoded = api::DecodePath(split.value().path);
  FUZZ_CHECK(decoded.ok() && api::CleanPath(decoded.value()) == decoded.value());
  FUZZ_CHECK(route(method, location, "").status != http::status::moved_permanently);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Staking logs a line per operation; the fuzzer needs none of them.
  static const bool quiet = (base::SetLogSink([](std::string_view) {}), true);
  FUZZ_CHECK(quiet);

  std::string_view input = fuzz::AsText(data, size);
  std::string_view method = "GET";
  if (size_t blank = input.find(' '); blank != input.npos) {
    method = input.substr(0, blank);
    input.remove_prefix(blank + 1);
  }
  const size_t newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  const std::string_view body = newline == input.npos ? "" : input.substr(newline + 1);

  checkCleanPath(target);
  const api::Response response = route(method, target, body);
  const http::status status = response.status;
  if (status == http::status::moved_permanently) {
    checkRedirect(method, response);
  } else {
    FUZZ_CHECK(status == http::status::ok || status == http::status::bad_request ||
               status == http::status::not_found || status == http::status::method_not_allowed);
  }
  return 0;
}
