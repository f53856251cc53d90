#include "base/text_hash.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#include <sys/random.h>

namespace base {
namespace {

uint64_t loadLittle(const unsigned char* bytes, size_t count) {
  uint64_t word = 0;
  for (size_t i = 0; i < count; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

uint64_t loadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One compression round per message word.
  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// 16 bytes from getrandom(2), which waits only until the kernel's pool is
// first seeded, early in boot. Should the call be missing (a kernel before
// 3.17), std::random_device reads the same source another way.
std::array<unsigned char, 16> drawKey() {
  std::array<unsigned char, 16> key{};
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      std::random_device device;
      for (unsigned char& byte : key) byte = static_cast<unsigned char>(device());
      break;
    }
  }
  return key;
}

}  // namespace

uint64_t SipHash13(const std::array<unsigned char, 16>& key, std::string_view text) noexcept {
  const uint64_t k0 = loadLittle(key.data(), 8);
  const uint64_t k1 = loadLittle(key.data() + 8, 8);
  State s{k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261,
          k1 ^ 0x7465646279746573};
  const char* p = text.data();
  const size_t words = text.size() / 8;
  for (size_t i = 0; i < words; ++i, p += 8) s.absorb(loadWord(p));
  // The last word: the bytes left over, and the length's low byte on top.
  const size_t rest = text.size() % 8;
  s.absorb(loadLittle(reinterpret_cast<const unsigned char*>(p), rest) |
           uint64_t{static_cast<unsigned char>(text.size())} << 56);
  // Finalization: three rounds.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t HashText(std::string_view text) noexcept {
  static const std::array<unsigned char, 16> key = drawKey();
  return SipHash13(key, text);
}

}  // namespace base
