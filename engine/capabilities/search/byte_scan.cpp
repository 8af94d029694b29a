#include "engine/capabilities/search/byte_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vintrel::search {
namespace {

// How common each byte value is in source code, documentation and plain text, from 0 (the rarest)
// to 255 (the space). Counted over a C code base with its documentation, this program's own
// sources and a folder of text documents; only the order matters.
constexpr std::array<unsigned char, 256> kByteRank = {
    39,  0,   7,   2,   31,  13,  23,  24,  65,  242, 245, 22,  25,  9,   40,  47,  46,  16,  32,
    8,   21,  33,  60,  55,  44,  28,  29,  19,  73,  20,  50,  45,  255, 164, 208, 190, 148, 165,
    176, 169, 223, 224, 220, 172, 233, 232, 221, 234, 240, 214, 211, 199, 196, 192, 194, 180, 197,
    185, 200, 219, 209, 225, 227, 114, 162, 215, 193, 213, 204, 228, 198, 195, 186, 218, 158, 175,
    206, 205, 207, 201, 202, 167, 217, 216, 222, 191, 179, 183, 187, 174, 161, 181, 170, 184, 140,
    248, 178, 249, 231, 244, 243, 254, 237, 230, 235, 252, 177, 203, 241, 236, 247, 246, 239, 182,
    250, 251, 253, 238, 226, 212, 229, 210, 173, 189, 171, 188, 156, 27,  146, 111, 144, 137, 139,
    112, 93,  122, 115, 87,  92,  138, 145, 108, 96,  129, 48,  79,  83,  105, 134, 119, 128, 106,
    123, 103, 143, 125, 149, 117, 97,  80,  157, 57,  78,  104, 94,  120, 101, 107, 113, 81,  100,
    130, 98,  124, 135, 133, 141, 58,  89,  127, 84,  82,  118, 110, 153, 109, 142, 151, 152, 147,
    88,  121, 11,  126, 159, 131, 6,   61,  53,  54,  5,   72,  30,  90,  38,  75,  85,  62,  4,
    63,  18,  102, 3,   77,  51,  68,  34,  71,  35,  95,  26,  99,  76,  42,  67,  74,  66,  155,
    160, 168, 166, 163, 154, 150, 36,  132, 116, 91,  70,  136, 52,  43,  10,  86,  14,  59,  56,
    69,  15,  41,  17,  64,  12,  49,  37,  1,
};

constexpr unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

constexpr unsigned char ascii_upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

#if defined(__x86_64__)
// The wide scans, each for as many whole vectors as fit. A scan for the literal looks at the
// starting places from `at` on, leaves `at` at the first one it did not look at and gives the
// first place where `verify` holds; a count leaves `at` at the first byte it did not count.
// x86-64 always has SSE2; AVX2 is used where the processor has it. `kFold` says whether a probe
// has two forms; an exact literal saves the second comparison of each byte.

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

template <bool kFold, typename Verify>
std::size_t scan_sse2(const char* base, std::size_t& at, std::size_t last,
                      const std::array<LiteralFinder::Probe, 2>& probes, const Verify& verify) {
  const auto& [first, second] = probes;
  const __m128i first_lower = _mm_set1_epi8(static_cast<char>(first.lower));
  const __m128i first_upper = _mm_set1_epi8(static_cast<char>(first.upper));
  const __m128i second_lower = _mm_set1_epi8(static_cast<char>(second.lower));
  const __m128i second_upper = _mm_set1_epi8(static_cast<char>(second.upper));
  const auto is = [](__m128i v, __m128i lower, __m128i upper) {
    if constexpr (kFold) return _mm_or_si128(_mm_cmpeq_epi8(v, lower), _mm_cmpeq_epi8(v, upper));
    return _mm_cmpeq_epi8(v, lower);
  };
  // A load reaches at most `last + offset`, inside the text.
  for (; at + 15 <= last; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + first.offset));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + second.offset));
    const __m128i in_place =
        _mm_and_si128(is(a, first_lower, first_upper), is(b, second_lower, second_upper));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(in_place)); mask != 0;
         mask &= mask - 1) {
      const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (verify(base + candidate)) return candidate;
    }
  }
  return std::string_view::npos;
}

