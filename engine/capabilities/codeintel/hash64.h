// Hash64: a deterministic, well-mixed 64-bit hash fed piece by piece (FNV-1a over the bytes,
// finished with the SplitMix64 mixer), for the graph's node ids and the index's fingerprint.
// The same input gives the same value in every run and on every machine; it is no defence
// against chosen collisions, and its values never leave the process.
//
//   Hash64 hash;
//   hash.bytes(path.native());
//   hash.number(line);
//   std::uint64_t id = hash.finish();
#pragma once

#include <cstdint>
#include <string_view>

namespace vintrel::codeintel {

class Hash64 {
 public:
  // Feeds `text` followed by its length, so that ("ab", "c") and ("a", "bc") differ.
  void bytes(std::string_view text) {
    for (const char c : text) byte(static_cast<unsigned char>(c));
    number(text.size());
  }
  // Feeds the eight bytes of `value`, lowest first.
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(value >> (8 * i)));
  }
  [[nodiscard]] std::uint64_t finish() const {
    std::uint64_t z = state_ + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  void byte(unsigned char b) {
    state_ ^= b;
    state_ *= 0x100000001b3ULL;
  }

  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

}  // namespace vintrel::codeintel
