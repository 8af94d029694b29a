#include "engine/capabilities/tools/web/html_convert.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/capabilities/tools/web/white_space.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

// Cut out before anything else, in this order.
constexpr std::array<std::string_view, 5> kFurniture = {"script", "style", "head", "nav", "footer"};

// The elements whose opening tags become line breaks in plain text, in the order of the passes.
constexpr std::array<std::string_view, 17> kTextBreakElements = {
    "p",  "div", "br",      "li",      "tr",         "h1",  "h2", "h3", "h4",
    "h5", "h6",  "article", "section", "blockquote", "pre", "dd", "dt"};

// The entities decoded, in this order. "&amp;" comes last, so that the "&" it yields never
// starts another entity: "&amp;lt;" is the text "&lt;", not "<".
struct Entity {
  std::string_view entity;
  std::string_view replacement;
};
constexpr std::array<Entity, 10> kEntities = {{
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#x27;", "'"},
    {"&#39;", "'"},
    {"&nbsp;", " "},
    {"&#x2F;", "/"},
    {"&apos;", "'"},
    {"&#160;", " "},
    {"&amp;", "&"},
}};

// A character that must follow a tag name for the tag to be that element.
bool is_tag_delimiter(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool is_white_space_at(std::string_view text, std::size_t at) {
  return white_space_length(text, at) > 0;
}

// The position of the first white-space character at or after `from`, or npos.
std::size_t find_white_space(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (is_white_space_at(text, at)) return at;
  }
  return std::string_view::npos;
}

std::size_t skip_white_space(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const std::size_t length = white_space_length(text, from);
    if (length == 0) break;
    from += length;
  }
  return from;
}

// The lines of `text` split at line feeds, a carriage return before a line feed dropped with it;
// a final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string strip_furniture(std::string_view html) {
  std::string text(html);
  for (const std::string_view name : kFurniture) text = strip_element(text, name);
  return text;
}

// One line-break pass of plain text: each opening tag of `name` up to its ">" becomes a line
// feed; a tag left open drops the rest of the text.
std::string break_element(std::string_view text, std::string_view name) {
  const std::string lowered = text::ascii_lower(text);
  const std::string pattern = "<" + std::string(name);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t match = lowered.find(pattern, pos);
    if (match == std::string::npos) {
      out.append(text.substr(pos));
      return out;
    }
    const std::size_t after = match + pattern.size();
    if (after < text.size() && !is_tag_delimiter(text[after])) {
      out.append(text.substr(pos, match + 1 - pos));
      pos = match + 1;
      continue;
    }
    out.append(text.substr(pos, match - pos));
    const std::size_t close = text.find('>', after);
    if (close == std::string_view::npos) return out;
    out.push_back('\n');
    pos = close + 1;
  }
}

// `text` without anything from a "<" to the next ">", and without stray ">" characters.
std::string remove_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (const char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

// Lines trimmed, blank lines at both ends dropped, runs of blank lines inside cut to one.
std::string tidy_text_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  bool pending_blank = false;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view trimmed = utf8::trim(line);
    if (trimmed.empty()) {
      pending_blank = !kept.empty();
      continue;
    }
    if (pending_blank) kept.emplace_back();
    pending_blank = false;
    kept.push_back(trimmed);
  }
  return join_lines(kept);
}

// Trailing white space of each line removed, at most one blank line in a row, the whole trimmed.
std::string tidy_markdown_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  bool previous_blank = false;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view trimmed = utf8::trim_end(line);
    const bool blank = trimmed.empty();
    if (blank && previous_blank) continue;
    previous_blank = blank;
    kept.push_back(trimmed);
  }
  return std::string(utf8::trim(join_lines(kept)));
}

// Each run of white space as one space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (is_white_space_at(text, at)) {
      out.push_back(' ');
      at = skip_white_space(text, at);
      continue;
    }
    out.push_back(text[at]);
    ++at;
  }
  return out;
}

// Only the last character is looked at: the output may end in a long run of white space.
bool ends_with_white_space(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    if (white_space_length(text, text.size() - back) == back) return true;
  }
  return false;
}

