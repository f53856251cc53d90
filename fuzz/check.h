// Shared by the fuzz targets: the property check that stops a run, and the
// fuzzer's bytes as text.
//
// A failed check writes what broke to standard error and aborts, which
// libFuzzer records as a crash with its input; the replay main fails the same
// way. Stateless; each target runs on one thread.
#ifndef NODE_FUZZ_CHECK_H_
#define NODE_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// libFuzzer's entry point, which every target defines and the replay main
// calls once per input file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// The input bytes as a text view.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

// Aborts the run unless `cond` holds; kept on in every build type.
#define FUZZ_CHECK(cond) ((cond) ? static_cast<void>(0) : ::fuzz::Fail(#cond, __FILE__, __LINE__))

#endif  // NODE_FUZZ_CHECK_H_
