// Standard base64 (RFC 4648 alphabet, with padding), as image blocks, data URLs and issued keys
// carry bytes in text.
//
//   std::string text = base64::encode(png_bytes);           // "iVBORw0KGgo..."
//   auto bytes = base64::decode(text);                       // the same bytes back
//   auto bad = base64::decode("ab==cd==");                   // "invalid byte 99 at offset 4"
#pragma once

#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace vintrel::base64 {

// `bytes` in base64 with padding; any length.
[[nodiscard]] std::string encode(std::string_view bytes);

// Why a text did not decode: the offending byte and its offset, or the bad length.
struct DecodeError {
  std::string message;
};

// Decodes strict base64 with padding: no white space, no other alphabet, no byte after padding,
// a length that is a multiple of four. A lenient reading would turn a damaged key into other
// bytes instead of an error.
[[nodiscard]] Result<std::string, DecodeError> decode(std::string_view text);

}  // namespace vintrel::base64