// The two probes' bytes in every lane, each in its two forms (the same twice unless folding).
struct ProbeLanes {
  __m256i first_lower;
  __m256i first_upper;
  __m256i second_lower;
  __m256i second_upper;
};

// The places from `at` (bit i: place `at + i`) where both probes are in place.
template <bool kFold>
__attribute__((target("avx2"))) __m256i
in_place_avx2(const char* base, std::size_t at, const std::array<LiteralFinder::Probe, 2>& probes,
              const ProbeLanes& lanes) {
  const __m256i a =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + probes[0].offset));
  const __m256i b =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at + probes[1].offset));
  if constexpr (kFold) {
    return _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, lanes.first_lower),
                                            _mm256_cmpeq_epi8(a, lanes.first_upper)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(b, lanes.second_lower),
                                            _mm256_cmpeq_epi8(b, lanes.second_upper)));
  }
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, lanes.first_lower),
                          _mm256_cmpeq_epi8(b, lanes.second_lower));
}

// The first place of `mask` (bit i: place `from + i`) where `verify` holds.
template <typename Verify>
std::size_t verify_mask(const char* base, std::size_t from, unsigned mask, const Verify& verify) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t candidate = from + static_cast<std::size_t>(__builtin_ctz(mask));
    if (verify(base + candidate)) return candidate;
  }
  return std::string_view::npos;
}

template <bool kFold, typename Verify>
__attribute__((target("avx2"))) std::size_t
scan_avx2(const char* base, std::size_t& at, std::size_t last,
          const std::array<LiteralFinder::Probe, 2>& probes, const Verify& verify) {
  const auto& [first, second] = probes;
  const ProbeLanes lanes{_mm256_set1_epi8(static_cast<char>(first.lower)),
                         _mm256_set1_epi8(static_cast<char>(first.upper)),
                         _mm256_set1_epi8(static_cast<char>(second.lower)),
                         _mm256_set1_epi8(static_cast<char>(second.upper))};
  // Two vectors a round: where neither has a candidate, which is nearly everywhere, the round
  // costs one test.
  for (; at + 63 <= last; at += 64) {
    const __m256i low = in_place_avx2<kFold>(base, at, probes, lanes);
    const __m256i high = in_place_avx2<kFold>(base, at + 32, probes, lanes);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high)) != 0) continue;
    const auto low_mask = static_cast<unsigned>(_mm256_movemask_epi8(low));
    if (const std::size_t hit = verify_mask(base, at, low_mask, verify);
        hit != std::string_view::npos) {
      return hit;
    }
    const auto high_mask = static_cast<unsigned>(_mm256_movemask_epi8(high));
    if (const std::size_t hit = verify_mask(base, at + 32, high_mask, verify);
        hit != std::string_view::npos) {
      return hit;
    }
  }
  for (; at + 31 <= last; at += 32) {
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_epi8(in_place_avx2<kFold>(base, at, probes, lanes)));
    if (const std::size_t hit = verify_mask(base, at, mask, verify);
        hit != std::string_view::npos) {
      return hit;
    }
  }
  return std::string_view::npos;
}

// The wide scans one after the other, the widest first.
template <bool kFold, typename Verify>
std::size_t scan_wide(const char* base, std::size_t& at, std::size_t last,
                      const std::array<LiteralFinder::Probe, 2>& probes, const Verify& verify) {
  if (has_avx2()) {
    if (const std::size_t hit = scan_avx2<kFold>(base, at, last, probes, verify);
        hit != std::string_view::npos) {
      return hit;
    }
  }
  return scan_sse2<kFold>(base, at, last, probes, verify);
}

