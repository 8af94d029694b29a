/*
 * Turns the malformed JSON that can arrive as a tool's arguments into JSON that parses, giving up
 * as little of the content as it can. `repair_tool_args` drives the rest as a ladder: it protects
 * Windows paths, accepts text that already parses, then tries the text passes of `repair_json`,
 * then an extractor made for the tool, and last a flat scan for key and value pairs. Each step
 * runs only when the one before gave nothing usable, and the input comes back unchanged when the
 * ladder ends empty. The passes share no state: each takes the whole text and returns a new one,
 * so their order alone links them. Several of them depend on `string_content_mask` to tell
 * structure from the text inside strings.
 */
#include "engine/capabilities/arg_repair/arg_repair.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::arg_repair {
namespace {

// ---- characters -------------------------------------------------------------------------------
//
// The scans below work on bytes wherever only ASCII decides (quotes, backslashes, brackets,
// control characters): the bytes of a multi-byte character are never ASCII, so they pass through
// such a scan exactly as the whole character would. Characters are decoded only where a Unicode
// property is asked (white space, letters, digits).

struct Char {
  char32_t code_point;
  // Counted in bytes, so that a scan can add it to its position.
  std::size_t length;
};

// The character at `pos`; an ill-formed byte reads as one U+FFFD so that the scan moves on and
// copies it unchanged.
Char char_at(std::string_view text, std::size_t pos) {
  const utf8::Decoded decoded = utf8::decode_at(text, pos);
  if (!decoded.valid) return {0xFFFD, 1};
  return {decoded.code_point, decoded.length};
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alphabetic(char32_t c) {
  // Below 0x80 the cast loses nothing, and the common case needs no Unicode property lookup.
  if (c < 0x80) return is_ascii_letter(static_cast<char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(static_cast<char>(c));
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_identifier_char(char32_t c) {
  return c == '_' || is_alphanumeric(c);
}

// Length of the white-space character at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  // The end of the text answers 0 too, which is what stops the loop of `skip_white_space` there.
  if (pos >= text.size()) return 0;
  const Char c = char_at(text, pos);
  return utf8::is_white_space(c.code_point) ? c.length : 0;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (const std::size_t length = white_space_at(text, pos)) pos += length;
  return pos;
}

// The end of the run of characters from `pos` that satisfy `accept`.
template <class Accept>
std::size_t skip_chars(std::string_view text, std::size_t pos, Accept accept) {
  // The result is `text.size()` when every remaining character is accepted, and `pos` itself when
  // the first is refused, so callers compare the two or test the first character beforehand.
  while (pos < text.size()) {
    const Char c = char_at(text, pos);
    if (!accept(c.code_point)) break;
    pos += c.length;
  }
  return pos;
}

// The white space of the task extractor, which works on bytes.
bool is_ascii_blank(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::size_t skip_ascii_blank(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_ascii_blank(text[pos])) ++pos;
  return pos;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      // Upper and lower case lie 32 apart in ASCII ('A' is 65, 'a' is 97). Bytes outside A to Z,
      // those of multi-byte characters included, must match exactly.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_end_char(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// ---- string-content mask -----------------------------------------------------------------------

// One flag per byte: true inside a string literal. The quotes themselves count as outside.
std::vector<unsigned char> string_content_mask(std::string_view text) {
  // In {"a":"b"} only bytes 2 and 6, the letters, are flagged. The mask is indexed by the bytes of
  // the text it was made from, so a pass that changes the text needs a new one. After a quote that
  // never closes, the rest of the text counts as inside.
  std::vector<unsigned char> inside(text.size(), 0);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    // Both bytes of an escape are taken together, so an escaped quote does not end the string and
    // the second half of a double backslash does not escape what follows.
    if (c == '\\' && i + 1 < text.size()) {
      inside[i] = inside[i + 1] = 1;
      ++i;
    } else if (c == '"') {
      in_string = false;
    } else {
      inside[i] = 1;
    }
  }
  return inside;
}

// ---- Windows-path pre-pass ---------------------------------------------------------------------

// A drive letter, a colon and one backslash, the letter at the start or after a quote, an
// apostrophe or a backslash (a path quoted or escaped inside the value).
bool has_drive_pattern(std::string_view content) {
  for (std::size_t p = 0; p + 2 < content.size(); ++p) {
    if (!is_ascii_letter(content[p]) || content[p + 1] != ':' || content[p + 2] != '\\') continue;
    // A second backslash means the path is already escaped: C:\new matches, C:\\new does not and
    // must not be doubled again.
    if (p + 3 < content.size() && content[p + 3] == '\\') continue;
    if (p == 0 || content[p - 1] == '"' || content[p - 1] == '\'' || content[p - 1] == '\\') {
      return true;
    }
  }
  return false;
}

// Doubles the backslashes that would otherwise silently decode as control characters, so that
// C:\new\table.txt keeps its separators; other pairs are left to `repair_json`.
void append_path_content(std::string& out, std::string_view content) {
  for (std::size_t p = 0; p < content.size();) {
    // A backslash that ends the content has no partner to look at and is copied as it is.
    if (content[p] != '\\' || p + 1 == content.size()) {
      out.push_back(content[p++]);
      continue;
    }
    const char next = content[p + 1];
    // The pair \n in C:\new is valid JSON, so no later check would notice that it decodes as a
    // line break. With one more backslash it decodes as a backslash and an n.
    if (next == 'n' || next == 'r' || next == 't' || next == 'b' || next == 'f')
      out.push_back('\\');
    out.push_back('\\');
    out.push_back(next);
    // The pair is consumed whole, so an existing double backslash passes unchanged and its second
    // half is not paired with the next letter.
    p += 2;
  }
}

bool is_path_key(std::string_view key) {
  return equals_ignoring_ascii_case(key, "file_path") || equals_ignoring_ascii_case(key, "path");
}

// Copies the text and alters only string values under a path key that show a drive pattern. A
// string counts as a key when a colon follows it. It must run before the first parse, because
// {"path": "C:\new"} already parses, but to the wrong path.
std::string repair_windows_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // A view into `text`, which outlives the loop; empty until the first key is met, so a string
  // before it is copied as it stands.
  std::optional<std::string_view> last_key;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t close = i + 1;
    while (close < text.size() && text[close] != '"') {
      // Skips an escaped character with its backslash. The bound keeps `close` from passing the
      // end when a backslash is the last byte.
      close += text[close] == '\\' && close + 1 < text.size() ? 2 : 1;
    }
    const bool closed = close < text.size();
    const std::string_view content = text.substr(i + 1, close - i - 1);
    const std::size_t after = closed ? close + 1 : text.size();
    const std::size_t next = skip_white_space(text, after);
    out.push_back('"');
    if (next < text.size() && text[next] == ':') {
      // Values never reset the key: every element of an array under a path key is a path too.
      last_key = content;
      out.append(content);
    } else if (last_key && is_path_key(*last_key) && content.size() > 2 &&
               has_drive_pattern(content)) {
      append_path_content(out, content);
    } else {
      out.append(content);
    }
    // An unclosed string stays unclosed; this pass does not invent a quote.
    if (closed) out.push_back('"');
    i = after;
  }
  return out;
}

// ---- repair_json passes ------------------------------------------------------------------------

bool is_escape_char(char c) {
  return c == '\\' || c == '"' || c == '/' || c == 'n' || c == 'r' || c == 't' || c == 'b' ||
         c == 'f' || c == 'u';
}

std::string escape_invalid_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[i + 1];
    if (!is_escape_char(next)) out.push_back('\\');
    out.push_back('\\');
    out.push_back(next);
    ++i;
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // JSON forbids raw control characters inside strings, while outside them line breaks and tabs
  // are plain layout. The mask limits the change to the first kind.
  const std::vector<unsigned char> inside = string_content_mask(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!inside[i] || c >= 0x20) {
      out.push_back(text[i]);
      continue;
    }
    switch (c) {
    case 0x08: out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case 0x0C: out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string strip_fences(std::string_view text) {
  // Trimmed first so that the fence stands at the very start and end, and again afterwards to drop
  // the line breaks next to it. `wrap_in_braces` looks at the first character and needs both gone.
  text = utf8::trim(text);
  if (text.starts_with("```json")) text.remove_prefix(7);
  if (text.starts_with("```")) text.remove_prefix(3);
  if (text.ends_with("```")) text.remove_suffix(3);
  return std::string(utf8::trim(text));
}

std::string replace_apostrophes(std::string text) {
  // One double quote anywhere is taken as proof that the text quotes in the JSON way. Its
  // apostrophes are then ordinary characters, as in "it's", and must stay.
  if (text.find('"') != std::string::npos || text.find('\'') == std::string::npos) return text;
  for (char& c : text) {
    if (c == '\'') c = '"';
  }
  return text;
}

// A string followed by white space and then a key ("a": "x" "b": 1) lost the comma between them.
std::string insert_missing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // Everything before `copied` is already in `out`. The scan only reads ahead, so it can look past
  // a candidate and resume at the next quote without losing text.
  std::size_t copied = 0;
  for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i + 1)) {
    const std::size_t k = skip_white_space(text, i + 1);
    // At least one white-space character must lie between the two quotes; adjacent quotes, as in
    // an empty string, are left alone.
    if (k == i + 1 || k >= text.size() || text[k] != '"') continue;
    const std::size_t key_end = text.find('"', k + 1);
    if (key_end == std::string_view::npos) continue;
    const std::size_t colon = skip_white_space(text, key_end + 1);
    // The second string must be followed by a colon, which makes it a key. Two strings side by
    // side without one get no comma.
    if (colon >= text.size() || text[colon] != ':') continue;
    out.append(text.substr(copied, i + 1 - copied));
    out.push_back(',');
    copied = i + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// Turns {a: 1, b_2: 2} into {"a": 1, "b_2": 2}. A key is looked for only after an opening brace or
// a comma outside strings, and only a word followed by a colon is quoted, so the words of [x,
// true] are copied as they are.
std::string quote_bare_keys(std::string_view text) {
  const std::vector<unsigned char> inside = string_content_mask(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out.push_back(c);
    ++i;
    // `i` has already moved past `c`, so its flag is at `i - 1`.
    if ((c != '{' && c != ',') || inside[i - 1]) continue;
    const std::size_t start = skip_white_space(text, i);
    out.append(text.substr(i, start - i));
    i = start;
    if (i >= text.size() || !is_alphanumeric(char_at(text, i).code_point)) continue;
    const std::size_t end = skip_chars(text, i, is_identifier_char);
    const std::size_t colon = skip_white_space(text, end);
    const bool is_key = colon < text.size() && text[colon] == ':';
    if (is_key) out.push_back('"');
    out.append(text.substr(i, end - i));
    if (is_key) out.push_back('"');
    i = end;
  }
  return out;
}

std::string remove_trailing_commas(std::string_view text) {
  const std::vector<unsigned char> inside = string_content_mask(text);
  std::vector<unsigned char> dropped(text.size(), 0);
  bool closer_seen = false;
  // Read from the end, because whether a comma goes depends on what follows it. A dropped comma
  // leaves `closer_seen` set, so a run goes as a whole: [1,,] becomes [1].
  for (std::size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    const bool structural = !inside[i];
    if (structural && (c == ']' || c == '}')) {
      closer_seen = true;
    } else if (structural && c == ',' && closer_seen) {
      dropped[i] = 1;
    } else {
      closer_seen = false;
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!dropped[i]) out.push_back(text[i]);
  }
  return out;
}

std::string wrap_in_braces(std::string text) {
  // An object that lost its outer braces, such as "a": 1, becomes {"a": 1}. A text that already
  // starts an object or array is returned as it came.
  if (text.starts_with('{') || text.starts_with('[')) return text;
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped.push_back('{');
  wrapped.append(text);
  wrapped.push_back('}');
  return wrapped;
}

std::string close_braces(std::string text) {
  const std::vector<unsigned char> inside = string_content_mask(text);
  std::size_t opened = 0;
  std::size_t closed = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (inside[i]) continue;
    if (text[i] == '{') ++opened;
    if (text[i] == '}') ++closed;
  }
  // A text cut off inside two objects, such as {"a": {"b": 1, has two opened and none closed and
  // gets two braces at its end. Braces inside strings are not counted, so code held in a value
  // does not shift the balance.
  if (opened > closed) text.append(opened - closed, '}');
  return text;
}

