#include "engine/capabilities/http/status_text.h"

#include <array>
#include <string_view>

namespace vintrel::http {

std::string http_status_text(std::uint16_t status) {
  struct Phrase {
    std::uint16_t status;
    std::string_view text;
  };
  static constexpr std::array<Phrase, 17> kPhrases = {{
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  std::string shown_status = std::to_string(status);
  for (const Phrase& phrase : kPhrases) {
    if (phrase.status == status) return shown_status + " " + std::string(phrase.text);
  }
  return shown_status;
}

}  // namespace vintrel::http