// Equal bytes are counted per lane, 255 vectors at most before the lanes are summed.
std::uint64_t count_sse2(const char* base, std::size_t& at, std::size_t size, char byte) {
  const __m128i wanted = _mm_set1_epi8(byte);
  std::uint64_t count = 0;
  while (size - at >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int i = 0; i < 255 && size - at >= 16; ++i, at += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, wanted));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  return count;
}

__attribute__((target("avx2"))) std::uint64_t count_avx2(const char* base, std::size_t& at,
                                                         std::size_t size, char byte) {
  const __m256i wanted = _mm256_set1_epi8(byte);
  std::uint64_t count = 0;
  while (size - at >= 32) {
    __m256i lanes = _mm256_setzero_si256();
    for (int i = 0; i < 255 && size - at >= 32; ++i, at += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + at));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v, wanted));
    }
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    count += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  return count;
}
#endif

}  // namespace

LiteralFinder::LiteralFinder(std::string_view literal, Case mode) : literal_(literal), mode_(mode) {
  if (mode_ == Case::FoldAscii) {
    std::transform(literal_.begin(), literal_.end(), literal_.begin(), [](char c) {
      return static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    });
  }
  const auto probe_at = [this](std::size_t offset) {
    const auto byte = static_cast<unsigned char>(literal_[offset]);
    const unsigned char upper = mode_ == Case::FoldAscii ? ascii_upper(byte) : byte;
    return Probe{offset, byte, upper};
  };
  // A letter that matches either case is as common as its more common form.
  const auto rank = [](const Probe& probe) {
    return std::max(kByteRank[probe.lower], kByteRank[probe.upper]);
  };
  if (literal_.empty()) return;
  probes_[0] = probe_at(0);
  for (std::size_t i = 1; i < literal_.size(); ++i) {
    if (rank(probe_at(i)) < rank(probes_[0])) probes_[0] = probe_at(i);
  }
  probes_[1] = probes_[0];
  bool second = false;
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    if (i == probes_[0].offset) continue;
    if (!second || rank(probe_at(i)) < rank(probes_[1])) {
      probes_[1] = probe_at(i);
      second = true;
    }
  }
}

bool LiteralFinder::matches_at(const char* at) const {
  if (mode_ == Case::Exact) return std::memcmp(at, literal_.data(), literal_.size()) == 0;
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(literal_[i])) {
      return false;
    }
  }
  return true;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t size = literal_.size();
  if (from > text.size()) return std::string_view::npos;
  if (size == 0) return from;
  if (text.size() - from < size) return std::string_view::npos;
  const char* const base = text.data();
  const std::size_t last = text.size() - size;  // the last place the literal can start
  const auto verify = [this](const char* at) {
    return matches_at(at);
  };
  std::size_t at = from;
#if defined(__x86_64__)
  if (const std::size_t hit = mode_ == Case::Exact
                                  ? scan_wide<false>(base, at, last, probes_, verify)
                                  : scan_wide<true>(base, at, last, probes_, verify);
      hit != std::string_view::npos) {
    return hit;
  }
#endif
  const auto is = [](unsigned char byte, const Probe& probe) {
    return byte == probe.lower || byte == probe.upper;
  };
  const Probe& first = probes_[0];
  const Probe& second = probes_[1];
  for (; at <= last; ++at) {
    if (is(static_cast<unsigned char>(base[at + first.offset]), first) &&
        is(static_cast<unsigned char>(base[at + second.offset]), second) && matches_at(base + at)) {
      return at;
    }
  }
  return std::string_view::npos;
}

std::uint64_t count_byte(std::string_view text, char byte) {
  const char* const base = text.data();
  std::size_t at = 0;
  std::uint64_t count = 0;
#if defined(__x86_64__)
  if (has_avx2()) count += count_avx2(base, at, text.size(), byte);
  count += count_sse2(base, at, text.size(), byte);
#endif
  for (; at < text.size(); ++at) count += base[at] == byte ? 1 : 0;
  return count;
}

}  // namespace vintrel::search