// ---- JSON depth --------------------------------------------------------------------------------

// The deepest nesting of arrays and objects outside strings. Exact for valid JSON; for anything
// else only an upper bound matters, since the parse that follows refuses it anyway.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Raised before it is compared, so a lone [] has depth 1 and [{}] has depth 2.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// ---- field extractor ---------------------------------------------------------------------------

bool ends_string_value(std::string_view text, std::size_t quote) {
  // Decides whether a quote inside a badly escaped value is its end: only when a comma, a closing
  // bracket or brace, or the end of the text comes next. In "say "hi" now", the quotes around hi
  // fail this test and stay in the value.
  const std::size_t next = skip_white_space(text, quote + 1);
  return next >= text.size() || text[next] == ',' || text[next] == '}' || text[next] == ']';
}

// A run of digits, signs and points as a JSON number: an integer when it fits 64 bits, else a
// double; none when it is neither.
std::optional<SortedJson> parse_number(std::string_view run) {
  const char* first = run.data();
  const char* last = run.data() + run.size();
  std::int64_t integer = 0;
  // The whole run must be consumed. For 1.5 the integer parse stops at the point, and
  // 9223372036854775808 is one above the 64-bit range; both go on to the double.
  if (auto [ptr, ec] = std::from_chars(first, last, integer); ec == std::errc() && ptr == last) {
    return SortedJson(integer);
  }
  double real = 0;
  const auto [ptr, ec] = std::from_chars(first, last, real);
  // A run such as 1-2 or a lone minus sign is no number, and the caller then leaves the field out.
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, which JSON cannot hold; too small is a zero.
    const std::size_t point = run.find('.');
    const std::string_view whole = run.substr(0, point);
    // A nonzero digit before the point means the value was too large; without one, as in 0.000…1,
    // it was too small. The run holds no exponent, so this test is enough.
    if (whole.find_first_of("123456789") != std::string_view::npos) return SortedJson(nullptr);
    return SortedJson(run.starts_with('-') ? -0.0 : 0.0);
  }
  if (ec != std::errc()) return std::nullopt;
  if (!std::isfinite(real)) return SortedJson(nullptr);
  return SortedJson(real);
}

