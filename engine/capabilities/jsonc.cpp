#include "engine/capabilities/jsonc.h"

#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities::jsonc {

std::string strip_comments(std::string_view text) {
  std::string out(text);
  const std::size_t n = text.size();
  bool in_string = false;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < n) {
        // The escaped byte is copied with the backslash, so \" never ends the string.
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      out[i] = ' ';
      out[i + 1] = ' ';
      // The search for the closing "*/" starts after the opener, so "/*/" does not close.
      i += 2;
      while (i < n) {
        if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
          out[i] = ' ';
          out[i + 1] = ' ';
          i += 2;
          break;
        }
        if (text[i] != '\n') out[i] = ' ';
        ++i;
      }
      continue;
    }
    ++i;
  }
  if (!utf8::is_valid(out)) return std::string(text);
  return out;
}

}  // namespace vintrel::capabilities::jsonc
