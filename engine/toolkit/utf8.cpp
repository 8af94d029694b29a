/*
 * Reads, checks, cuts and trims UTF-8 held in plain byte strings. Decoding rests on one step,
 * which reads the character at a position and reports how many bytes it took, even for ill-formed
 * input; scans advance by that length, which is at least one, so they end on any bytes. Validation
 * and lossy decoding share a scan that skips ASCII in blocks and decodes only the rest. The
 * functions keep no state, and the views they return point into the caller's text.
 */
#include "engine/toolkit/utf8.h"

#include <cstdint>
#include <cstring>

namespace vintrel::utf8 {

// The well-formed byte table is table 3-7 of chapter 3 of the Unicode standard.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  // Continuation bytes still expected, and the range allowed for the first of them; later ones may
  // be anything from 0x80 to 0xBF.
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code_point = lead & 0x0F;
    // The narrowed ranges reject what the lead byte alone cannot: overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up starts no character: invalid, one
    // byte long.
    return {};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    const std::size_t at = pos + length;
    if (at >= text.size()) return {0, length, false};
    const unsigned char next = byte(at);
    const unsigned char lo = i == 0 ? low : 0x80;
    const unsigned char hi = i == 0 ? high : 0xBF;
    // The byte that does not fit is left out of the length, so the next read starts on it: E2 82
    // 41 gives an invalid pair, then "A".
    if (next < lo || next > hi) return {0, length, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
    ++length;
  }
  return {code_point, length, true};
}

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The end of the run of ASCII bytes from `pos`. Text is mostly ASCII (source code nearly all),
// so the run is looked at sixteen bytes at a time.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = bytes.data();
  // `pos` must not exceed the size, or this unsigned subtraction would wrap.
  while (bytes.size() - pos >= 16) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::memcpy(&first, data + pos, 8);
    std::memcpy(&second, data + pos + 8, 8);
    // Some byte of the block is not ASCII; the byte loop below finds which.
    if (((first | second) & kHighBits) != 0) break;
    pos += 16;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
  return pos;
}

// The end of the well-formed text from `pos`: where the first ill-formed sequence starts.
std::size_t valid_run_end(std::string_view bytes, std::size_t pos) {
  for (;;) {
    pos = ascii_run_end(bytes, pos);
    // Checked before decoding, which needs a byte at `pos`.
    if (pos == bytes.size()) return pos;
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
}

}  // namespace

bool is_valid(std::string_view bytes) {
  return valid_run_end(bytes, 0) == bytes.size();
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t end = valid_run_end(bytes, pos);
    out.append(bytes.substr(pos, end - pos));
    if (end == bytes.size()) break;
    out.append(kReplacementCharacter);
    // Decoded again only for the length of the bad sequence, so E2 82 becomes one U+FFFD, not two.
    pos = end + decode_at(bytes, end).length;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// With 61 E2 82 AC and a limit of 3, the cut steps back from AC to E2, whose three bytes would end
// at 4, so the result is 1.
std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  std::size_t end = max_bytes;
  // A character is at most four bytes long: step back over at most three continuation bytes.
  for (int steps = 0; end > 0 && steps < 3 && is_continuation(text[end]); ++steps) --end;
  if (!is_continuation(text[end])) {
    // `end` starts a sequence; keep the cut at max_bytes unless it splits that sequence.
    const Decoded d = decode_at(text, end);
    if (!d.valid || end + d.length <= max_bytes) return max_bytes;
    return end;
  }
  return max_bytes;  // a run of stray continuation bytes: each is a character of its own
}

std::string_view truncate(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += decode_at(text, pos).length;
  }
  return text.substr(0, pos);
}

// Counts decoding steps, so a cut-off E2 82 at the end adds one.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
  return count;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
  case 0x0009:
  case 0x000A:
  case 0x000B:
  case 0x000C:
  case 0x000D:
  case 0x0020:
  case 0x0085:
  case 0x00A0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000: return true;
  default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid || !is_white_space(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
    const Decoded d = decode_at(text, start);
    // The character must end exactly at `end`: in 20 80 the space ends one byte early, so the
    // stray 80 stops the trimming and both bytes stay.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

}  // namespace vintrel::utf8
