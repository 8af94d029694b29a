#include "engine/capabilities/tools/encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "engine/kernel/text.h"
#include "engine/kernel/utf8.h"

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

constexpr std::size_t kChunkBytes = 16 * 1024;

// One conversion descriptor, closed on every path out of the conversion.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `input`. A malformed or unrepresentable sequence, or one cut off at the end,
  // fails the whole conversion unless `on_invalid` consumes it: it gets the remaining input and
  // the output so far, and returns how many bytes it consumed (0 to fail).
  template <class OnInvalid>
  std::optional<std::string> run(std::string_view input, OnInvalid on_invalid) {
    std::string out;
    char* in = const_cast<char*>(input.data());
    std::size_t in_left = input.size();
    char buffer[kChunkBytes];
    while (in_left > 0) {
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t rc = iconv(cd_, &in, &in_left, &dst, &dst_left);
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (rc != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno != EILSEQ) return std::nullopt;  // EINVAL: a sequence cut off at the end
      const std::size_t used = on_invalid(std::string_view(in, in_left), out);
      if (used == 0) return std::nullopt;
      in += used;
      in_left -= used;
    }
    // Flush any shift state; none of the encodings here keep one, but the call is cheap.
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    if (iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    return out;
  }

 private:
  iconv_t cd_;
};

std::optional<std::string> convert(const char* to, const char* from, std::string_view input) {
  Converter converter(to, from);
  if (!converter.ok()) return std::nullopt;
  return converter.run(input, [](std::string_view, std::string&) { return std::size_t{0}; });
}

std::optional<std::string> decode_gb18030(std::string_view bytes) {
  Converter converter("UTF-8", "GB18030");
  if (!converter.ok()) return std::nullopt;
  // iconv stops at the first byte of the sequence it cannot read, so a 0x80 seen here is a lead
  // byte (as a trail byte it would have been read with its lead).
  auto text = converter.run(bytes, [](std::string_view rest, std::string& out) {
    if (static_cast<unsigned char>(rest.front()) != kGbEuroByte) return std::size_t{0};
    out.append(kEuroSign);
    return std::size_t{1};
  });
  if (text) replace_all(*text, kPrivateUseE5E5, kIdeographicSpace);
  return text;
}

std::optional<std::string> encode_gb18030(std::string_view text) {
  if (!utf8::is_valid(text) || text.find(kPrivateUseE5E5) != std::string_view::npos) {
    return std::nullopt;
  }
  return convert("GB18030", "UTF-8", text);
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
  if (bytes.starts_with(kUtf16LeBom)) return convert("UTF-8", "UTF-16LE", bytes.substr(2));
  if (bytes.starts_with(kUtf16BeBom)) return convert("UTF-8", "UTF-16BE", bytes.substr(2));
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
