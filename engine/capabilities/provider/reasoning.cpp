/*
 * Picks from model name and base URL whether earlier reasoning goes back to a model, and parts
 * streamed text into visible answer and reasoning. Each piece given to `ThinkTagSplitter::feed`
 * joins `buffer_`, `find_think_tag` looks there for the next tag, and the two emit methods move
 * bytes from the front of the buffer to the output. What could still turn into a tag, or is a
 * cut-off character, stays in the buffer for the next call. `flush` therefore has to run after the
 * last piece, or that remainder is lost. `inside_` and `passthrough_` carry the state from one
 * piece to the next.
 */
#include "engine/capabilities/provider/reasoning.h"

#include <array>
#include <limits>

#include "engine/capabilities/provider/gateway.h"
#include "engine/kernel/stream.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

using text::ascii_lower;

// Neither name includes the ">", since letters or attributes may still follow; `find_think_tag`
// judges what comes after the name.
constexpr std::string_view kOpeningName = "<think";
constexpr std::string_view kClosingName = "</think";
constexpr std::string_view kDeepseekVersionPrefix = "deepseek-v";
constexpr std::uint32_t kFirstDeepseekV4Version = 4;

// These lists are matched against lowered text, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 2> kNeverEchoModels = {"deepseek-reasoner", "deepseek-r1"};
constexpr std::array<std::string_view, 3> kAlwaysEchoModelPrefixes = {"kimi-", "moonshot", "mimo-"};
// Names long enough to be looked for anywhere in the base URL.
constexpr std::array<std::string_view, 2> kAlwaysEchoUrlParts = {"moonshot", "xiaomimimo"};
// Names so short that they occur inside unrelated host names ("mimosa", "akimi"): only a whole
// label of the URL's host counts.
constexpr std::array<std::string_view, 2> kAlwaysEchoHostLabels = {"kimi", "mimo"};
constexpr std::array<std::string_view, 3> kEchoWhenPresentModels = {"glm", "qwen", "qwq"};

// Compares whole labels between dots: "api.kimi.com" is tried as "api", then "kimi", which
// matches, while "mimosa.example" never equals "mimo". An empty host has no label.
bool host_has_label(std::string_view host, std::string_view label) {
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    if (host.substr(0, dot) == label) return true;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return false;
}

bool is_ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the sequence a lead byte starts; 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above would lie beyond U+10FFFF,
  // so both fall through to 0, as continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the character at `pos` and moves past it; an ill-formed byte reads as U+FFFD and moves
// one byte. Enough for telling white space from anything else.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = sequence_length(lead);
  if (length == 1) {
    ++pos;
    return lead;
  }
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return U'\uFFFD';
  }
  // Keeps the payload bits of the lead byte. For E3 80 80 the length is 3, the mask 0xFF >> 4 =
  // 0x0F leaves 3, and two shifts by six give U+3000, an ideographic space.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) {
      // Moves past the lead byte only, so that the byte that broke the sequence is read again as a
      // possible start of its own.
      ++pos;
      return U'\uFFFD';
    }
    value = (value << 6) | (byte & 0x3F);
  }
  pos += length;
  return value;
}

bool has_non_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!utf8::is_white_space(next_code_point(text, pos))) return true;
  }
  return false;
}

// The length of `text` without a character that is cut off at its end, so that the rest of it
// can arrive with the next piece. Ill-formed bytes are not held back: nothing can complete them.
std::size_t complete_prefix(std::string_view text) {
  const std::size_t size = text.size();
  // Looks back at most four bytes, the longest sequence, for the last lead byte. With "a" E4 BD
  // the lead is found at back = 2 but needs 3 bytes, so 1 is returned and only "a" goes out. Four
  // continuation bytes in a row belong to no valid character, and the whole size is returned.
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if (is_continuation(byte)) continue;
    const std::size_t length = sequence_length(byte);
    return length > back ? size - back : size;
  }
  return size;
}

}  // namespace

