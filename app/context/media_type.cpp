#include "app/context/media_type.h"

#include <array>

namespace kelvane::context {
namespace {

using namespace std::string_view_literals;

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Formats whose first bytes name them. RIFF containers (WAVE, WebP) name their format at offset
// 8; the "RIFF" itself says nothing, so it is not listed alone.
constexpr std::array kSignatures = {
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    Signature{0, "true"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "ttcf"sv, "font/collection"sv},
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{8, "WEBP"sv, "image/webp"sv},
    Signature{4, "ftypavif"sv, "image/avif"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{8, "WAVE"sv, "audio/wav"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/flac"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
};

struct Extension {
  std::string_view suffix;
  std::string_view type;
};

// Text formats have no signature; their extension decides, before any sniffing, so that a
// script that happens to begin with "BM" or "ID3" is still served as a script (module loading
// refuses any other type).
constexpr std::array kTextExtensions = {
    Extension{".js", "text/javascript"},
    Extension{".css", "text/css"},
    Extension{".html", "text/html"},
    Extension{".svg", "image/svg+xml"},
};

constexpr std::string_view kBinary = "application/octet-stream";

}  // namespace

std::optional<std::string_view> sniffed_media_type(std::string_view content) {
  for (const Signature& signature : kSignatures) {
    if (content.size() < signature.offset + signature.magic.size()) continue;
    if (content.substr(signature.offset, signature.magic.size()) != signature.magic) continue;
    if (signature.offset == 8 && !content.starts_with("RIFF")) continue;
    return signature.type;
  }
  return std::nullopt;
}

std::string_view media_type(std::string_view key, std::string_view content) {
  for (const Extension& extension : kTextExtensions) {
    if (key.ends_with(extension.suffix)) return extension.type;
  }
  return sniffed_media_type(content).value_or(kBinary);
}

}  // namespace kelvane::context
