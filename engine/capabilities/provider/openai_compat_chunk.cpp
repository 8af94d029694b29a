/*
 * Reads one stream chunk in two ways that fill the same `ChunkFields`. `scan_chunk` walks the
 * bytes once without building a document and gives up at anything unusual; `read_chunk_document`
 * parses the text in full and its answer is final. The scan may therefore give up on a valid
 * chunk, but it must not accept one that the document would refuse or read differently. A change
 * to a field, a limit or the treatment of null in one reading has to be made in the other as well;
 * the token arithmetic in `usage_of` is shared.
 */
#include "engine/capabilities/provider/openai_compat_chunk.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/capabilities/provider/wire_json.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {

namespace {

using json::Json;
using kernel::TokenUsage;

// Token counters must fit 32 bits, while the index of a tool-call fragment may use all 64.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping round: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturating_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kU32Max));
}

// The counters a usage member may carry, as both readings find them.
struct UsageCounts {
  // Optional, because a counter that was sent as 0 is chosen differently from one that was not
  // sent.
  std::optional<std::uint64_t> prompt, completion, hit, miss, cached, detail_cached;
};

TokenUsage usage_of(const UsageCounts& counts) {
  TokenUsage result;
  // A service that sends no prompt total may still send its two parts: 300 hit and 200 missed give
  // 500. Both readings hold each part to 32 bits, so the 64-bit sum cannot overflow before it is
  // clamped.
  result.prompt = counts.prompt ? saturating_u32(*counts.prompt)
                                : saturating_u32(counts.hit.value_or(0) + counts.miss.value_or(0));
  result.completion = saturating_u32(counts.completion.value_or(0));
  // Presence decides, not size: a hit count of 0 beside `cached_tokens` of 50 gives 0.
  result.cached = saturating_u32(counts.hit      ? *counts.hit
                                 : counts.cached ? *counts.cached
                                                 : counts.detail_cached.value_or(0));
  return result;
}

// ---- The reading of a parsed document. A member of the wrong kind, or a number out of range,
// fails the whole chunk; null reads as absent.

