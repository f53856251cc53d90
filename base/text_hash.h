// base::HashText: the hash that the node's hash tables place addresses by.
//
// Addresses come from clients, so the hash is keyed: SipHash-1-3 under a
// 128-bit key drawn from the kernel's random source once per process. An
// unkeyed hash lets a client compute, offline, any number of addresses that
// share one hash value. Stored, they all land on the same place of a table,
// and every lookup or insert of one of them compares against all the
// others, so storing them costs the node time that grows with their square,
// under the registry's lock. Without the key such addresses cannot be
// chosen. The values differ from one run of the node to the next.
//
// OpenSSL has SipHash too, behind its EVP_MAC interface, but its set-up per
// message costs several times the hash itself, on a path that hashes one or
// two addresses a request.
//
// Safe from any thread: the key is drawn once, on first use, and only read
// after.
#ifndef NODE_BASE_TEXT_HASH_H_
#define NODE_BASE_TEXT_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// SipHash-1-3 of `text` under the 16 bytes of `key`, as a 64-bit value
// (the key's and the words' bytes are read little-endian).
uint64_t SipHash13(const std::array<unsigned char, 16>& key, std::string_view text) noexcept;

// SipHash13 under this process's own key.
size_t HashText(std::string_view text) noexcept;

// HashText as the hash of a standard container of strings; it takes a
// string_view too, so a lookup by an address held as a view copies nothing
// (with std::equal_to<> as the container's equality).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return HashText(text); }
};

}  // namespace base

#endif  // NODE_BASE_TEXT_HASH_H_
