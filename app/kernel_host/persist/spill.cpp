/*
 * Moves an oversized tool output to disk and swaps the result's text for its head and a note.
 * `before` files the tool's name under the call id and `after` takes it back to look up the spill
 * policy. A result that qualifies then goes through a fixed order: folders, file, sweep,
 * replacement text, so the text changes only once the file is written. The pending map is the one
 * member that changes after construction, and its mutex guards it. The sweep works from what it
 * finds on disk, so it also reaches folders left by earlier runs.
 */
#include "app/kernel_host/persist/spill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/kernel_host/guards/tool_descriptor.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::spill {
namespace {

namespace stdfs = std::filesystem;
using vintrel::text::fill_text;
using vintrel::text::quote_literal;

constexpr std::string_view kLogTag = "spill";
static_assert(kSpillFileMode == 0600, "overwrite_private_file leaves a file 0600");

// `pattern` holds two `{}`, filled in order with the quoted path and the error's message.
void cleanup_line(std::string_view pattern, const stdfs::path& path, const std::error_code& error) {
  vintrel::log::line(kLogTag, fill_text(pattern, {quote_literal(path.native()), error.message()}));
}

bool is_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Makes `dir` and its missing parents and closes it to other users. A link in the session
// folder's place is refused: the full outputs would land, and later be swept, wherever it points.
bool make_private_dir(const stdfs::path& dir, bool refuse_link) {
  std::error_code error;
  stdfs::create_directories(dir, error);
  if (error) return false;
  // `symlink_status` describes the link itself, so a link in the session folder's place fails the
  // directory test below. `status` follows links, so the spill root may be a link to a directory.
  const stdfs::file_status status =
      refuse_link ? stdfs::symlink_status(dir, error) : stdfs::status(dir, error);
  if (error || !stdfs::is_directory(status)) return false;
  // Creation leaves the mode to the umask and an existing folder keeps its old one, so the mode is
  // set on each call. If that fails, the caller gives up the spill.
  return ::chmod(dir.c_str(), kSpillDirMode) == 0;
}

// Call it straight after the failing system call, since a later call may overwrite `errno`.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Sweeps one session folder; false when it could not be listed.
bool sweep_session_dir(const stdfs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code error;
  stdfs::directory_iterator entries(dir, error);
  if (error) {
    cleanup_line("cleanup: read_dir {} failed: {}", dir, error);
    return false;
  }
  for (const stdfs::directory_entry& entry : entries) {
    const stdfs::path& file = entry.path();
    if (file.extension() != kSpillExtension) continue;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
      cleanup_line("cleanup: metadata {} failed: {}", file, last_error());
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A time before the epoch or later than `now` gives no usable age, so the file stays.
    if (modified < std::chrono::system_clock::time_point{} || modified > now) continue;
    if (now - modified <= kMaxSpillAge) continue;
    // `remove` returns false without an error when the file is already gone, for instance taken by
    // another sweep; that is not logged.
    if (!stdfs::remove(file, error) && error) {
      cleanup_line("cleanup: remove {} failed: {}", file, error);
    }
  }
  return true;
}

}  // namespace

std::string sanitize_path_component(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t pos = 0; pos < component.size();) {
    // One step per decoded character, not per byte: "a/é" becomes "a__", with a single "_" for the
    // two bytes of "é". A decoded length of 0 still advances one byte, or the loop would never
    // end.
    const auto decoded = vintrel::utf8::decode_at(component, pos);
    const char c = component[pos];
    out.push_back(decoded.length == 1 && is_safe_char(c) ? c : '_');
    pos += decoded.length == 0 ? 1 : decoded.length;
  }
  if (out.empty()) out.push_back('_');
  return out;
}

stdfs::path spill_root() {
  return vintrel::capabilities::vintrel_home_dir() / kSpillDirName;
}

std::string spilled_result_text(std::string_view output, std::string_view path_text) {
  // The size is that of the whole output, not of the head kept below.
  const std::string size = std::to_string(output.size());
  std::string text(vintrel::utf8::truncate(output, kHeadBytes));
  text += "\n\n\u2026[spilled: ";
  text += size;
  text += " bytes \u2192 ";
  text += path_text;
  text += "]\nThe full result was written to disk (";
  text += size;
  text += " bytes). Page through it with read_file offset/limit;\n"
          "offset is a 1-based start line, limit is the line count. Example: "
          "read_file(file_path=\"";
  text += path_text;
  text += "\", offset=1, limit=200).";
  return text;
}