const Json* present_member(const Json& object, std::string_view key) {
  // The result points into the document and is valid only as long as that is.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// False means the wrong kind. An absent or null member returns true and leaves `out` untouched, so
// the caller tells the two successes apart by `out`.
bool read_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_unsigned(const Json& object, std::string_view key, std::uint64_t max,
                   std::optional<std::uint64_t>& out) {
  const Json* value = present_member(object, key);
  if (value == nullptr) return true;
  // Refuses negative numbers, fractions and numbers in quotes: -1, 5.0 and "5" all fail the chunk.
  if (!value->is_number_unsigned()) return false;
  const auto number = value->get<std::uint64_t>();
  if (number > max) return false;
  out = number;
  return true;
}

bool read_u32(const Json& object, std::string_view key, std::optional<std::uint64_t>& out) {
  return read_unsigned(object, key, kU32Max, out);
}

// A member that must be an object when present.
bool read_object(const Json& object, std::string_view key, const Json*& out) {
  // After a success `out` may still be null, so callers test it before use.
  out = present_member(object, key);
  return out == nullptr || out->is_object();
}

bool read_usage(const Json& usage, std::optional<TokenUsage>& out) {
  UsageCounts counts;
  const Json* details = nullptr;
  if (!read_u32(usage, "prompt_tokens", counts.prompt) ||
      !read_u32(usage, "completion_tokens", counts.completion) ||
      !read_u32(usage, "prompt_cache_hit_tokens", counts.hit) ||
      !read_u32(usage, "prompt_cache_miss_tokens", counts.miss) ||
      !read_u32(usage, "cached_tokens", counts.cached) ||
      !read_object(usage, "prompt_tokens_details", details)) {
    return false;
  }
  if (details != nullptr && !read_u32(*details, "cached_tokens", counts.detail_cached)) {
    return false;
  }
  // Set only once all counters have been read, so a failure leaves no half-filled usage behind.
  out = usage_of(counts);
  return true;
}

bool read_fragment(const Json& fragment, FragmentRead& out) {
  if (!fragment.is_object()) return false;
  const Json* function = nullptr;
  if (!read_unsigned(fragment, "index", kU64Max, out.index) || !read_text(fragment, "id", out.id) ||
      !read_object(fragment, "function", function)) {
    return false;
  }
  // A fragment without a function is valid and may carry just its index or id.
  if (function == nullptr) return true;
  return read_text(*function, "name", out.name) && read_text(*function, "arguments", out.arguments);
}

bool read_choice(const Json& choice, ChunkFields& out, bool first) {
  if (!choice.is_object()) return false;
  std::optional<std::string> finish_reason;
  if (!read_text(choice, "finish_reason", finish_reason)) return false;
  ChunkFields scratch;
  // Choices after the first are read into a scratch object: their content is dropped, but a
  // malformed one still fails the chunk.
  ChunkFields& target = first ? out : scratch;
  target.finish_reason = std::move(finish_reason);
  // Looked up directly and not through `present_member`, because a null delta must fail where an
  // absent one is fine.
  const auto delta = choice.find("delta");
  if (delta == choice.end()) return true;
  if (!delta->is_object()) return false;  // null included
  if (!read_text(*delta, "content", target.content) ||
      !read_text(*delta, "reasoning_content", target.reasoning_content) ||
      !read_text(*delta, "reasoning", target.reasoning)) {
    return false;
  }
  const Json* calls = present_member(*delta, "tool_calls");
  if (calls == nullptr) return true;
  if (!calls->is_array()) return false;
  std::vector<FragmentRead> fragments;
  fragments.reserve(calls->size());
  for (const Json& call : *calls) {
    // Each fragment is filled in place through the reference from `emplace_back`, which is done
    // with before the next one is added.
    if (!read_fragment(call, fragments.emplace_back())) return false;
  }
  target.tool_calls = std::move(fragments);
  return true;
}

std::optional<ChunkFields> read_parsed_chunk(const Json& chunk) {
  ChunkFields out;
  const Json* usage = nullptr;
  if (!read_text(chunk, "id", out.id) || !read_text(chunk, "model", out.model) ||
      !read_object(chunk, "usage", usage)) {
    return std::nullopt;
  }
  if (usage != nullptr && !read_usage(*usage, out.usage)) return std::nullopt;
  const auto choices = chunk.find("choices");
  if (choices != chunk.end()) {
    if (!choices->is_array()) return std::nullopt;  // null included
    for (std::size_t i = 0; i < choices->size(); ++i) {
      if (!read_choice((*choices)[i], out, i == 0)) return std::nullopt;
    }
    // An empty `choices` array is valid but leaves this false, as in a chunk that carries usage
    // alone.
    out.has_choice = !choices->empty();
  }
  // The error is copied whole, whatever its kind, so an object and a plain string both get
  // through.
  if (const Json* error = present_member(chunk, "error")) out.error = *error;
  return out;
}

// ---- The single pass. Every function returns false where the pass gives the text up: the
// document then decides, so a false here never has to be exact about why.

// Deeper or wider objects are rare enough to be left to the document; the bounds keep the pass's
// repeated-key check (a linear search among the keys of one object) and its stack small.
constexpr int kScanMaxDepth = 32;
constexpr std::size_t kScanMaxMembers = 32;
// Numbers with more digits than this, or with an exponent of three digits or more, may lie
// beyond the range of a double, which the document refuses.
constexpr std::size_t kScanMaxIntegerDigits = 100;
// At both limits a number stays below 1e199, well inside a double's range of about 1.8e308. The
// price is that 1e100 goes to the document although a double could hold it.
constexpr std::size_t kScanMaxExponentDigits = 2;

// One 0x01 in each byte: multiplied by a character it repeats that character eight times, so '"'
// gives 0x2222222222222222. The other constant picks the top bit of each byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` ends a run of plain string text: a quote, a
// backslash, a control character or a byte of a multi-byte character.
bool word_has_special(std::uint64_t word) {
  // The exclusive or turns each byte equal to the sought character into zero, which leaves a
  // search for zero bytes.
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  // A zero byte borrows when 1 is taken from it, and its top bit comes up. The borrow can also
  // mark the byte above, but only where a real zero lies below, so the yes-or-no answer stays
  // exact.
  const std::uint64_t zero_bytes = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  // The same trick for bytes under 0x20: 0x1F - 0x20 gives 0xFF and is marked, while 'A' (0x41)
  // gives 0x21 and is not. Bytes from 0x80 up are masked out here and caught by the last test.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  return ((zero_bytes | below_space) & kHighs) != 0 || (word & kHighs) != 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The caller must make sure that four characters can be read. Each digit shifts the value by four
// bits: "00e9" gives 0xE9.
std::optional<std::uint32_t> hex4(const char* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = at[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// A cursor over the payload. Each reader starts at the first character of its value and, when it
// returns true, leaves the cursor just behind it. After false the cursor and the outputs may be
// anywhere in between, so each caller must pass the failure up at once. The payload has to outlive
// the scanner.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text)
      : text_(text), at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<ChunkFields> chunk() {
    // Filled as the scan goes, but returned only when all of it succeeds, so half-read fields
    // never get out.
    ChunkFields out;
    skip_space();
    if (!at('{')) return std::nullopt;
    if (!object([&](std::string_view key) { return top_member(key, out); })) return std::nullopt;
    skip_space();
    // Anything but white space behind the object means that the payload is not one JSON value.
    if (at_ != end_) return std::nullopt;
    return out;
  }

 private:
  // False at the end of the text, so callers can look ahead without a bounds check of their own.
  bool at(char c) const { return at_ != end_ && *at_ == c; }

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    // What follows the word is not examined here: in `nullx` the enclosing object or array finds
    // the x where it needs a comma or its closing bracket, and gives up.
    at_ += word.size();
    return true;
  }

  // At '{': calls `member(key)` at each member's value, which it must read whole.
  template <class Member>
  bool object(const Member& member) {
    // Objects and arrays share one depth count. It is lowered only on success, since a failure
    // ends the whole scan.
    if (++depth_ > kScanMaxDepth) return false;
    ++at_;
    skip_space();
    if (at('}')) {
      ++at_;
      --depth_;
      return true;
    }
    std::array<std::string_view, kScanMaxMembers> keys;
    std::size_t count = 0;
    for (;;) {
      std::string_view key;
      if (!key_text(key)) return false;
      // The 33rd key gives the object up. So does a repeated key: after {"id":"a","id":null} the
      // scan would still hold "a", because null does not clear a field.
      if (count == keys.size() ||
          std::find(keys.begin(), keys.begin() + count, key) != keys.begin() + count) {
        return false;
      }
      keys[count++] = key;
      skip_space();
      if (!at(':')) return false;
      ++at_;
      skip_space();
      if (!member(key)) return false;
      skip_space();
      if (at(',')) {
        ++at_;
        skip_space();
        // The next round demands a quote, so a comma before the closing brace is refused.
        continue;
      }
      if (!at('}')) return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  // At '[': calls `element(index)` at each element, which it must read whole.
  template <class Element>
  bool array(const Element& element) {
    if (++depth_ > kScanMaxDepth) return false;
    ++at_;
    skip_space();
    if (at(']')) {
      ++at_;
      --depth_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      // The element reader finds no value at ']', so [1,] is refused without a test of its own.
      if (!element(index)) return false;
      skip_space();
      if (at(',')) {
        ++at_;
        skip_space();
        continue;
      }
      if (!at(']')) return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  // A key without escapes, as a view of the text; keys with escapes are left to the document.
  bool key_text(std::string_view& key) {
    if (!at('"')) return false;
    const char* start = ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        // A view into the payload, without a copy; comparing it byte by byte is right because keys
        // with escapes never get here.
        key = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++at_;
      } else if (!multibyte(nullptr)) {
        return false;
      }
    }
    return false;
  }

  // One well-formed multi-byte character, appended to `out` when it is not null.
  bool multibyte(std::string* out) {
    const auto pos = static_cast<std::size_t>(at_ - text_.data());
    const utf8::Decoded decoded = utf8::decode_at(text_, pos);
    // Malformed UTF-8 is not mended here; the scan gives the chunk up.
    if (!decoded.valid) return false;
    if (out != nullptr) out->append(at_, decoded.length);
    at_ += decoded.length;
    return true;
  }

  // At '"': the string's text appended to `out` when it is not null.
  bool string(std::string* out) {
    ++at_;
    for (;;) {
      const char* start = at_;
      // Passes over plain text eight bytes at a time. The copy into `word` avoids an unaligned
      // read. A word with a special byte is not skipped: the loop below walks up to the exact
      // position, and also covers the last bytes of the text.
      while (end_ - at_ >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at_, sizeof word);
        if (word_has_special(word)) break;
        at_ += 8;
      }
      while (at_ != end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      // The plain run is appended in one piece, and before the special character is handled, which
      // keeps the text in order.
      if (out != nullptr) out->append(start, at_);
      // The text ended inside the string.
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      // JSON allows control characters in a string only as escapes.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!multibyte(out)) return false;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string* out) {
    // The cursor is at the backslash, and the character behind it must exist before it is read.
    if (end_ - at_ < 2) return false;
    char plain = 0;
    switch (at_[1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return unicode_escape(out);
    default: return false;
    }
    at_ += 2;
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  // A lone surrogate is left to the document, which repairs it before parsing.
  bool unicode_escape(std::string* out) {
    // Six characters: the backslash, the u and four hex digits.
    if (end_ - at_ < 6) return false;
    const std::optional<std::uint32_t> unit = hex4(at_ + 2);
    if (!unit) return false;
    at_ += 6;
    char32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      // A pair must start with its high half and be followed directly by a second escape that
      // holds the low half.
      if (*unit >= 0xDC00 || end_ - at_ < 6 || at_[0] != '\\' || at_[1] != 'u') return false;
      const std::optional<std::uint32_t> low = hex4(at_ + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      at_ += 6;
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out != nullptr) utf8::append(*out, code_point);
    return true;
  }

  // The shape of a number, without its value: enough to check one that is skipped. `whole`
  // converts from `begin` when it needs the value.
  struct Number {
    const char* begin = nullptr;
    bool negative = false;
    bool fractional = false;  // a fraction or an exponent
    std::size_t integer_digits = 0;
    std::size_t exponent_digits = 0;
  };

  bool digits(std::size_t& count) {
    const char* start = at_;
    while (at_ != end_ && is_digit(*at_)) ++at_;
    count = static_cast<std::size_t>(at_ - start);
    // At least one digit is required, which refuses "-", "1." and "1e".
    return count > 0;
  }

  bool number(Number& number) {
    number.begin = at_;
    if (at('-')) {
      number.negative = true;
      ++at_;
    }
    // A leading zero stands alone, as JSON demands: in 01 the number ends after the 0, and the
    // caller then trips over the 1.
    if (at('0')) {
      ++at_;
      number.integer_digits = 1;
    } else if (!digits(number.integer_digits)) {
      return false;
    }
    // The length of the fraction is not limited, since more digits there cannot push the value out
    // of range.
    std::size_t count = 0;
    if (at('.')) {
      ++at_;
      number.fractional = true;
      if (!digits(count)) return false;
    }
    if (at('e') || at('E')) {
      ++at_;
      number.fractional = true;
      if (at('+') || at('-')) ++at_;
      if (!digits(number.exponent_digits)) return false;
    }
    return number.integer_digits <= kScanMaxIntegerDigits &&
           number.exponent_digits <= kScanMaxExponentDigits;
  }

  // Any value, checked and passed over.
  bool skip_value() {
    if (at_ == end_) return false;
    switch (*at_) {
    case '{': return object([&](std::string_view) { return skip_value(); });
    case '[': return array([&](std::size_t) { return skip_value(); });
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    // Whatever starts no other kind must be a number; `number` refuses the rest.
    default: {
      Number shape;
      return number(shape);
    }
    }
  }

  // A text member: a string, or null for none.
  bool text(std::optional<std::string>& out) {
    // Null leaves the field unset, as `read_text` does.
    if (at('n')) return literal("null");
    if (!at('"')) return false;
    // The field is created before the text is read, so "" counts as present and empty, not as
    // absent.
    return string(&out.emplace());
  }

  // A whole number from 0 to `max`, or null for none.
  bool whole(std::uint64_t max, std::optional<std::uint64_t>& out) {
    if (at('n')) return literal("null");
    Number shape;
    // A fraction or exponent is refused even when the value is whole, as in 5.0 or 1e2, to agree
    // with `read_unsigned`.
    if (!number(shape) || shape.negative || shape.fractional) return false;
    std::uint64_t value = 0;
    const auto [end, fault] = std::from_chars(shape.begin, at_, value);
    // The conversion reports values beyond 64 bits, such as 18446744073709551616; smaller ones are
    // held against `max`.
    if (fault != std::errc() || end != at_ || value > max) return false;
    out = value;
    return true;
  }

  template <class Member>
  bool object_or_null(const Member& member) {
    if (at('n')) return literal("null");
    return at('{') && object(member);
  }

  bool top_member(std::string_view key, ChunkFields& out) {
    if (key == "id") return text(out.id);
    if (key == "model") return text(out.model);
    if (key == "choices") {
      // Null is refused here, as it is by `read_parsed_chunk`.
      if (!at('[')) return false;
      return array([&](std::size_t index) {
        // Set from inside the array, so an empty one leaves it false.
        out.has_choice = true;
        if (index == 0) return choice(out);
        ChunkFields scratch;
        return choice(scratch);
      });
    }
    if (key == "usage") {
      if (at('n')) return literal("null");
      if (!at('{')) return false;
      // Collected apart, because the members may come in any order and `usage_of` has to see all
      // of them before it chooses.
      UsageCounts counts;
      if (!object([&](std::string_view name) { return usage_member(name, counts); })) {
        return false;
      }
      out.usage = usage_of(counts);
      return true;
    }
    if (key == "error") return literal("null");  // a real error is read from the document
    // Unknown members are skipped but still checked, so broken JSON inside them gives the chunk
    // up.
    return skip_value();
  }

  // Takes the same names and limits as `read_usage`.
  bool usage_member(std::string_view name, UsageCounts& counts) {
    if (name == "prompt_tokens") return whole(kU32Max, counts.prompt);
    if (name == "completion_tokens") return whole(kU32Max, counts.completion);
    if (name == "prompt_cache_hit_tokens") return whole(kU32Max, counts.hit);
    if (name == "prompt_cache_miss_tokens") return whole(kU32Max, counts.miss);
    if (name == "cached_tokens") return whole(kU32Max, counts.cached);
    if (name == "prompt_tokens_details") {
      return object_or_null([&](std::string_view detail) {
        if (detail == "cached_tokens") return whole(kU32Max, counts.detail_cached);
        return skip_value();
      });
    }
    return skip_value();
  }

  bool choice(ChunkFields& target) {
    if (!at('{')) return false;
    return object([&](std::string_view key) {
      if (key == "finish_reason") return text(target.finish_reason);
      if (key == "delta") {
        // A null delta is given up, unlike a null `finish_reason`.
        return at('{') && object([&](std::string_view name) { return delta_member(name, target); });
      }
      return skip_value();
    });
  }

  bool delta_member(std::string_view name, ChunkFields& target) {
    if (name == "content") return text(target.content);
    if (name == "reasoning_content") return text(target.reasoning_content);
    if (name == "reasoning") return text(target.reasoning);
    if (name == "tool_calls") {
      if (at('n')) return literal("null");
      if (!at('[')) return false;
      std::vector<FragmentRead> fragments;
      if (!array([&](std::size_t) { return fragment(fragments.emplace_back()); })) return false;
      // Handed over only when the whole array has been read.
      target.tool_calls = std::move(fragments);
      return true;
    }
    return skip_value();
  }

  bool fragment(FragmentRead& out) {
    if (!at('{')) return false;
    return object([&](std::string_view key) {
      // The index may use the full 64 bits, as in `read_fragment`.
      if (key == "index") return whole(kU64Max, out.index);
      if (key == "id") return text(out.id);
      if (key == "function") {
        return object_or_null([&](std::string_view name) {
          if (name == "name") return text(out.name);
          if (name == "arguments") return text(out.arguments);
          return skip_value();
        });
      }
      return skip_value();
    });
  }

  std::string_view text_;
  const char* at_;
  const char* end_;
  int depth_ = 0;
};

}  // namespace

std::optional<ChunkFields> scan_chunk(std::string_view payload) {
  // An empty result means that the scan did not decide, not that the chunk is invalid.
  return ChunkScanner(payload).chunk();
}

std::optional<ChunkFields> read_chunk_document(std::string_view payload) {
  auto parsed = json::parse_strict(repair_surrogate_escapes(payload));
  // Here an empty result does mean an invalid chunk; a payload such as [] parses but is refused
  // for not being an object. The fields are copied out, so the document can go when this returns.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return read_parsed_chunk(*parsed);
}

}  // namespace vintrel::provider
