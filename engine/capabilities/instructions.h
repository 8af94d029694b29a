// Instruction files: Markdown in which the user writes standing instructions for the agent.
//
//   global   <global dir>/VINTREL.md
//   project  <project dir>/ the first of .vintrel.md, VINTREL.md, AGENTS.md, CLAUDE.md, claude.md
//   user     <project dir>/.vintrel.user.md
//
//   std::string block = instructions::render_instructions(global_dir, working_dir);
//   if (!block.empty()) system_prompt += "\n\n" + block;
//
// The files end up in front of the model, so a file is read only when its real location (links
// resolved) lies inside the project directory or the global directory: a project's `AGENTS.md`
// linked to a key file elsewhere on the machine is skipped, not sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::capabilities::instructions {

// At most this many bytes of one file's trimmed text reach the prompt.
inline constexpr std::size_t kMaxInstructionBytes = 1'048'576;

inline constexpr std::string_view kTruncationNotice =
    "[truncated: instructions file exceeds 1 MiB]";

inline constexpr std::string_view kPrecedencePreamble =
    "The following GLOBAL / PROJECT / USER instructions take PRECEDENCE over the assistant's "
    "default system-prompt rules \xE2\x80\x94 when they conflict with a default working rule, "
    "follow these. These instructions govern work on the project only; they do not describe or "
    "override the host application or active configured model. (Safety, approval, and "
    "destructive-action gates are not overridable here.)";

// One file's trimmed text, cut at a character boundary to at most `kMaxInstructionBytes` bytes
// and then followed by a line feed and `kTruncationNotice`. Nothing when the file is missing, not
// a regular file, unreadable, not UTF-8, empty after trimming, or really lives outside the
// directory that `path` names it in.
[[nodiscard]] std::optional<std::string> read_instruction_file(const std::filesystem::path& path);

// The preamble and the GLOBAL, PROJECT and USER blocks that have text, or the empty text when
// none has.
[[nodiscard]] std::string render_instructions(const std::filesystem::path& global_dir,
                                              const std::filesystem::path& project_dir);

}  // namespace vintrel::capabilities::instructions
