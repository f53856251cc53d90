// base: the JSON string writer, one log entry and the hash of an address.
#include <functional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text_hash.h"
#include "bench/micro/null_log.h"

namespace {

void BM_AppendJsonString(benchmark::State& state, std::string_view text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// The node's own address: 182 lower-case hex characters.
BENCHMARK_CAPTURE(BM_AppendJsonString, hex_address, std::string(182, 'a'));
BENCHMARK_CAPTURE(BM_AppendJsonString, short_ascii, "bench-0000001");
BENCHMARK_CAPTURE(BM_AppendJsonString, escapes, "<a href=\"x\">&\n\t\x01</a>\\");
BENCHMARK_CAPTURE(
    BM_AppendJsonString, utf8_and_invalid,
    "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc0\xaf \xed\xa0\x80");

// The log entry a claim without rewards writes, formatted in full and handed
// to a sink that drops it.
void BM_LogEntry(benchmark::State& state, std::string_view address) {
  bench::NullLog log;
  for (auto _ : state) base::Logf("Claiming rewards for {}: {}", address, "[]");
}
BENCHMARK_CAPTURE(BM_LogEntry, short_address, "nobody");
BENCHMARK_CAPTURE(BM_LogEntry, hex_address, std::string(182, 'a'));
BENCHMARK_CAPTURE(BM_LogEntry, control_characters, "a\nforged 2024/01/01 00:00:00 entry\r\x01");

void BM_LogPlain(benchmark::State& state) {
  bench::NullLog log;
  for (auto _ : state) base::Log("Distributing rewards for epoch 1...");
}
BENCHMARK(BM_LogPlain);

// The keyed hash the registry's maps and the ledger place an address by,
// beside the unkeyed one it replaced.
void BM_HashText(benchmark::State& state, std::string_view text) {
  for (auto _ : state) benchmark::DoNotOptimize(base::HashText(text));
}
void BM_StdHash(benchmark::State& state, std::string_view text) {
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>{}(text));
}
BENCHMARK_CAPTURE(BM_HashText, short_address, "bench-0000001");
BENCHMARK_CAPTURE(BM_HashText, hex_address, std::string(182, 'a'));
BENCHMARK_CAPTURE(BM_StdHash, short_address, "bench-0000001");
BENCHMARK_CAPTURE(BM_StdHash, hex_address, std::string(182, 'a'));

}  // namespace