// The heading level of "h1" to "h6"; 0 for any other name.
std::size_t heading_level(std::string_view name) {
  if (name.size() != 2 || name[0] != 'h' || name[1] < '1' || name[1] > '6') return 0;
  return static_cast<std::size_t>(name[1] - '0');
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

class MarkdownRenderer {
 public:
  void text(std::string_view raw) {
    std::string decoded = decode_entities(raw);
    if (pre_depth_ > 0) {
      out_.append(decoded);
      return;
    }
    const std::string collapsed = collapse_white_space(decoded);
    if (collapsed == " ") {
      if (!out_.empty() && !ends_with_white_space(out_)) out_.push_back(' ');
      return;
    }
    out_.append(collapsed);
  }

  void open(std::string_view name, std::string_view attributes) {
    if (name == "a") {
      std::optional<std::string> href = extract_href(attributes);
      if (href) out_.push_back('[');
      links_.push_back(std::move(href));
    } else if (name == "b" || name == "strong") {
      out_.append("**");
    } else if (name == "i" || name == "em") {
      out_.push_back('*');
    } else if (is_one_of(name, {"p", "div", "section", "article", "blockquote", "ul", "ol", "tr",
                                "dd", "dt"})) {
      ensure_break(out_, 1);
    } else if (const std::size_t level = heading_level(name); level > 0) {
      ensure_break(out_, 1);
      out_.append(level, '#');
      out_.push_back(' ');
    } else if (name == "br") {
      out_.push_back('\n');
    } else if (name == "li") {
      ensure_break(out_, 0);
      out_.append("- ");
    } else if (name == "pre") {
      ensure_break(out_, 1);
      out_.append(kFence);
      out_.push_back('\n');
      ++pre_depth_;
    } else if (name == "code") {
      if (pre_depth_ == 0) out_.push_back('`');
    }
  }

  void close(std::string_view name) {
    if (name == "a") {
      if (links_.empty()) return;
      std::optional<std::string> href = std::move(links_.back());
      links_.pop_back();
      if (href) out_.append("](").append(*href).append(")");
    } else if (name == "b" || name == "strong") {
      out_.append("**");
    } else if (name == "i" || name == "em") {
      out_.push_back('*');
    } else if (is_one_of(name, {"p", "div", "section", "article", "blockquote", "ul", "ol"}) ||
               heading_level(name) > 0) {
      ensure_break(out_, 1);
    } else if (name == "pre") {
      if (pre_depth_ == 0) return;
      ensure_break(out_, 0);
      out_.append(kFence);
      ensure_break(out_, 1);
      --pre_depth_;
    } else if (name == "code") {
      if (pre_depth_ == 0) out_.push_back('`');
    }
  }

  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
  std::size_t pre_depth_ = 0;
  std::vector<std::optional<std::string>> links_;
};

// The tokens of `html` in order, handed to `sink` as views into `html` (names lower-cased), so
// that a renderer needs no list of them.
template <class Sink>
void scan_tokens(std::string_view html, Sink& sink) {
  const auto flush_text = [&](std::size_t from, std::size_t to) {
    if (to > from) sink.text(html.substr(from, to - from));
  };
  std::size_t text_start = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = html.find('<', pos);
    if (open == std::string_view::npos) break;
    flush_text(text_start, open);
    if (html.substr(open).starts_with("<!--")) {
      const std::size_t end = html.find("-->", open);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      text_start = pos;
      continue;
    }
    const std::size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) {
      text_start = open;
      break;
    }
    pos = close + 1;
    text_start = pos;
    const std::string_view inner = utf8::trim(html.substr(open + 1, close - open - 1));
    if (inner.empty() || inner.front() == '?' || inner.front() == '!') continue;
    if (inner.front() == '/') {
      const std::string_view rest = utf8::trim(inner.substr(1));
      const std::string name = text::ascii_lower(rest.substr(0, find_white_space(rest, 0)));
      if (!name.empty()) sink.close(name);
      continue;
    }
    const std::size_t split = find_white_space(inner, 0);
    std::string_view name = inner.substr(0, split);
    while (name.ends_with('/')) name.remove_suffix(1);
    const std::string_view attributes =
        split == std::string_view::npos ? std::string_view()
                                        : inner.substr(split + white_space_length(inner, split));
    if (!name.empty()) sink.open(text::ascii_lower(name), attributes);
  }
  flush_text(text_start, html.size());
}

// Collects the tokens of `scan_tokens`.
struct TokenList {
  void text(std::string_view raw) { tokens.push_back({HtmlToken::Text{std::string(raw)}}); }
  void open(std::string name, std::string_view attributes) {
    tokens.push_back({HtmlToken::Open{std::move(name), std::string(attributes)}});
  }
  void close(std::string name) { tokens.push_back({HtmlToken::Close{std::move(name)}}); }

  std::vector<HtmlToken> tokens;
};

bool starts_with_fence(std::string_view line) {
  return line.substr(skip_white_space(line, 0)).starts_with(kFence);
}

}  // namespace

