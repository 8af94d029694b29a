// The error of the language-server client: one text, beginning with "LSP " and naming the method
// where a request or notification failed ("LSP initialize: timed out"), or the operating
// system's text of a failed read or write.
#pragma once

#include <string>

namespace vintrel::codeintel {

struct LspError {
  std::string message;

  friend bool operator==(const LspError&, const LspError&) = default;
};

}  // namespace vintrel::codeintel
