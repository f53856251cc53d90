// filled_node: the node started with a registry that already holds many
// validators and delegations, for the load benchmarks of a large registry.
// It is a benchmark tool, not the node: the node itself reads no command
// line and starts empty.
//
//   filled_node VALIDATORS [DELEGATIONS]
//
// Before relay::Run starts the node as usual (its API, its reward task 10 s
// later), the process-wide registry gets N validators and D delegations (D
// defaults to N / 10) as bench/tools/registry_fill.h describes, through
// Registry::StakeTokens as the API stakes.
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

#include "bench/tools/registry_fill.h"
#include "cmd/relay/run.h"
#include "consensus/pos.h"

namespace {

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

// A failed fill is not what the benchmark expects, so it stops the tool.
void mustSucceed(const base::Error& err) {
  if (err.ok()) return;
  std::fprintf(stderr, "filled_node: a stake of the fill failed: %s\n", err.message().c_str());
  std::exit(2);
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
  mustSucceed(bench::StoreValidators(registry, *validators));
  const long rssValidators = residentKib();
  mustSucceed(bench::StoreDelegations(registry, *validators, *delegations));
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