std::string decode_entities(std::string_view text) {
  // Every entity runs from an "&" to the next ";" with neither inside, and no replacement is an
  // entity's character but the "&" of "&amp;", which comes last: so decoding them all in one
  // left-to-right pass gives what replacing each entity in turn, in table order, would give. One
  // pass keeps the work linear where repeated in-place replacement would move the rest of the
  // text once per entity.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    const std::size_t semicolon = text.find_first_of("&;", pos);
    if (semicolon == std::string_view::npos || text[semicolon] != ';') {
      out.push_back('&');
      continue;
    }
    const std::string_view candidate = text.substr(amp, semicolon + 1 - amp);
    const auto* entity = std::find_if(kEntities.begin(), kEntities.end(),
                                      [&](const Entity& e) { return e.entity == candidate; });
    if (entity == kEntities.end()) {
      out.push_back('&');
      continue;
    }
    out.append(entity->replacement);
    pos = semicolon + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string strip_element(std::string_view html, std::string_view name) {
  const std::string lowered = text::ascii_lower(html);
  const std::string lowered_name = text::ascii_lower(name);
  const std::string opening = "<" + lowered_name;
  const std::string closing = "</" + lowered_name + ">";
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t match = lowered.find(opening, pos);
    if (match == std::string::npos) {
      out.append(html.substr(pos));
      return out;
    }
    const std::size_t after = match + opening.size();
    if (after < html.size() && !is_tag_delimiter(html[after])) {
      // Another element whose name starts the same way ("header" while removing "head").
      out.append(html.substr(pos, match + 1 - pos));
      pos = match + 1;
      continue;
    }
    out.append(html.substr(pos, match - pos));
    const std::size_t end = lowered.find(closing, match);
    if (end == std::string::npos) return out;
    pos = end + closing.size();
  }
}

std::string html_to_text(std::string_view html) {
  std::string text = strip_furniture(html);
  for (const std::string_view name : kTextBreakElements) text = break_element(text, name);
  return tidy_text_lines(decode_entities(remove_markup(text)));
}

std::vector<HtmlToken> tokenize_html(std::string_view html) {
  TokenList list;
  scan_tokens(html, list);
  return std::move(list.tokens);
}

void ensure_break(std::string& output, std::size_t n) {
  if (output.empty()) return;
  // Counting stops at n + 1, so a page of many line breaks costs no more per call.
  std::size_t trailing = 0;
  while (trailing < n + 1 && trailing < output.size() &&
         output[output.size() - 1 - trailing] == '\n') {
    ++trailing;
  }
  if (trailing < n + 1) output.append(n + 1 - trailing, '\n');
}

std::optional<std::string> extract_href(std::string_view attributes) {
  const std::string lowered = text::ascii_lower(attributes);
  const std::size_t key = lowered.find("href");
  if (key == std::string::npos) return std::nullopt;
  std::size_t at = skip_white_space(attributes, key + 4);
  if (at >= attributes.size() || attributes[at] != '=') return std::nullopt;
  at = skip_white_space(attributes, at + 1);
  if (at >= attributes.size()) return std::nullopt;
  std::string_view value;
  if (const char quote = attributes[at]; quote == '"' || quote == '\'') {
    const std::size_t end = attributes.find(quote, at + 1);
    value = attributes.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
  } else {
    const std::size_t end = find_white_space(attributes, at);
    value = attributes.substr(at, end == std::string_view::npos ? end : end - at);
  }
  value = utf8::trim(value);
  if (value.empty()) return std::nullopt;
  return decode_entities(value);
}

std::string html_to_markdown(std::string_view html) {
  MarkdownRenderer renderer;
  scan_tokens(strip_furniture(html), renderer);
  std::string markdown = tidy_markdown_lines(std::move(renderer).take());
  if (markdown.empty()) return markdown;
  return pick_dominant_code_block(markdown);
}

std::string pick_dominant_code_block(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  struct Block {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t size = 0;
  };
  std::optional<Block> best;
  for (std::size_t i = 0; i < lines.size();) {
    if (!starts_with_fence(lines[i])) {
      ++i;
      continue;
    }
    std::size_t last = i + 1;
    while (last < lines.size() && !starts_with_fence(lines[last])) ++last;
    if (last == lines.size()) last = lines.size() - 1;
    Block block{i, last, 0};
    for (std::size_t j = i; j <= last; ++j) block.size += lines[j].size() + 1;
    if (!best || block.size > best->size) best = block;
    i = last + 1;
  }
  if (!best || best->last - best->first + 1 < kDominantBlockMinLines ||
      best->size * 100 < text.size() * kDominantBlockMinPercent) {
    return std::string(text);
  }
  return join_lines({lines.begin() + static_cast<std::ptrdiff_t>(best->first),
                     lines.begin() + static_cast<std::ptrdiff_t>(best->last) + 1});
}

}  // namespace vintrel::tools
