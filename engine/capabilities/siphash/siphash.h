// SipHash-c-d through OpenSSL's SIPHASH MAC, with the rounds set explicitly (OpenSSL's default is
// 2-4). One implementation for every keyed 64-bit hash of the host.
//
//   constexpr SipKey kZeroKey{};
//   VINTREL_TRY(std::uint64_t key, sip_hash(kZeroKey, 1, 3, bytes));  // SipHash-1-3
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace vintrel::siphash {

using SipKey = std::array<std::uint8_t, 16>;

// SipHash-c-d of `bytes` under `key`, as the 64-bit value whose little-endian bytes OpenSSL
// returns. Fails only when OpenSSL has no SipHash (a broken installation), with its text.
[[nodiscard]] Result<std::uint64_t, std::string> sip_hash(const SipKey& key,
                                                          unsigned compression_rounds,
                                                          unsigned finalization_rounds,
                                                          std::string_view bytes);

}  // namespace vintrel::siphash
