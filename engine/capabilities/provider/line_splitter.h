// LineSplitter: the lines of a streamed body (server-sent events, NDJSON) as its bytes arrive.
//
// Holds the unfinished last line between calls, and at most `kMaxLineBytes` of it: a line that
// grows past that is no chat message, and holding more of it would only exhaust memory. Only the
// new bytes are searched for the line's end, so a line fed one byte at a time costs linear time.
//
//   if (!lines_.feed(bytes, [&](std::string_view line) { decode_line(line); return !done_; })) {
//     fail(line_too_long_message());
//   }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vintrel::provider {

// What begins the data line of a server-sent event.
inline constexpr std::string_view kSseDataPrefix = "data:";

// The longest line a line-based body decoder keeps before it gives up on the body.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// The error a decoder ends the stream with when a line passes `kMaxLineBytes`: a line this long is
// no chat message, and holding more of it would only exhaust memory.
[[nodiscard]] inline std::string line_too_long_message() {
  return "stream read error: a line of the response is longer than " +
         std::to_string(kMaxLineBytes) + " bytes";
}

class LineSplitter {
 public:
  // Passes each complete line (without its "\n") to `on_line`, in order, while `on_line` returns
  // true; once it returns false, the rest of what was fed is dropped. False, with the unfinished
  // line dropped, when that line has grown past `kMaxLineBytes`.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    std::size_t scan = buffer_.size();
    buffer_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = buffer_.find('\n', scan)) != std::string::npos;) {
      if (!on_line(std::string_view(buffer_).substr(start, end - start))) {
        buffer_.clear();
        return true;
      }
      start = end + 1;
      scan = start;
    }
    buffer_.erase(0, start);
    if (buffer_.size() <= kMaxLineBytes) return true;
    buffer_.clear();
    return false;
  }

  // The unfinished last line.
  [[nodiscard]] std::string_view pending() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

}  // namespace vintrel::provider
