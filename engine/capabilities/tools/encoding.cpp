#include "engine/capabilities/tools/encoding.h"

#include <algorithm>
#include <cstddef>

#include "engine/capabilities/tools/iconv_converter.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::encoding {
namespace {

using text::ascii_lower;
using text::replace_all;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Where the Encoding Standard's gb18030 departs from the GB18030 tables of the C library: a lone
// 0x80 byte is the euro sign, 0xA3 0xA0 is the ideographic space (so U+E5E5, which the C library
// gives for it, has no encoding at all).
constexpr unsigned char kGbEuroByte = 0x80;
constexpr std::string_view kEuroSign = "\xE2\x82\xAC";
constexpr std::string_view kPrivateUseE5E5 = "\xEE\x97\xA5";
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

std::optional<std::string> decode_gb18030(std::string_view bytes) {
  std::optional<IconvConverter> converter = IconvConverter::open("UTF-8", "GB18030");
  if (!converter) return std::nullopt;
  std::string text;
  for (std::string_view rest = bytes;;) {
    const IconvConverter::Progress step = converter->convert(rest, text);
    rest.remove_prefix(step.consumed);
    if (step.stop == IconvConverter::Stop::End) break;
    // iconv stops at the first byte of the sequence it cannot read, so a 0x80 seen here is a
    // lead byte (as a trail byte it would have been read with its lead).
    if (step.stop != IconvConverter::Stop::Invalid ||
        static_cast<unsigned char>(rest.front()) != kGbEuroByte) {
      return std::nullopt;
    }
    text.append(kEuroSign);
    rest.remove_prefix(1);
  }
  if (!converter->flush(text)) return std::nullopt;
  replace_all(text, kPrivateUseE5E5, kIdeographicSpace);
  return text;
}

std::optional<std::string> encode_gb18030(std::string_view text) {
  if (!utf8::is_valid(text) || text.find(kPrivateUseE5E5) != std::string_view::npos) {
    return std::nullopt;
  }
  return convert_strict("GB18030", "UTF-8", text);
}

bool has_text_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  if (extension.size() < 2) return false;  // none, or a bare trailing dot
  const std::string_view name = std::string_view(extension).substr(1);
  if (!utf8::is_valid(name)) return false;
  const std::string lowered = ascii_lower(name);
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), lowered) !=
         kTextExtensions.end();
}

}  // namespace

std::optional<std::string> decode_text(const std::filesystem::path& path, std::string_view bytes) {
  if (!has_text_extension(path)) return std::nullopt;
  if (bytes.size() >= 3 && bytes.starts_with(kUtf8Bom)) {
    const std::string_view rest = bytes.substr(kUtf8Bom.size());
    if (!utf8::is_valid(rest)) return std::nullopt;
    return std::string(rest);
  }
  if (bytes.starts_with(kUtf16LeBom)) return convert_strict("UTF-8", "UTF-16LE", bytes.substr(2));
  if (bytes.starts_with(kUtf16BeBom)) return convert_strict("UTF-8", "UTF-16BE", bytes.substr(2));
  return decode_gb18030(bytes);
}

std::optional<std::string> encode(std::string_view text, FileEncoding encoding) {
  switch (encoding) {
  case FileEncoding::Utf8: return std::string(text);
  case FileEncoding::Gb18030: return encode_gb18030(text);
  }
  return std::nullopt;
}

}  // namespace vintrel::tools::encoding