// ---- task extractor ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kTaskFields = {
    "description", "prompt", "subagent_type", "difficulty", "model", "role", "scope"};

// Where one known field of a task starts. `name` views an entry of `kTaskFields`, not the scanned
// text.
struct TaskSite {
  std::string_view name;
  // Also where the value of the preceding field ends.
  std::size_t open = 0;         // the key's opening quote
  std::size_t value_start = 0;  // just after its colon
};

std::vector<TaskSite> find_task_sites(std::string_view text) {
  std::vector<TaskSite> sites;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::size_t before = i;
    while (before > 0 && is_ascii_blank(text[before - 1])) --before;
    // A field name counts as a key only at the start or after a brace, bracket or comma. The same
    // name after a colon is a value, and an escaped \"prompt\" in a longer text has a backslash
    // before its quote, so neither starts a field.
    const bool opens_key = before == 0 || text[before - 1] == '{' || text[before - 1] == '[' ||
                           text[before - 1] == ',';
    std::optional<TaskSite> site;
    if (opens_key) {
      for (std::string_view name : kTaskFields) {
        const std::size_t close = i + 1 + name.size();
        if (text.substr(i + 1, name.size()) != name || close >= text.size() || text[close] != '"') {
          continue;
        }
        const std::size_t colon = skip_ascii_blank(text, close + 1);
        if (colon < text.size() && text[colon] == ':') site = TaskSite{name, i, colon + 1};
        break;
      }
    }
    if (!site) {
      ++i;
      continue;
    }
    sites.push_back(*site);
    // Continues at the value rather than after it, since where a broken value ends is not known
    // yet; the next site found will bound it.
    i = site->value_start;
  }
  return sites;
}

