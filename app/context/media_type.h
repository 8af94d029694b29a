// The media type that the shell sends with a file of the front-end bundle.
//
//   media_type("/assets/logo-Ab12Cd34.png", bytes);  // "image/png", from the bytes' signature
//   media_type("/assets/index-Ab12Cd34.js", bytes);  // "text/javascript", from the extension
//
// Fonts, images and sounds are recognised by their content's signature; scripts, style sheets,
// HTML documents and SVG images go by their extension; anything else is
// "application/octet-stream".
#pragma once

#include <optional>
#include <string_view>

namespace kelvane::context {

// The type that the leading bytes of `content` announce (a font, image or sound format), if any.
[[nodiscard]] std::optional<std::string_view> sniffed_media_type(std::string_view content);

[[nodiscard]] std::string_view media_type(std::string_view key, std::string_view content);

}  // namespace kelvane::context
