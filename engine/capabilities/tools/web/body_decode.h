// The text of a fetched page: its bytes decoded by the charset the page declares or, failing
// that, by the one its bytes suggest, and whether that text is HTML.
//
// The charset is taken, in this order, from the Content-Type header, from the first "charset="
// within the first 4096 bytes of the body, from the body being valid UTF-8, and from a statistical
// guess. Labels are those browsers accept (so "latin1" reads as windows-1252 and "gb2312" as
// GB18030); an unknown label counts as none. A byte-order mark overrides a named or guessed
// charset. Decoding never fails: bytes that do not decode become U+FFFD.
//
//   DecodedBody page = decode_body(fetched.body, fetched.content_type);
//   std::string text = page.is_html ? html_to_text(page.text) : page.text;
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintrel::tools {

// How much of the body is searched for a "charset=".
inline constexpr std::size_t kCharsetSniffBytes = 4096;

struct DecodedBody {
  std::string text;  // valid UTF-8
  bool is_html = false;

  friend bool operator==(const DecodedBody&, const DecodedBody&) = default;
};

// `body` as text. With a Content-Type, the page is HTML when the type says so; without one, when
// the text's first character that is not white space is "<".
[[nodiscard]] DecodedBody decode_body(std::string_view body,
                                      const std::optional<std::string>& content_type);

// The label after the first "charset=" in the first 4096 bytes of `body` (compared without ASCII
// case, anywhere: inside a meta element or not): a run of ASCII letters, digits, "-" and "_",
// lower-cased, after any quotes and spaces. None when the run is empty.
[[nodiscard]] std::optional<std::string> charset_from_meta(std::string_view body);

// The canonical name of the encoding `label` stands for ("Shift_JIS" for "sjis"), matched
// without ASCII case and surrounding ASCII white space; none for a label browsers do not know.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace vintrel::tools