// The index of the `]` that closes the `[` at `open`, brackets inside strings not counted.
std::optional<std::size_t> matching_bracket(std::string_view text, std::size_t open) {
  // `open` must point at a bracket: that raises the depth to 1 first, so the decrement below
  // cannot go under zero. For ["a]", ["b"]] from 0 the answer is 12, the bracket inside the string
  // being skipped.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

// Reads a string whose inner quotes may be unescaped. It ends at the first unescaped quote
// followed by a delimiter or the end, so "a "b" c", gives a "b" c.
std::optional<std::string> task_string_value(std::string_view value) {
  value = utf8::trim_start(value);
  if (value.empty() || value.front() != '"') return std::nullopt;
  std::optional<std::size_t> end;
  for (std::size_t j = 1; j < value.size(); ++j) {
    if (value[j] == '\\') {
      ++j;
      continue;
    }
    if (value[j] != '"') continue;
    const std::size_t next = skip_ascii_blank(value, j + 1);
    if (next >= value.size() || value[next] == ',' || value[next] == ']' || value[next] == '}') {
      end = j;
      break;
    }
  }
  if (!end) {
    // With no quote in a closing position, the last one in the slice is taken. If that is the
    // opening quote itself, there is no value.
    const std::size_t last = value.rfind('"');
    if (last == 0) return std::nullopt;
    end = last;
  }
  return unescape_json_lenient(value.substr(1, *end - 1));
}

bool has_text(const SortedJson& task, const char* key) {
  // A value of another type counts as missing, and the type is checked before the string is read
  // because `get_ref` throws on a mismatch.
  const auto found = task.find(key);
  return found != task.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace

std::string unescape_json_lenient(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A lone backslash at the end is kept. The extractors use this on text that is not valid JSON,
    // so no input is refused.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char next = raw[i + 1];
    switch (next) {
    case '"':
    case '/':
    case '\\': out.push_back(next); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    default: out.push_back('\\'); out.push_back(next);
    }
    ++i;
  }
  return out;
}

bool parses_as_json(std::string_view text) {
  // Checking the syntax builds nothing and does not recurse, so any depth is fine here.
  try {
    return SortedJson::accept(text.begin(), text.end());
  } catch (const SortedJson::exception&) {
    return false;
  }
}

std::optional<SortedJson> parse_json(std::string_view text) {
  // Checked before anything is built, so a text nested beyond the limit costs one scan and gives
  // no value.
  if (nesting_depth(text) > kMaxJsonDepth) return std::nullopt;
  try {
    // The final false turns off parse exceptions; a syntax error comes back as a discarded value
    // instead.
    SortedJson value = SortedJson::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const SortedJson::exception&) {
    return std::nullopt;
  }
}

std::string dump_sorted(const SortedJson& value) {
  // Writes compact output with non-ASCII characters unescaped. Ill-formed UTF-8 is replaced, since
  // the default handler would throw on it.
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// The order matters. A backslash before a raw line break must be doubled first, so that the break
// stands alone and is then escaped. Fences go before the braces are judged. Apostrophes become
// quotes before the comma and key passes, which recognise strings by double quotes only. Missing
// closing braces are counted last, on the text as it will be returned.
std::string repair_json(std::string_view text) {
  std::string out = escape_invalid_backslashes(text);
  out = escape_control_chars(out);
  out = strip_fences(out);
  out = replace_apostrophes(std::move(out));
  out = insert_missing_commas(out);
  out = quote_bare_keys(out);
  out = remove_trailing_commas(out);
  out = wrap_in_braces(std::move(out));
  return close_braces(std::move(out));
}

// Reads loose key and value pairs into one flat object, ignoring what it cannot read: {path:
// a.txt, count: 3} gives path "a.txt" and count 3. A key that occurs again overwrites the earlier
// value.
SortedJson extract_json_fields(std::string_view text) {
  SortedJson fields = SortedJson::object();
  std::size_t i = 0;
  while (i < text.size()) {
    std::string key;
    const Char c = char_at(text, i);
    if (c.code_point == '"') {
      const std::size_t close = text.find('"', i + 1);
      // What was gathered so far is still returned; an unfinished key only ends the scan.
      if (close == std::string_view::npos) return fields;
      key = text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c.code_point == '_' || is_alphabetic(c.code_point)) {
      const std::size_t end = skip_chars(text, i, is_identifier_char);
      key = text.substr(i, end - i);
      i = end;
    } else {
      i += c.length;
      continue;
    }

    i = skip_white_space(text, i);
    // A word or string without a colon is no key. The scan goes on right after it.
    if (i >= text.size() || text[i] != ':') continue;
    i = skip_white_space(text, i + 1);
    if (i >= text.size()) return fields;

    const char first = text[i];
    if (first == '"') {
      // Stays at the end of the text when no quote can close the value, so a string cut off midway
      // keeps all that arrived.
      std::size_t end = text.size();
      for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\') {
          ++j;
        } else if (text[j] == '"' && ends_string_value(text, j)) {
          end = j;
          break;
        }
      }
      fields[key] = unescape_json_lenient(text.substr(i + 1, end - i - 1));
      i = end == text.size() ? end : end + 1;
    } else if (first == 't' || first == 'f') {
      const std::size_t end = skip_chars(text, i, is_alphabetic);
      const std::string_view word = text.substr(i, end - i);
      if (word == "true" || word == "false") {
        fields[key] = word == "true";
      } else {
        fields[key] = std::string(word);
      }
      i = end;
    } else if (first == '-' || is_ascii_digit(first)) {
      std::size_t end = i;
      while (end < text.size() &&
             (is_ascii_digit(text[end]) || text[end] == '-' || text[end] == '.'))
        ++end;
      if (auto number = parse_number(text.substr(i, end - i))) fields[key] = std::move(*number);
      i = end;
    } else {
      std::size_t end = text.find_first_of("\n,]}", i);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view value = utf8::trim(text.substr(i, end - i));
      // An empty value adds no field. `i` then rests on the delimiter, which the next turn steps
      // over as an ordinary character.
      if (!value.empty()) fields[key] = std::string(value);
      i = end;
    }
  }
  return fields;
}

