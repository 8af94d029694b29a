// JSON with comments: blanks `//` and `/* */` comments so that an ordinary JSON parser can read
// configuration files written by hand.
//
//   std::string text = jsonc::strip_comments(file_text);
//   auto doc = json::parse_strict(text);  // errors point at the line and column as written
//
// The result has exactly the input's length and line breaks: every byte of a comment becomes a
// space except its line feeds. Trailing commas and single-quoted strings are left alone.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::capabilities::jsonc {

// `text` with every comment outside strings blanked. When that would give ill-formed UTF-8, the
// input is returned unchanged.
[[nodiscard]] std::string strip_comments(std::string_view text);

}  // namespace vintrel::capabilities::jsonc
