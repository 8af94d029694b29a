#include "engine/capabilities/tools/bash/output_text.h"

#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/capabilities/tools/iconv_converter.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::bash {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Below this length a text has too few zero bytes to tell UTF-16 from anything else.
constexpr std::size_t kMinBomlessUtf16Bytes = 8;

// The windows-1252 punctuation that also lies in the range IBM866 gives to Cyrillic letters:
// quotation marks, bullet, dashes and the trade mark sign.
constexpr std::array<unsigned char, 8> kWindows1252Punctuation = {0x91, 0x92, 0x93, 0x94,
                                                                  0x95, 0x96, 0x97, 0x99};

unsigned char byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// ---------------------------------------------------------------------------------------------
// UTF-16

enum class Utf16Order { Little, Big };

// The text of UTF-16 `bytes` (of even length). Unpaired surrogates become U+FFFD, or make the
// whole decoding fail when `strict`.
std::optional<std::string> decode_utf16(std::string_view bytes, Utf16Order order, bool strict) {
  const auto unit = [&](std::size_t i) -> char16_t {
    const unsigned char a = byte_at(bytes, i);
    const unsigned char b = byte_at(bytes, i + 1);
    return order == Utf16Order::Little ? static_cast<char16_t>(a | (b << 8))
                                       : static_cast<char16_t>((a << 8) | b);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return std::nullopt;
      utf8::append(out, 0xFFFD);
      continue;
    }
    utf8::append(out, u);
  }
  return out;
}

// Control characters other than white space: below 32 but tab to carriage return, and 127 to 159
// but the next-line character 133.
bool is_non_space_control(char32_t c) {
  if (c < 32) return c < 9 || c > 13;
  return c >= 127 && c <= 159 && c != 133;
}

// The code points of UTF-8 `text` (valid, as produced by `decode_utf16`) that are control
// characters other than white space, and the number of code points.
std::pair<std::size_t, std::size_t> count_controls(std::string_view text) {
  std::size_t controls = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte_at(text, i);
    char32_t c = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
      c = ((lead & 0x1F) << 6) | (byte_at(text, i + 1) & 0x3F);
    }
    if (is_non_space_control(c)) ++controls;
    ++chars;
    i += length;
  }
  return {controls, chars};
}

// ---------------------------------------------------------------------------------------------
// UTF-8

// True when `tail` (1 to 3 bytes) is the start of a well-formed UTF-8 sequence that the end of
// the input cut off.
bool is_cut_off_sequence(std::string_view tail) {
  const unsigned char lead = byte_at(tail, 0);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (tail.size() > need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const unsigned char next = byte_at(tail, i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return false;
  }
  return true;
}

// True when `bytes` is UTF-8 but for one sequence cut off at the very end.
bool is_utf8_cut_at_end(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t at = bytes.size() - back;
    if ((byte_at(bytes, at) & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return is_cut_off_sequence(bytes.substr(at)) && utf8::is_valid(bytes.substr(0, at));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Legacy encodings

struct UchardetDeleter {
  void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};

// The detector's guess for `bytes`, as an iconv name; empty when it has none.
std::string guess_encoding(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, UchardetDeleter> detector(uchardet_new());
  if (!detector) return {};
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(detector.get());
  std::string charset = uchardet_get_charset(detector.get());
  // As web content is decoded: a page labelled ISO-8859-1 is read as windows-1252, its superset.
  if (charset == "ISO-8859-1") charset = "WINDOWS-1252";
  return charset;
}

// IBM866 is the detector's answer for some Latin text whose only non-ASCII bytes are windows-1252
// quotation marks and dashes; such text is read as windows-1252.
bool reads_as_windows1252_punctuation(std::string_view bytes) {
  bool has_punctuation = false;
  bool has_letter = false;
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b > 0x9F) return false;
    if (b >= 0x80) {
      if (std::find(kWindows1252Punctuation.begin(), kWindows1252Punctuation.end(), b) ==
          kWindows1252Punctuation.end()) {
        return false;
      }
      has_punctuation = true;
    } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      has_letter = true;
    }
  }
  return has_punctuation && has_letter;
}

// Steps 5 to 7 of `decode_output`: the text of `bytes` in the encoding the detector (or a
// byte-order mark) names.
std::string decode_legacy(std::string_view bytes) {
  std::string charset = guess_encoding(bytes);
  if (charset == "IBM866" && reads_as_windows1252_punctuation(bytes)) charset = "WINDOWS-1252";
  std::string_view body = bytes;
  std::optional<Utf16Order> utf16;
  if (bytes.size() >= 3 && bytes.starts_with(kUtf8Bom)) {
    charset = "UTF-8";
    body.remove_prefix(kUtf8Bom.size());
  } else if (bytes.starts_with(kUtf16LeBom)) {
    utf16 = Utf16Order::Little;
    body.remove_prefix(kUtf16LeBom.size());
  } else if (bytes.starts_with(kUtf16BeBom)) {
    utf16 = Utf16Order::Big;
    body.remove_prefix(kUtf16BeBom.size());
  }

  std::optional<std::string> text;
  if (utf16) {
    if (body.size() % 2 == 0) text = decode_utf16(body, *utf16, /*strict=*/true);
  } else if (charset == "UTF-8") {
    if (utf8::is_valid(body)) text = std::string(body);
  } else if (!charset.empty()) {
    // None when the charset is unknown or the bytes are malformed in it, a sequence cut off at
    // the end included: the whole output is then read as lossy UTF-8 instead.
    text = convert_strict("UTF-8", charset, body);
  }
  if (text) return std::move(*text);
  return utf8::decode_lossy(bytes);
}

// ---------------------------------------------------------------------------------------------
// Terminal sequences

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;

// The bytes after ESC that start a string: device control, start of string, operating system
// command, privacy message, application program command.
bool is_string_introducer(unsigned char b) {
  return b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_';
}

// The second bytes of the same introducers as single C1 characters encoded in UTF-8 (C2 xx).
bool is_c1_string_introducer(unsigned char b) {
  return b == 0x90 || b == 0x98 || b == 0x9D || b == 0x9E || b == 0x9F;
}

// The position after the terminator of a string whose body starts at `from`, or the end when it
// has none.
std::size_t skip_string(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    const unsigned char b = byte_at(bytes, i);
    if (b == kBel) return i + 1;
    if (i + 1 < bytes.size()) {
      const unsigned char next = byte_at(bytes, i + 1);
      if ((b == kEsc && next == '\\') || (b == 0xC2 && next == 0x9C)) return i + 2;
    }
  }
  return bytes.size();
}