// Cuts the arguments apart at their key names instead of parsing them, because the old and new
// text may be code full of unescaped quotes. It needs the three keys in the order path, old, new,
// since each value is bounded by the key after it.
std::optional<SortedJson> extract_edit_file_args(std::string_view text) {
  constexpr std::string_view kFilePath = "\"file_path\"";
  constexpr std::string_view kOldString = "\"old_string\"";
  constexpr std::string_view kNewString = "\"new_string\"";
  constexpr std::string_view kReplaceAll = "\"replace_all\"";
  const std::size_t path_at = text.find(kFilePath);
  const std::size_t old_at = text.find(kOldString);
  const std::size_t new_at = text.find(kNewString);
  if (path_at == std::string_view::npos || old_at == std::string_view::npos ||
      new_at == std::string_view::npos || !(path_at < old_at && old_at < new_at)) {
    return std::nullopt;
  }

  const std::size_t path_colon = text.find(':', path_at + kFilePath.size());
  // A colon at or beyond the next key belongs to something else, so the path has no value of its
  // own.
  if (path_colon == std::string_view::npos || path_colon >= old_at) return std::nullopt;
  std::string_view path = utf8::trim(text.substr(path_colon + 1, old_at - path_colon - 1));
  // Strips the quotes and commas around the path in one go: "a.txt", becomes a.txt. A slice of
  // nothing but such characters counts as no path.
  const std::size_t path_start = path.find_first_not_of("\",");
  if (path_start == std::string_view::npos) return std::nullopt;
  path = path.substr(path_start, path.find_last_not_of("\",") - path_start + 1);
  path = utf8::trim(path);
  if (path.empty()) return std::nullopt;

  const std::size_t old_colon = text.find(':', old_at + kOldString.size());
  if (old_colon == std::string_view::npos || old_colon >= new_at) return std::nullopt;
  std::string_view old_raw = utf8::trim(text.substr(old_colon + 1, new_at - old_colon - 1));
  // The separating comma goes first, then the space before it, so that the closing quote is at the
  // end for the next two steps.
  old_raw = utf8::trim(trim_end_char(old_raw, ','));
  if (old_raw.starts_with('"')) old_raw.remove_prefix(1);
  old_raw = trim_end_char(old_raw, '"');

  const std::size_t new_colon = text.find(':', new_at + kNewString.size());
  if (new_colon == std::string_view::npos) return std::nullopt;
  std::string_view new_raw = utf8::trim(text.substr(new_colon + 1));
  if (new_raw.starts_with('"')) new_raw.remove_prefix(1);
  // The content may hold quotes of its own, so it ends at the last quote that can close it.
  for (std::string_view closing : {std::string_view("\", \"replace_all\""), std::string_view("\"}"),
                                   std::string_view("\"\n}")}) {
    // The endings are tried in this order and the first one present wins. For "say "hi""} the last
    // quote and brace are cut, leaving say "hi" with its own quotes. If none is present, the text
    // is kept to its end.
    if (const std::size_t cut = new_raw.rfind(closing); cut != std::string_view::npos) {
      new_raw = new_raw.substr(0, cut);
      break;
    }
  }

  std::string old_string = unescape_json_lenient(old_raw);
  std::string new_string = unescape_json_lenient(new_raw);
  // One empty side is a valid edit, a deletion or an insertion; two empty sides say nothing.
  if (old_string.empty() && new_string.empty()) return std::nullopt;

  // Read from the key's own value: a `true` anywhere after the key (in the new text, when the
  // key comes first) must not turn a single replacement into a replace-all.
  bool replace_all = false;
  if (const std::size_t replace_at = text.rfind(kReplaceAll);
      replace_at != std::string_view::npos) {
    std::size_t value = skip_white_space(text, replace_at + kReplaceAll.size());
    if (value < text.size() && text[value] == ':') {
      value = skip_white_space(text, value + 1);
      // Steps over an opening quote, so that "true" written as a string counts as well.
      if (value < text.size() && text[value] == '"') ++value;
      replace_all = text.substr(value).starts_with("true");
    }
  }

  SortedJson args = SortedJson::object();
  args["file_path"] = std::string(path);
  args["old_string"] = std::move(old_string);
  args["new_string"] = std::move(new_string);
  args["replace_all"] = replace_all;
  return args;
}