ReasoningPolicy derive_reasoning_policy(std::string_view model, std::string_view base_url) {
  const std::string name = ascii_lower(model);
  const std::string url = ascii_lower(base_url);
  // Comes before the other tests, so a name such as "deepseek-r1-distill-qwen" is never echoed
  // although it also contains "qwen", whatever the URL is.
  if (text::contains_any(name, kNeverEchoModels)) return ReasoningPolicy::NeverEcho;
  bool always = is_deepseek_v4_family(name) || text::contains_any(url, kAlwaysEchoUrlParts);
  for (const std::string_view label : kAlwaysEchoHostLabels) {
    always = always || host_has_label(url_host(url), label);
  }
  for (const std::string_view prefix : kAlwaysEchoModelPrefixes) {
    always = always || name.starts_with(prefix);
  }
  // The URL counts as much as the name here: a "glm" model behind a moonshot URL gets AlwaysEcho,
  // not EchoWhenPresent.
  if (always) return ReasoningPolicy::AlwaysEcho;
  if (text::contains_any(name, kEchoWhenPresentModels)) return ReasoningPolicy::EchoWhenPresent;
  return ReasoningPolicy::NeverEcho;
}

bool is_deepseek_v4_family(std::string_view model) {
  if (model.find("deepseek-flash") != std::string_view::npos) return true;
  const std::size_t at = model.find(kDeepseekVersionPrefix);
  if (at == std::string_view::npos) return false;
  std::string_view version = model.substr(at + kDeepseekVersionPrefix.size());
  version = version.substr(0, version.find(kDeepseekVersionPrefix));
  std::uint64_t number = 0;
  std::size_t digits = 0;
  // Reads only the digits right after the prefix: "deepseek-v3.2" gives 3 and is refused,
  // "deepseek-v10-pro" gives 10 and passes. Without a digit the answer is false.
  for (const char c : version) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so `number` stays far below the 64-bit limit however long the run
    // of digits is.
    if (number > std::numeric_limits<std::uint32_t>::max()) return false;
    ++digits;
  }
  return digits > 0 && number >= kFirstDeepseekV4Version;
}

ThinkTagMatch find_think_tag(std::string_view buffer, ThinkTag tag) {
  const std::string_view name = tag == ThinkTag::Opening ? kOpeningName : kClosingName;
  // Lowering ASCII letters keeps every byte in place, so positions found in the copy are valid in
  // `buffer` too.
  const std::string lower = ascii_lower(buffer);
  const std::string_view text = lower;
  std::size_t from = 0;
  while (true) {
    const std::size_t lt = text.find('<', from);
    if (lt == std::string_view::npos) return {};
    const std::string_view rest = text.substr(lt);
    from = lt + 1;
    if (rest.size() < name.size()) {
      // The buffer ends within the name: "<thi" may still become "<think>". Anything else, such as
      // "<b", is passed over and the search goes on at the next "<".
      if (name.starts_with(rest)) return {ThinkTagMatch::Kind::Partial, lt, 0};
      continue;
    }
    if (!rest.starts_with(name)) continue;
    const std::size_t after = lt + name.size();
    const std::size_t gt = text.find('>', after);
    // Without a ">" the match stays open even if the next character already rules a tag out;
    // "<think2" is decided only when its ">" arrives.
    if (gt == std::string_view::npos) return {ThinkTagMatch::Kind::Partial, lt, 0};
    if (gt == after) return {ThinkTagMatch::Kind::Found, lt, gt + 1};
    // The ">" lies further on, so the character after the name is whole.
    std::size_t pos = after;
    const char32_t next = next_code_point(text, pos);
    if ((next < 0x80 && is_ascii_letter(static_cast<unsigned char>(next))) ||
        utf8::is_white_space(next)) {
      return {ThinkTagMatch::Kind::Found, lt, gt + 1};
    }
  }
}

