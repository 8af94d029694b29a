/*
 * Cuts the raw bytes of a server's output into frames, whatever the size of the chunks they arrive
 * in. `feed` appends a chunk and loops: in Body mode it waits for a counted number of bytes,
 * otherwise it cuts one line and hands it to `take_line` or `header_line`, which push frames and
 * choose the mode for what follows. The mode, the partial input and the skip count last from call
 * to call, so a decoder serves one stream and needs its chunks in order. `finish` reads only the
 * mode to say where the stream ended.
 */
#include "engine/capabilities/mcp/stdio_framing.h"

#include <charconv>

#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

constexpr std::string_view kContentLength = "content-length:";
constexpr std::size_t kShownLineChars = 80;

StdioFrame error_frame(McpError error, bool fatal = false) {
  StdioFrame frame;
  frame.kind = fatal ? StdioFrame::Kind::Fatal : StdioFrame::Kind::Error;
  frame.error = std::move(error);
  return frame;
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// An unsigned decimal with an optional leading "+".
std::optional<std::size_t> parse_length(std::string_view text, std::string& why) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) {
    why = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::size_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the end pointer, so a run of digits too long for `std::size_t` is reported as
  // too large and not as a bad digit.
  if (failed == std::errc::result_out_of_range) {
    why = "number too large to fit in target type";
    return std::nullopt;
  }
  // `from_chars` stops at the first character it cannot use without reporting an error: "12x"
  // yields 12 with `end` at the x, so the end must be checked as well.
  if (failed != std::errc() || end != text.data() + text.size()) {
    why = "invalid digit found in string";
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The returned view points into `text` and lives no longer than it does.
std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(text[i]) != lower(prefix[i])) return std::nullopt;
  }
  return text.substr(prefix.size());
}

std::vector<StdioFrame> StdioFrameDecoder::feed(std::string_view bytes) {
  std::vector<StdioFrame> out;
  if (dead_) return out;
  buffer_.append(bytes);
  std::size_t start = 0;
  while (!dead_) {
    if (mode_ == Mode::Body) {
      // Nothing is cut until the whole body is here: with a length of 10 and 7 bytes buffered the
      // loop ends, and the next `feed` resumes in Body mode. A length of 0 passes at once and
      // gives a Body frame with empty text.
      if (buffer_.size() - start < *length_) break;
      StdioFrame frame;
      frame.kind = StdioFrame::Kind::Body;
      frame.text = buffer_.substr(start, *length_);
      start += *length_;
      mode_ = Mode::Lines;
      length_.reset();
      skipped_ = 0;
      out.push_back(std::move(frame));
      continue;
    }
    // Bytes searched by an earlier call are not searched again; `start` is the larger one after a
    // body was cut.
    const std::size_t from = std::max(start, scanned_);
    const std::size_t end = buffer_.find('\n', from);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      // Bounds the buffer while a line is still growing. The check after the line feed is found
      // covers a line whose end came in the same chunk as its excess.
      if (buffer_.size() - start > kMaxFrameBytes) {
        out.push_back(error_frame(
            McpError("MCP stdio: a line exceeds " + std::to_string(kMaxFrameBytes) + " bytes"),
            true));
        dead_ = true;
      }
      break;
    }
    if (end - start > kMaxFrameBytes) {
      out.push_back(error_frame(
          McpError("MCP stdio: a line exceeds " + std::to_string(kMaxFrameBytes) + " bytes"),
          true));
      dead_ = true;
      break;
    }
    // This view points into `buffer_`, so the handlers copy what they keep, and consumed bytes are
    // erased only after the loop.
    const std::string_view line(buffer_.data() + start, end - start + 1);
    start = end + 1;
    scanned_ = start;
    if (mode_ == Mode::Headers) {
      header_line(line, out);
    } else {
      take_line(line, out);
    }
  }
  if (dead_) {
    buffer_.clear();
  } else {
    buffer_.erase(0, start);
  }
  // `scanned_` counts from the front of the buffer and must move with the erase: 55 scanned with
  // 40 consumed leaves 15.
  scanned_ = scanned_ >= start ? scanned_ - start : 0;
  return out;
}

void StdioFrameDecoder::take_line(std::string_view raw, std::vector<StdioFrame>& out) {
  const std::string_view line = utf8::trim_start(trim_line_end(raw));
  if (utf8::trim(line).empty()) return;  // blank lines are not counted
  if (line.starts_with('{') || line.starts_with('[')) {
    skipped_ = 0;
    StdioFrame frame;
    frame.text = std::string(line);
    out.push_back(std::move(frame));
    return;
  }
  if (strip_prefix_ci(line, kContentLength)) {
    // The mode is set before the call because `header_line` puts it back to Lines when the value
    // is bad.
    mode_ = Mode::Headers;
    length_.reset();
    header_line(raw, out);
    return;
  }
  // The first 100 such lines in a row pass silently; the 101st gives an error and the count starts
  // again.
  if (++skipped_ <= kMaxNonProtocolLines) return;
  skipped_ = 0;
  out.push_back(error_frame(
      McpError("MCP stdio: too many non-protocol lines (>" + std::to_string(kMaxNonProtocolLines) +
               "), last line: " + std::string(utf8::take_chars(line, kShownLineChars)))));
}

void StdioFrameDecoder::header_line(std::string_view raw, std::vector<StdioFrame>& out) {
  const std::string_view line = utf8::trim(trim_line_end(raw));
  if (line.empty()) {
    if (!length_) {
      mode_ = Mode::Lines;
      out.push_back(error_frame(McpError("Missing Content-Length header")));
      return;
    }
    // Checked before Body mode is entered, so `feed` never collects bytes for an oversized body.
    if (*length_ > kMaxFrameBytes) {
      out.push_back(error_frame(McpError("MCP stdio: Content-Length " + std::to_string(*length_) +
                                         " exceeds " + std::to_string(kMaxFrameBytes) + " bytes"),
                                true));
      dead_ = true;
      return;
    }
    mode_ = Mode::Body;
    return;
  }
  const auto value = strip_prefix_ci(line, kContentLength);
  if (!value) return;  // other headers are not read
  std::string why;
  const auto length = parse_length(utf8::trim(*value), why);
  if (!length) {
    mode_ = Mode::Lines;
    length_.reset();
    out.push_back(error_frame(McpError(why).context("Invalid Content-Length")));
    return;
  }
  // A repeated header replaces the earlier value; the blank line that ends the block acts on the
  // last one.
  length_ = *length;
}

McpError StdioFrameDecoder::finish() const {
  if (mode_ == Mode::Headers) {
    return McpError("MCP server closed stdout while reading headers",
                    McpError::Kind::ConnectionClosed);
  }
  if (mode_ == Mode::Body) {
    return McpError("failed to fill whole buffer", McpError::Kind::Io);
  }
  return McpError("MCP server closed stdout", McpError::Kind::ConnectionClosed);
}

}  // namespace vintrel::mcp
