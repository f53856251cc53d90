// filled_node: the node started with a registry that already holds many
// validators and delegations, for the load benchmarks of a large registry.
// It is a benchmark tool, not the node: the node itself reads no command
// line and starts empty.
//
//   filled_node VALIDATORS [DELEGATIONS]
//
// Before relay::Run starts the node as usual (its API, its reward task 10 s
// later), the process-wide registry gets validators "v0" .. "v<N-1>", each
// with its own stake of 1000, and delegations "d0" .. "d<D-1>" (D defaults to
// N / 10), delegation j of 10^9 units to validator v<(j * 7919) % N>, so each
// delegation has a validator of its own while D <= N and a run can withdraw
// small amounts from them for a long time. bench/wrk/growth.lua picks its
// addresses by the same rules.
//
// Prints one line before Run, "fill validators=N delegations=D seconds=S
// rss_start_kib=A rss_validators_kib=B rss_delegations_kib=C", the resident
// size read from /proc/self/status before the fill, after the validators and
// after the delegations. Single-threaded until Run, which starts the node's
// threads.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/relay/run.h"
#include "consensus/pos.h"

namespace {

// Spreads the delegations over the validators; prime, so that j -> j * stride
// mod N is one-to-one for every N that it does not divide.
constexpr uint64_t delegationStride = 7919;
constexpr uint64_t validatorStake = 1000;
constexpr uint64_t delegationStake = 1000000000;

std::optional<uint64_t> parseCount(const char* text) {
  uint64_t value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The process's resident set size in KiB, 0 if /proc cannot tell.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// "<prefix><n>" into `out`, reusing its buffer.
std::string_view numbered(std::string& out, char prefix, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 characters hold any 64-bit number
  out.assign(1, prefix);
  out.append(digits, end);
  return out;
}

// Stakes through the registry's own entry point, as the API does; a failure
// means the fill is not what the benchmark expects, so it stops the tool.
void mustStake(consensus::Registry& registry, std::string_view address, std::string_view target,
               uint64_t amount, std::string_view type) {
  if (base::Error err = registry.StakeTokens(address, target, amount, type); !err.ok()) {
    std::fprintf(stderr, "filled_node: stake of %.*s failed: %s\n",
                 static_cast<int>(address.size()), address.data(), err.message().c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<uint64_t> validators = argc >= 2 ? parseCount(argv[1]) : std::nullopt;
  std::optional<uint64_t> delegations;
  if (argc >= 3) {
    delegations = parseCount(argv[2]);
  } else if (validators) {
    delegations = *validators / 10;
  }
  if (argc > 3 || !validators || !delegations || (*delegations > 0 && *validators == 0)) {
    std::fprintf(stderr,
                 "usage: filled_node VALIDATORS [DELEGATIONS] (delegations need a validator)\n");
    return 2;
  }

  const long rssStart = residentKib();
  const auto start = std::chrono::steady_clock::now();
  consensus::Registry& registry = consensus::DefaultRegistry();
  std::string address, target;
  for (uint64_t i = 0; i < *validators; ++i) {
    mustStake(registry, numbered(address, 'v', i), "", validatorStake, "validator");
  }
  const long rssValidators = residentKib();
  for (uint64_t j = 0; j < *delegations; ++j) {
    mustStake(registry, numbered(address, 'd', j),
              numbered(target, 'v', (j * delegationStride) % *validators), delegationStake,
              "delegator");
  }
  const long rssDelegations = residentKib();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "fill validators=%llu delegations=%llu seconds=%.3f rss_start_kib=%ld "
      "rss_validators_kib=%ld rss_delegations_kib=%ld\n",
      static_cast<unsigned long long>(*validators), static_cast<unsigned long long>(*delegations),
      seconds, rssStart, rssValidators, rssDelegations);
  std::fflush(stdout);
  return relay::Run();
}
