/*
 * Carries the halves of split surrogate pairs through JSON parsing and rejoins them afterwards.
 * The repair pass works on the raw payload, so it tracks string boundaries itself and leaves whole
 * pairs and other escapes alone. The mender works on decoded texts in stream order and holds at
 * most one high half between calls. Both rely on one mapping: a marker is the base plus the
 * surrogate's offset from U+D800.
 */
#include "engine/capabilities/provider/wire_json.h"

#include <algorithm>

#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

// U+D83C, for example, becomes U+10F83C, whose UTF-8 bytes are F4 8F A0 BC.
constexpr char32_t kMarkerBase = 0x10F800;  // stands for U+D800; the last 2048 of plane 16
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\uFFFD";

bool is_high(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The unit of a "\uXXXX" escape at `at` (which points at the backslash).
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
  // An `at` past the end fails the length test too, so a caller may probe the place after an
  // escape unchecked.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

// The surrogate a marker at `at` stands for: F4 8F [A0-BF] [80-BF].
std::optional<std::uint16_t> marker_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(text[at + i]);
  };
  if (b(0) != 0xF4 || b(1) != 0x8F || b(2) < 0xA0 || b(2) > 0xBF || b(3) < 0x80 || b(3) > 0xBF) {
    return std::nullopt;
  }
  const char32_t cp = (char32_t{0x10} << 16) | (char32_t{0x0F} << 12) |
                      (static_cast<char32_t>(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return static_cast<std::uint16_t>(0xD800 + (cp - kMarkerBase));
}

char32_t joined(std::uint16_t high, std::uint16_t low) {
  // D83C and DF0D give 0x10000 + 0xF000 + 0x30D, which is U+1F30D.
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace

std::string repair_surrogate_escapes(std::string_view payload) {
  if (payload.find("\\u") == std::string_view::npos) return std::string(payload);
  std::string out;
  out.reserve(payload.size());
  bool in_string = false;
  std::size_t string_start = 0;  // where the current string's text begins in `out`
  for (std::size_t i = 0; i < payload.size();) {
    const char c = payload[i];
    if (!in_string) {
      out += c;
      ++i;
      if (c == '"') {
        in_string = true;
        string_start = out.size();
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= payload.size()) {
      out += c;
      ++i;
      continue;
    }
    const std::optional<std::uint32_t> unit = escape_at(payload, i);
    if (!unit || (!is_high(*unit) && !is_low(*unit))) {
      // Both bytes go together: an escaped quote must not end the string, and the second of two
      // backslashes must not be taken for the start of an escape.
      out.append(payload.substr(i, 2));  // any other escape, copied as it is
      i += 2;
      continue;
    }
    if (is_high(*unit)) {
      const std::optional<std::uint32_t> next = escape_at(payload, i + 6);
      if (next && is_low(*next)) {
        out.append(payload.substr(i, 12));  // a whole pair
        i += 12;
        continue;
      }
      // Only a high half that ends its string can have its low half in the next chunk.
      const bool at_end = i + 6 < payload.size() && payload[i + 6] == '"';
      if (at_end) {
        utf8::append(out, kMarkerBase + (*unit - 0xD800));
      } else {
        out.append(kReplacementEscape);
      }
      i += 6;
      continue;
    }
    // Nothing written yet means the low half opens the string; of two lone low halves in a row
    // there, the first becomes a marker and the second U+FFFD.
    if (out.size() == string_start) {
      utf8::append(out, kMarkerBase + (*unit - 0xD800));
    } else {
      out.append(kReplacementEscape);
    }
    i += 6;
  }
  return out;
}

std::string SurrogateMender::mend(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  if (pending_high_) {
    const std::optional<std::uint16_t> first = marker_at(text, 0);
    if (first && is_low(*first)) {
      utf8::append(out, joined(*pending_high_, *first));
      i = 4;
    } else {
      out.append(kReplacement);
    }
    // Cleared before the scan, which may hold a new high half from the end of this text.
    pending_high_.reset();
  }
  while (i < text.size()) {
    // Every marker begins with F4, which is rare in text: the runs between are copied whole.
    const std::size_t lead = std::min(text.find('\xF4', i), text.size());
    out.append(text.substr(i, lead - i));
    i = lead;
    if (i == text.size()) break;
    const std::optional<std::uint16_t> marker = marker_at(text, i);
    if (!marker) {
      // Another character that starts with F4, such as U+100000, passes through; stepping one byte
      // keeps the search from finding the same F4 again.
      out += text[i++];
      continue;
    }
    if (is_high(*marker) && i + 4 == text.size()) {
      pending_high_ = *marker;
    } else {
      out.append(kReplacement);
    }
    i += 4;
  }
  return out;
}

std::string SurrogateMender::flush() {
  if (!pending_high_) return {};
  pending_high_.reset();
  return std::string(kReplacement);
}

std::string settle_surrogate_markers(std::string_view text) {
  // A fresh mender has no earlier half to join, and the flush settles a high marker at the very
  // end.
  SurrogateMender mender;
  std::string out = mender.mend(text);
  out += mender.flush();
  return out;
}

}  // namespace vintrel::provider
