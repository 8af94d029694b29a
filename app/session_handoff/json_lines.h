// Reading other agents' JSON Lines files: a streaming line reader over an 8 KiB buffer and the
// walk that hands every parsed line to a visitor.
//
// Every reader of a source wire goes through `LineReader`, so no wire is ever held whole in
// memory: only the current line is. `for_each_json_line` skips lines that are not UTF-8 or do not
// parse, and always reads the file to its end.
//
// clang-format off
//   VINTREL_TRY(auto reader, LineReader::open(path));
//   while (true) {
//     VINTREL_TRY(auto line, reader.next());
//     if (!line) break;
//     ...  // *line is one piece of the file without its line feed
//   }
//
//   VINTREL_TRY(Prompts found, for_each_json_line(path, Prompts{},
//       [](const json::Json& line, Prompts& state) { ... }));
// clang-format on
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/unique_fd.h"

namespace kelvane::session_handoff {

namespace json = vintrel::json;
using vintrel::Err;
using vintrel::Result;

inline constexpr std::size_t kLineBufferBytes = 8 * 1024;
// The longest line kept in memory. A longer one (no wire of a coding agent holds one; a damaged
// or hostile file might) is passed over as it is read and handed out as an empty piece, which
// every reader then counts or skips as a line that does not parse.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// "打开 {} 失败：{}", "读取 {} 失败：{}" and "读取 {} 元数据失败：{}", filled with the path as
// displayed and the system's error text.
[[nodiscard]] std::string open_failed_text(const std::filesystem::path& path, int error_number);
[[nodiscard]] std::string read_failed_text(const std::filesystem::path& path, int error_number);
[[nodiscard]] std::string metadata_failed_text(const std::filesystem::path& path,
                                               std::string_view system_text);

// Pieces of a file cut at every line feed byte (the line feed removed, nothing else); a last
// piece without a line feed is still a piece, so an empty file gives none. A piece longer than
// `max_line_bytes` is given as an empty one.
class LineReader {
 public:
  [[nodiscard]] static Result<LineReader, std::string>
  open(const std::filesystem::path& path, std::size_t max_line_bytes = kMaxLineBytes);

  // The next piece, none at the end of the file, or the read failure's text. The view lives until
  // the next call.
  [[nodiscard]] Result<std::optional<std::string_view>, std::string> next();

  // Hands every block read from now on to `sink`, in file order: all bytes of the file, line
  // feeds and over-long lines included (for a digest of the content read).
  void feed_bytes_to(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

 private:
  LineReader(vintrel::UniqueFd fd, std::filesystem::path path, std::size_t max_line_bytes);

  vintrel::UniqueFd fd_;
  std::filesystem::path path_;
  std::string buffer_;       // bytes read and not yet handed out, from `start_`
  std::size_t start_ = 0;    // where the unread part of `buffer_` begins
  std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line feed
  std::string line_;         // the piece handed out last
  std::size_t max_line_bytes_;
  bool at_end_ = false;
  bool discarding_ = false;  // inside a piece too long to keep, dropping its bytes
  std::function<void(std::string_view)> sink_;
};

// A piece without the carriage return directly before its (removed) line feed.
[[nodiscard]] std::string_view without_carriage_return(std::string_view piece);

// Walks `path` line by line and calls `visit` with each line that is UTF-8 and parses as one JSON
// value, in file order. Fails when the file cannot be opened or a read fails.
[[nodiscard]] Result<void, std::string>
walk_json_lines(const std::filesystem::path& path,
                const std::function<void(const json::Json&)>& visit);

// The same walk, ending early once `visit` returns false (for readers that look for a first
// match in a wire of any size).
[[nodiscard]] Result<void, std::string>
walk_json_lines_while(const std::filesystem::path& path,
                      const std::function<bool(const json::Json&)>& visit);

// `walk_json_lines` with a state value the visitor fills; returns the filled state.
template <class State, class Visitor>
[[nodiscard]] Result<State, std::string> for_each_json_line(const std::filesystem::path& path,
                                                            State state, Visitor&& visitor) {
  auto walked = walk_json_lines(path, [&](const json::Json& line) { visitor(line, state); });
  if (!walked) return Err(std::move(walked).error());
  return state;
}

}  // namespace kelvane::session_handoff
