#include "app/bot/channels/chat_text.h"

#include "engine/toolkit/utf8.h"

namespace kelvane::bot {

std::string fold_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < text.size();) {
    const vintrel::utf8::Decoded next = vintrel::utf8::decode_at(text, at);
    if (next.valid && vintrel::utf8::is_white_space(next.code_point)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(at, next.length));
    }
    at += next.length;
  }
  return out;
}

}  // namespace kelvane::bot