std::optional<SortedJson> extract_task_args(std::string_view text) {
  // With a list key, scanning starts at its bracket and what comes before it is ignored. Without
  // one, the whole text is searched for task fields.
  if (const std::size_t tasks_at = text.find("\"tasks\""); tasks_at != std::string_view::npos) {
    const std::size_t open = text.find('[', tasks_at);
    if (open == std::string_view::npos) return std::nullopt;
    text = text.substr(open);
  }

  const std::vector<TaskSite> sites = find_task_sites(text);
  SortedJson tasks = SortedJson::array();
  SortedJson current = SortedJson::object();
  // Closes the task being gathered. It is kept only with a description and a prompt that are both
  // non-empty strings; otherwise it is dropped. `current` is reset either way, which also makes it
  // usable again after the move.
  const auto finish = [&] {
    if (has_text(current, "description") && has_text(current, "prompt")) {
      tasks.push_back(std::move(current));
    }
    current = SortedJson::object();
  };
  for (std::size_t s = 0; s < sites.size(); ++s) {
    const TaskSite& site = sites[s];
    const std::size_t end = s + 1 < sites.size() ? sites[s + 1].open : text.size();
    const std::string_view value = text.substr(site.value_start, end - site.value_start);
    const std::string name(site.name);
    // A field seen twice marks the next task, so the braces between tasks may be missing:
    // description, prompt, description, prompt gives two tasks.
    if (current.contains(name)) finish();
    if (site.name == "scope") {
      const std::size_t open = value.find('[');
      // A scope without a complete bracketed list is left out, and the task goes on without it.
      if (open == std::string_view::npos) continue;
      const std::optional<std::size_t> close = matching_bracket(value, open);
      if (!close) continue;
      if (auto scope = parse_json(value.substr(open, *close - open + 1));
          scope && scope->is_array())
        current[name] = std::move(*scope);
    } else if (auto string = task_string_value(value)) {
      current[name] = std::move(*string);
    }
  }
  // The last task has no repeated field after it to close it.
  finish();
  if (tasks.empty()) return std::nullopt;
  return SortedJson{{"tasks", std::move(tasks)}};
}

std::string repair_tool_args(std::string_view tool_name, std::string_view arguments) {
  // Bounds the work of the many passes; longer arguments are returned untouched, even the paths.
  if (arguments.size() > kMaxRepairBytes) return std::string(arguments);
  const std::string prepared = repair_windows_paths(arguments);
  // Text that parses skips the other passes, which could alter the content of a valid value.
  if (parses_as_json(prepared)) return prepared;
  std::string repaired = repair_json(prepared);
  if (parses_as_json(repaired)) return repaired;
  if (equals_ignoring_ascii_case(tool_name, "edit_file")) {
    // The extractors read `prepared`, not `repaired`: the passes may have put commas, quotes or
    // backslashes into the values.
    if (auto args = extract_edit_file_args(prepared)) return dump_sorted(*args);
  }
  if (equals_ignoring_ascii_case(tool_name, "task")) {
    if (auto args = extract_task_args(prepared)) return dump_sorted(*args);
  }
  if (SortedJson fields = extract_json_fields(prepared); !fields.empty()) {
    return dump_sorted(fields);
  }
  // With nothing recovered, the caller gets its own text back, without the path changes.
  return std::string(arguments);
}

}  // namespace vintrel::arg_repair
