// The error of the MCP client: a chain of texts, the outermost context first and the cause last,
// with what the recovery rules of the transports need to know about the cause.
//
//   McpError failed = McpError("permission denied").context("Failed to read MCP config from x");
//   failed.outermost();  // "Failed to read MCP config from x"
//   failed.message();    // "Failed to read MCP config from x: permission denied"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/http/status_text.h"

namespace vintrel::mcp {

struct McpError {
  // What kind of failure the cause is; the stdio transport reconnects on the first three.
  enum class Kind {
    Other,
    ConnectionClosed,  // the server's pipe closed or was never there
    TimedOut,          // a time limit of the client ran out
    Io,                // an operating-system I/O failure that a reconnect may mend
  };

  McpError() = default;
  explicit McpError(std::string cause, Kind kind = Kind::Other)
      : chain{std::move(cause)}, kind(kind) {}

  // This error with `text` as its new outermost context.
  [[nodiscard]] McpError context(std::string text) &&;
  [[nodiscard]] McpError context(std::string text) const&;

  // The outermost text.
  [[nodiscard]] const std::string& outermost() const;
  // The whole chain, outermost first, joined by ": ".
  [[nodiscard]] std::string message() const;

  std::vector<std::string> chain;
  Kind kind = Kind::Other;

  friend bool operator==(const McpError&, const McpError&) = default;
};

using http::http_status_text;

}  // namespace vintrel::mcp
