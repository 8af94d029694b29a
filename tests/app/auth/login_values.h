// Values the login and account tests share: the manual clock's wall start and a pending browser
// login's id.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane::testing {

// 1,700,000,000 s after the epoch, in milliseconds: the manual clock's wall start.
inline constexpr std::int64_t kNowMs = 1'700'000'000'000;
inline constexpr std::string_view kSid = "6f1c2b9e-3f0a-4c1d-9a8b-7e6d5c4b3a21";

}  // namespace kelvane::testing
