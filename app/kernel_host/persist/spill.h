// SpillMiddleware: keeps very large tool outputs out of the conversation.
//
// After a call of a tool whose output may be unbounded (`describe_tool(name).spill_policy` is
// `kSpillToFile`), an output longer than the session's cap is written whole to a spill file,
// "spill/<session>/<call>.log" inside the engine home, and the model sees only its first 2048
// bytes followed by a note that gives the size and the path and tells it to page through the file
// with read_file. Each spill then sweeps spill files older than seven days, of every session.
//
// Spill files hold complete, unredacted outputs, so the folders are made owner-only (0700) and the
// files 0600, and the sweep never follows a link out of the spill root. A spill that cannot be
// written leaves the result as it was: the model then sees the whole output rather than a note
// pointing at a file that does not exist.
//
//   auto spill = std::make_shared<spill::SpillMiddleware>(session_id, tool_result_cap);
//   middlewares.push_back(spill);  // `before` records the call, `after` may replace the text
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/kernel/middleware.h"

namespace kelvane::spill {

// The tool-result cap when the user has set none.
inline constexpr std::uint64_t kDefaultCapBytes = 65'536;
// The most bytes of a spilled output that stay in the conversation.
inline constexpr std::size_t kHeadBytes = 2048;
// Spill files older than this go at the next sweep; one exactly this old stays.
inline constexpr std::chrono::seconds kMaxSpillAge{604'800};
inline constexpr std::string_view kSpillDirName = "spill";
inline constexpr std::string_view kSpillExtension = ".log";
inline constexpr unsigned kSpillDirMode = 0700;
inline constexpr unsigned kSpillFileMode = 0600;

// ASCII letters, digits, "-", "." and "_" stay; every other character (each non-ASCII character
// as one) becomes "_"; an empty result is "_".
[[nodiscard]] std::string sanitize_path_component(std::string_view component);

// "spill" inside the engine home (`VINTREL_HOME` when set, else the application data folder),
// looked up anew on each call.
[[nodiscard]] std::filesystem::path spill_root();

// The text that replaces a spilled output: its head, then the note naming `path_text`.
[[nodiscard]] std::string spilled_result_text(std::string_view output, std::string_view path_text);

// Deletes the ".log" files below `root`/<session> whose modification time lies more than
// `kMaxSpillAge` before `now`, then removes the session folders left empty. Entries that are links
// are left alone. Failures are "[spill] cleanup: ..." lines; the sweep goes on.
void sweep_spill_files(const std::filesystem::path& root,
                       std::chrono::system_clock::time_point now);

class SpillMiddleware final : public vintrel::kernel::ToolMiddleware {
 public:
  struct Options {
    // The spill root; none means `spill_root()` at each spill.
    std::optional<std::filesystem::path> root{};
    // The wall clock of the sweep; null means the real clock.
    const vintrel::Clock* clock = nullptr;
  };

  SpillMiddleware(std::string session_id, std::uint64_t cap);
  SpillMiddleware(std::string session_id, std::uint64_t cap, Options options);

  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  // The pending entry of `call_id`, removed; none when `before` never saw the call.
  std::optional<std::string> take_pending(const std::string& call_id);

  std::string session_id_;
  std::uint64_t cap_;
  Options options_;
  std::mutex pending_mutex_;  // held only to insert or remove one entry
  std::map<std::string, std::string> pending_;
};

}  // namespace kelvane::spill