SplitText ThinkTagSplitter::feed(std::string_view piece) {
  buffer_.append(piece);
  SplitText out;
  while (!buffer_.empty()) {
    if (inside_) {
      const ThinkTagMatch close = find_think_tag(buffer_, ThinkTag::Closing);
      if (close.kind == ThinkTagMatch::Kind::Found) {
        emit_reasoning(close.start, out);
        // `emit_reasoning` has already removed the text before the tag, so the tag now starts at 0
        // and only its own length is erased.
        buffer_.erase(0, close.end - close.start);
        inside_ = false;
        continue;
      }
      emit_reasoning(
          close.kind == ThinkTagMatch::Kind::Partial ? close.start : complete_prefix(buffer_), out);
      break;
    }
    // From here on text is passed through without a search; only a cut-off character at the end is
    // held back.
    if (passthrough_) {
      emit_visible(complete_prefix(buffer_), out);
      break;
    }
    const ThinkTagMatch open = find_think_tag(buffer_, ThinkTag::Opening);
    if (open.kind == ThinkTagMatch::Kind::Found) {
      emit_visible(open.start, out);
      // The text just emitted may have set `passthrough_`. With "Hi <think>" it has, so the tag
      // stays in the buffer and the next round emits it as plain text; with "\n<think>" it has
      // not, and the block opens.
      if (!passthrough_) {
        buffer_.erase(0, open.end - open.start);
        inside_ = true;
      }
      continue;
    }
    emit_visible(open.kind == ThinkTagMatch::Kind::Partial ? open.start : complete_prefix(buffer_),
                 out);
    break;
  }
  if (buffer_.size() > kMaxBufferBytes) {
    // No tag is worth waiting this long for.
    if (inside_) {
      // `inside_` stays set, so a closing tag that arrives later still ends the block.
      emit_reasoning(complete_prefix(buffer_), out);
    } else {
      emit_visible(complete_prefix(buffer_), out);
      passthrough_ = true;
    }
  }
  return out;
}

SplitText ThinkTagSplitter::flush() {
  SplitText out;
  if (inside_) {
    // A closing tag cut off by the end of the stream ("</thi") is markup, not reasoning.
    const ThinkTagMatch close = find_think_tag(buffer_, ThinkTag::Closing);
    // Only a plain beginning of "</think>" is cut off. An unfinished "</think foo" is Partial too,
    // but is kept as reasoning.
    if (close.kind == ThinkTagMatch::Kind::Partial) {
      const std::string rest = ascii_lower(std::string_view(buffer_).substr(close.start));
      // A lone "<" is as likely a comparison as the start of a tag; "</" and on is the tag.
      if (rest.size() >= 2 && std::string_view("</think>").starts_with(rest)) {
        buffer_.resize(close.start);
      }
    }
    emit_reasoning(buffer_.size(), out);
  } else {
    emit_visible(buffer_.size(), out);
  }
  return out;
}

void ThinkTagSplitter::emit_visible(std::size_t length, SplitText& out) {
  const std::string_view text = std::string_view(buffer_).substr(0, length);
  // White space alone does not count, so line breaks before a block, or between two blocks, leave
  // the next tag recognizable.
  if (!passthrough_ && has_non_white_space(text)) passthrough_ = true;
  // `text` is a view into `buffer_`, so it has to be copied before the erase below.
  out.visible.append(text);
  buffer_.erase(0, length);
}

void ThinkTagSplitter::emit_reasoning(std::size_t length, SplitText& out) {
  out.reasoning.append(buffer_, 0, length);
  buffer_.erase(0, length);
}

std::string_view reasoning_field_name(ReasoningField field) {
  return field == ReasoningField::Reasoning ? "reasoning" : "reasoning_content";
}

std::string_view reasoning_effort_text(kernel::ReasoningEffort effort) {
  switch (effort) {
  case kernel::ReasoningEffort::Low: return "low";
  case kernel::ReasoningEffort::Medium: return "medium";
  case kernel::ReasoningEffort::High: return "high";
  case kernel::ReasoningEffort::XHigh: return "xhigh";
  case kernel::ReasoningEffort::Max: return "max";
  }
  // Reached only by a value outside the enumerators.
  return "medium";
}

void push_split(const SplitText& split, std::vector<kernel::StreamEvent>& out) {
  if (!split.visible.empty()) out.emplace_back(kernel::StreamEvent::TextDelta{split.visible});
  if (!split.reasoning.empty())
    out.emplace_back(kernel::StreamEvent::ReasoningDelta{split.reasoning});
}

}  // namespace vintrel::provider
