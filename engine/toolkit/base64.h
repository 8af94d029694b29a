// Standard Base64 (RFC 4648, the "+/" alphabet, with "=" padding), for bytes that travel in JSON.
//
//   const std::string text = base64_encode(bytes);
//   if (auto back = base64_decode(text)) use(*back);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

// The encoding of `bytes`, padded to a multiple of four characters.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes of a padded encoding; none for any other text (white space, another alphabet, a
// length that is not a multiple of four, padding inside the text).
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vintrel
