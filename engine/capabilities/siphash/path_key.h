// The keys that name a folder by its path: a SipHash-1-3 (both keys zero) of the path's
// components, written as 16 lowercase hexadecimal digits. The rewind stores and the MCP trust
// store name folders this way; the two differ only in how the running length count is kept.
//
//   std::string input = path_hash_input("/home/a/./proj/", LengthCount::SumRotated);
//   std::optional<std::string> key = path_key(input);  // none only without SipHash
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::siphash {

// How the count of hashed bytes that ends the input grows with each component.
enum class LengthCount {
  Sum,         // count + length
  SumRotated,  // (count + length) rotated right by 2 bits
};

// The bytes hashed for `path`: each component in order (split at "/", empty components skipped,
// and a "." directly after a separator skipped), then 8 little-endian bytes of the count.
[[nodiscard]] std::string path_hash_input(std::string_view path, LengthCount count);

// `value` as 16 lowercase hexadecimal digits, zero-padded.
[[nodiscard]] std::string hex_digits_16(std::uint64_t value);

// The hex digits of SipHash-1-3 (zero key) of `input`; none when OpenSSL has no SipHash (the
// failure is logged under `component`).
[[nodiscard]] std::optional<std::string> path_key(std::string_view input,
                                                  std::string_view component);

}  // namespace vintrel::siphash