void sweep_spill_files(const stdfs::path& root, std::chrono::system_clock::time_point now) {
  std::error_code error;
  stdfs::directory_iterator sessions(root, error);
  if (error) {
    cleanup_line("cleanup: read_dir {} failed: {}", root, error);
    return;
  }
  for (const stdfs::directory_entry& entry : sessions) {
    // A link to a folder elsewhere is not a session folder: following it would delete the old
    // ".log" files of whatever folder it names.
    if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
    const stdfs::path& dir = entry.path();
    // A folder that could not be listed has already been logged, so no removal is tried.
    if (!sweep_session_dir(dir, now)) continue;
    // `rmdir` removes only an empty folder, so one that still holds younger spills or other files
    // survives. POSIX allows either error code for a folder that is not empty, and neither is
    // logged.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
      cleanup_line("cleanup: remove_dir {} failed: {}", dir, last_error());
    }
  }
}

SpillMiddleware::SpillMiddleware(std::string session_id, std::uint64_t cap)
    : SpillMiddleware(std::move(session_id), cap, Options{}) {}

SpillMiddleware::SpillMiddleware(std::string session_id, std::uint64_t cap, Options options)
    : session_id_(std::move(session_id)), cap_(cap), options_(std::move(options)) {}

vintrel::kernel::BeforeOutcome SpillMiddleware::before(vintrel::kernel::ToolCall& call,
                                                       const vintrel::kernel::Tool& /*tool*/,
                                                       const vintrel::kernel::RequestCtx&) {
  const std::lock_guard lock(pending_mutex_);
  // A repeated call id replaces the earlier name.
  pending_.insert_or_assign(call.id, call.name);
  return vintrel::kernel::BeforeOutcome::Continue{};
}

std::optional<std::string> SpillMiddleware::take_pending(const std::string& call_id) {
  const std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(call_id);
  if (found == pending_.end()) return std::nullopt;
  // The name is moved out first because `erase` destroys the entry.
  std::string name = std::move(found->second);
  pending_.erase(found);
  return name;
}

std::optional<std::string> SpillMiddleware::after(vintrel::kernel::ToolResult& result,
                                                  const vintrel::kernel::Tool* /*tool*/) {
  // Taken before any check, so that failed, small or non-spilling results also drop their entry;
  // otherwise the map would grow with each of them.
  const std::optional<std::string> tool_name = take_pending(result.call_id);
  if (result.is_error || !tool_name) return std::nullopt;
  if (tool_descriptor::describe_tool(*tool_name).spill_policy != tool_descriptor::kSpillToFile) {
    return std::nullopt;
  }
  // An output of exactly the cap stays: with a cap of 65,536 bytes, 65,537 is the first size that
  // spills.
  if (result.output.size() <= cap_) return std::nullopt;

  const stdfs::path root = options_.root ? *options_.root : spill_root();
  // The root gets its own call because creating the session folder would make a missing root too,
  // but set the mode on the session folder only.
  if (!make_private_dir(root, /*refuse_link=*/false)) return std::nullopt;
  const stdfs::path dir = root / sanitize_path_component(session_id_);
  if (!make_private_dir(dir, /*refuse_link=*/true)) return std::nullopt;
  // The suffix must equal `kSpillExtension`, or the sweep would pass over the file.
  const stdfs::path file = dir / (sanitize_path_component(result.call_id) + ".log");
  // In place, not replaced atomically: a spill a crash cuts only costs a shorter read later.
  if (!vintrel::capabilities::fs::overwrite_private_file(file, result.output)) return std::nullopt;

  const vintrel::Clock& clock = options_.clock ? *options_.clock : vintrel::Clock::real();
  // The sweep runs after the write, so the new file keeps this session's folder from being removed
  // as empty.
  sweep_spill_files(root, clock.wall_now());

  // The new text is built in full from the old output before the assignment replaces it.
  result.output = spilled_result_text(result.output, vintrel::utf8::decode_lossy(file.native()));
  return std::nullopt;
}

}  // namespace kelvane::spill