// The position after a control sequence whose parameters start at `from`: parameter bytes,
// intermediate bytes, then one final byte.
std::size_t skip_control_sequence(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  while (i < bytes.size() && byte_at(bytes, i) >= 0x30 && byte_at(bytes, i) <= 0x3F) ++i;
  while (i < bytes.size() && byte_at(bytes, i) >= 0x20 && byte_at(bytes, i) <= 0x2F) ++i;
  return std::min(i + 1, bytes.size());
}

std::string strip_escapes(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = byte_at(bytes, i);
    if (i + 1 < bytes.size()) {
      const unsigned char next = byte_at(bytes, i + 1);
      if (b == kEsc) {
        if (is_string_introducer(next)) {
          i = skip_string(bytes, i + 2);
        } else if (next == '[') {
          i = skip_control_sequence(bytes, i + 2);
        } else {
          i += 2;
        }
        continue;
      }
      if (b == 0xC2 && is_c1_string_introducer(next)) {
        i = skip_string(bytes, i + 2);
        continue;
      }
      if (b == 0xC2 && next == 0x9B) {
        i = skip_control_sequence(bytes, i + 2);
        continue;
      }
    }
    kept.push_back(static_cast<char>(b));
    ++i;
  }
  return kept;
}

// Each line in its final state: trailing carriage returns dropped, then only what follows the
// last remaining one kept.
std::string resolve_carriage_returns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::size_t cr = line.rfind('\r'); cr != std::string_view::npos) {
      line.remove_prefix(cr + 1);
    }
    out.append(line);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// `text` (valid UTF-8) without control characters other than tab and line feed.
std::string remove_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = byte_at(text, i);
    if (b < 0x20 && b != '\t' && b != '\n') continue;
    if (b == 0x7F) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size() && byte_at(text, i + 1) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_utf16_output(std::string_view bytes) {
  if (bytes.size() >= 2 && (bytes.starts_with(kUtf16LeBom) || bytes.starts_with(kUtf16BeBom))) {
    const Utf16Order order = bytes.starts_with(kUtf16LeBom) ? Utf16Order::Little : Utf16Order::Big;
    const std::string_view rest = bytes.substr(2);
    if (rest.size() % 2 != 0) return std::nullopt;
    return decode_utf16(rest, order, /*strict=*/false);
  }
  if (bytes.size() < kMinBomlessUtf16Bytes || bytes.size() % 2 != 0) return std::nullopt;

  std::size_t even_zeros = 0;
  std::size_t odd_zeros = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') continue;
    ++(i % 2 == 0 ? even_zeros : odd_zeros);
  }
  const std::size_t half = bytes.size() / 2;
  std::optional<Utf16Order> order;
  if (odd_zeros >= 3 * even_zeros && 5 * odd_zeros >= half) {
    order = Utf16Order::Little;
  } else if (5 * even_zeros >= half && even_zeros >= 3 * odd_zeros) {
    order = Utf16Order::Big;
  }
  if (!order) return std::nullopt;
  std::optional<std::string> text = decode_utf16(bytes, *order, /*strict=*/true);
  if (!text) return std::nullopt;
  const auto [controls, chars] = count_controls(*text);
  if (controls > chars / 20) return std::nullopt;
  return text;
}

std::string decode_output(std::string_view bytes) {
  if (std::optional<std::string> text = decode_utf16_output(bytes)) return std::move(*text);
  if (utf8::is_valid(bytes)) return std::string(bytes);
  if (is_utf8_cut_at_end(bytes)) return utf8::decode_lossy(bytes);
  return decode_legacy(bytes);
}

std::string sanitize_terminal_output(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::string kept = strip_escapes(bytes);
  const std::string text = utf8::decode_lossy(kept);
  return remove_controls(resolve_carriage_returns(text));
}

}  // namespace vintrel::tools::bash
