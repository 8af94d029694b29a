/*
 * Turns a path into a fixed-length key in two steps: path_hash_input reduces the path to its
 * component bytes plus a running count, and path_key hashes such bytes and spells the result in
 * hex. The caller passes the first result to the second, so the count rule is settled before
 * hashing.
 */
#include "engine/capabilities/siphash/path_key.h"

#include <algorithm>
#include <bit>

#include "engine/capabilities/siphash/siphash.h"
#include "engine/toolkit/log.h"

namespace vintrel::siphash {
namespace {

constexpr unsigned kCompressionRounds = 1;
constexpr unsigned kFinalizationRounds = 3;
constexpr int kCountRotationBits = 2;
constexpr std::size_t kHexDigits = 16;

}  // namespace

std::string path_hash_input(std::string_view path, LengthCount count_rule) {
  std::string fed;
  std::uint64_t count = 0;
  std::size_t start = 0;
  // The inclusive bound lets an empty path or a trailing "/" give one last empty component, which
  // is skipped.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    // A "." after a separator names the folder it follows; one at the very start is kept, as a
    // relative path's own first component.
    const bool skipped = component.empty() || (component == "." && start > 0);
    if (!skipped) {
      fed += component;
      count += component.size();
      // For "/home/a", 4 rotates to 1, then 1 + 1 = 2 rotates to 0x8000000000000000 as its bit
      // wraps round; Sum would give 5.
      if (count_rule == LengthCount::SumRotated) count = std::rotr(count, kCountRotationBits);
    }
    start = end + 1;
  }
  for (int i = 0; i < 8; ++i) fed += static_cast<char>((count >> (8 * i)) & 0xff);
  return fed;
}

std::string hex_digits_16(std::uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string key(kHexDigits, '0');
  for (std::size_t i = 0; i < kHexDigits; ++i)
    key[kHexDigits - 1 - i] = kDigits[(value >> (4 * i)) & 0xf];
  return key;
}

std::optional<std::string> path_key(std::string_view input, std::string_view component) {
  const auto hashed = sip_hash(SipKey{}, kCompressionRounds, kFinalizationRounds, input);
  if (!hashed) {
    log::line(component, hashed.error());
    return std::nullopt;
  }
  return hex_digits_16(*hashed);
}

}  // namespace vintrel::siphash
