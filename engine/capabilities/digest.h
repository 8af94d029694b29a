// The SHA-256 digest of a text, as lowercase hexadecimal: the hash that content and descriptor
// identities are named by.
//
//   const std::string hash = sha256_hex(bytes);  // 64 digits; empty only when OpenSSL fails
#pragma once

#include <string>
#include <string_view>

namespace vintrel::capabilities {

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace vintrel::capabilities
