/*
 * Reads a file in fixed-size blocks, cuts it into lines and passes those that parse as JSON to a
 * visitor. `LineReader` keeps the unfinished piece between calls, and `walk_json_lines_while`
 * drives it, drops unusable lines and stops on request; `walk_json_lines` is the same walk without
 * the early stop. Open and read failures travel up as finished message texts.
 */
#include "app/session_handoff/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

std::string system_text(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace

std::string open_failed_text(const std::filesystem::path& path, int error_number) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::SourceOpenFailed,
                                 {path.string(), system_text(error_number)});
}

std::string read_failed_text(const std::filesystem::path& path, int error_number) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::SourceReadFailed,
                                 {path.string(), system_text(error_number)});
}

std::string metadata_failed_text(const std::filesystem::path& path, std::string_view system) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::SourceMetadataFailed,
                                 {path.string(), system});
}

LineReader::LineReader(vintrel::UniqueFd fd, std::filesystem::path path, std::size_t max_line_bytes)
    : fd_(std::move(fd)), path_(std::move(path)), max_line_bytes_(max_line_bytes) {}

Result<LineReader, std::string> LineReader::open(const std::filesystem::path& path,
                                                 std::size_t max_line_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(open_failed_text(path, errno));
  return LineReader(vintrel::UniqueFd(fd), path, max_line_bytes);
}

// Loops until it has a piece, the end or an error. `a\nb` gives `a`, `b`, then none; `a\n` gives
// `a`, then none. A blank line and an over-long one both come out as an empty piece, so the caller
// cannot tell them apart.
Result<std::optional<std::string_view>, std::string> LineReader::next() {
  while (true) {
    // Resume the search where the last one stopped, so a line longer than many blocks is
    // scanned once, not once per block.
    const std::size_t feed = buffer_.find('\n', std::max(start_, scanned_));
    if (feed != std::string::npos) {
      if (discarding_) {
        line_.clear();
      } else {
        line_.assign(buffer_, start_, feed - start_);
      }
      discarding_ = false;
      start_ = feed + 1;
      scanned_ = start_;
      return std::optional<std::string_view>(line_);
    }
    // Reached once the file is exhausted: what is left without a line feed is handed out one time,
    // and moving `start_` to the end makes the following call answer none.
    if (at_end_) {
      if (start_ >= buffer_.size() && !discarding_) return std::optional<std::string_view>();
      if (discarding_) {
        line_.clear();
      } else {
        line_.assign(buffer_, start_);
      }
      discarding_ = false;
      start_ = buffer_.size();
      return std::optional<std::string_view>(line_);
    }
    // Keep only the unfinished piece, then read the next block behind it.
    buffer_.erase(0, start_);
    start_ = 0;
    // Tested before each block is read, so `buffer_` holds at most the limit plus one block. Once
    // a piece is too long, its bytes are dropped until the next line feed, which still yields one
    // piece and keeps the line count right.
    if (discarding_ || buffer_.size() > max_line_bytes_) {
      discarding_ = true;
      buffer_.clear();
    }
    // What remains was searched above without finding a line feed, so the next search begins at
    // the new bytes.
    scanned_ = buffer_.size();
    char block[kLineBufferBytes];
    const ssize_t got = ::read(fd_.get(), block, sizeof block);
    if (got < 0) {
      // An interrupted read has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      // A failed read ends the file for this reader: the caller gets the error once and a
      // further call does not spin on the same failure.
      const int error_number = errno;
      at_end_ = true;
      buffer_.clear();
      return Err(read_failed_text(path_, error_number));
    }
    if (got == 0) {
      at_end_ = true;
      continue;
    }
    // Called before any bytes are dropped, which is how the sink also sees over-long lines.
    if (sink_) sink_(std::string_view(block, static_cast<std::size_t>(got)));
    buffer_.append(block, static_cast<std::size_t>(got));
  }
}

std::string_view without_carriage_return(std::string_view piece) {
  if (piece.ends_with('\r')) piece.remove_suffix(1);
  return piece;
}

// A false from `visit` ends the walk as a success, not as an error. Bad lines are skipped
// silently, so a caller that needs to count them has to use `LineReader` directly.
Result<void, std::string>
walk_json_lines_while(const std::filesystem::path& path,
                      const std::function<bool(const json::Json&)>& visit) {
  VINTREL_TRY(LineReader reader, LineReader::open(path));
  while (true) {
    VINTREL_TRY(std::optional<std::string_view> piece, reader.next());
    if (!piece) return {};
    const std::string_view line = without_carriage_return(*piece);
    // Checked before parsing, so the visitor does not receive values built from malformed text.
    if (!vintrel::utf8::is_valid(line)) continue;
    const json::Json value = json::parse_or_discarded(line);
    if (value.is_discarded()) continue;
    if (!visit(value)) return {};
  }
}

Result<void, std::string> walk_json_lines(const std::filesystem::path& path,
                                          const std::function<void(const json::Json&)>& visit) {
  return walk_json_lines_while(path, [&](const json::Json& value) {
    visit(value);
    return true;
  });
}

}  // namespace kelvane::session_handoff
