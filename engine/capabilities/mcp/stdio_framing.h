// The framing of what an MCP server writes on its standard output: one JSON message per line, or
// a message framed by a "Content-Length:" header block as in the Language Server Protocol. Lines
// that are neither (a server's log output) are skipped, up to 100 in a row.
//
// The decoder is fed the bytes as they arrive and hands back whole frames. Nothing a server
// declares is allocated up front: a line or a declared body over 16 MiB is a fatal framing error,
// after which the connection must be dropped.
//
//   StdioFrameDecoder decoder;
//   for (StdioFrame& frame : decoder.feed(bytes)) handle(frame);
//   if (eof) handle(decoder.finish());
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/mcp/error.h"

namespace vintrel::mcp {

// The largest line or declared body a server may send.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// Log lines skipped in a row before the reader gives up on the output.
inline constexpr std::size_t kMaxNonProtocolLines = 100;

struct StdioFrame {
  enum class Kind {
    Line,   // a JSON text from one line
    Body,   // a JSON text framed by Content-Length
    Error,  // a framing failure; the stream goes on
    Fatal,  // a framing failure after which the stream cannot be read on
  };
  Kind kind = Kind::Line;
  std::string text;  // the JSON text
  McpError error;    // for `Error` and `Fatal`
};

// The rest of `text` after `prefix` when it begins with it, ASCII letters compared without regard
// to case; none otherwise.
[[nodiscard]] std::optional<std::string_view> strip_prefix_ci(std::string_view text,
                                                              std::string_view prefix);

class StdioFrameDecoder {
 public:
  // The frames that `bytes` completes, in order. After a `Fatal` frame nothing more is decoded.
  [[nodiscard]] std::vector<StdioFrame> feed(std::string_view bytes);
  // The end of the output: the error that describes where it ended.
  [[nodiscard]] McpError finish() const;

 private:
  enum class Mode { Lines, Headers, Body };

  void take_line(std::string_view line, std::vector<StdioFrame>& out);
  void header_line(std::string_view line, std::vector<StdioFrame>& out);

  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line feed
  Mode mode_ = Mode::Lines;
  std::optional<std::size_t> length_;
  std::size_t skipped_ = 0;
  bool dead_ = false;
};

}  // namespace vintrel::mcp
