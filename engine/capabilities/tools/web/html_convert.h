// HTML pages as text for the model: plain text (`html_to_text`) or Markdown (`html_to_markdown`).
//
// Both are small string scans, not an HTML parser: they cut out the page furniture (script, style,
// head, nav and footer elements), turn block elements into line breaks, drop the remaining tags
// and decode a fixed handful of entities. Markdown also keeps headings, lists, emphasis, links and
// code, and when one fenced code block makes up most of the page, returns only that block. Every
// step is one linear scan (or a fixed number of them), so malformed input of any size cannot make
// them slow; unclosed elements and comments swallow the rest of the page, an unmatched "<" ends
// the text.
//
//   html_to_text("<script>x</script><p>Hi</p>");      // "Hi"
//   html_to_markdown("<h2>Title</h2><p>Body</p>");     // "## Title\n\nBody"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vintrel::tools {

// A fence of a Markdown code block.
inline constexpr std::string_view kFence = "```";
// A code block is the page when it spans at least this many lines...
inline constexpr std::size_t kDominantBlockMinLines = 15;
// ...and holds at least this percentage of the page's bytes.
inline constexpr std::size_t kDominantBlockMinPercent = 55;

// One piece of a page, as the Markdown renderer reads it.
struct HtmlToken {
  struct Text {
    std::string text;  // as written
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Open {
    std::string name;        // lower case
    std::string attributes;  // raw
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Close {
    std::string name;  // lower case
    friend bool operator==(const Close&, const Close&) = default;
  };

  std::variant<Text, Open, Close> value;

  friend bool operator==(const HtmlToken&, const HtmlToken&) = default;
};

[[nodiscard]] std::string html_to_text(std::string_view html);
[[nodiscard]] std::string html_to_markdown(std::string_view html);

// `html` without the blocks from each opening tag of `name` (compared without ASCII case) to the
// next "</name>"; nesting is not counted, and an unclosed block runs to the end.
[[nodiscard]] std::string strip_element(std::string_view html, std::string_view name);

// The text runs, opening tags and closing tags of `html`; comments, declarations and processing
// instructions give no token.
[[nodiscard]] std::vector<HtmlToken> tokenize_html(std::string_view html);

// Makes a non-empty `output` end with at least `n` + 1 line feeds.
void ensure_break(std::string& output, std::size_t n);

// The value of the first "href" attribute (name matched without ASCII case) in a tag's attribute
// text, entities decoded; none when it is missing, has no "=" or is empty.
[[nodiscard]] std::optional<std::string> extract_href(std::string_view attributes);

// `text` with the entities &lt; &gt; &quot; &#x27; &#39; &nbsp; &#x2F; &apos; &#160; and &amp;
// decoded (&nbsp; and &#160; as a plain space); every other entity stays as written. Each
// entity of the input is decoded once: "&amp;lt;" gives "&lt;".
[[nodiscard]] std::string decode_entities(std::string_view text);

// Only the largest fenced code block of Markdown `text` when it dominates the page (see the
// constants above); otherwise `text` unchanged.
[[nodiscard]] std::string pick_dominant_code_block(std::string_view text);

}  // namespace vintrel::tools
