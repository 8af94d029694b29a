// Skill: a reusable instruction template read from a Markdown file, either "SKILL.md" in a
// directory of its own (with any scripts or references it mentions) or a ".md" file at the top of
// a skills directory.
//
// A file may open with a small front matter between "---" lines that gives the name, the
// description, the allowed tools and whether the user may invoke it:
//
//   ---
//   name: team/review
//   description: Review a change the way the team does
//   allowed-tools: read_file, grep
//   ---
//   Review $ARGUMENTS. The checklist is at ${CLAUDE_SKILL_DIR}/checklist.md.
//
//   auto skill = Skill::from_skill_md(dir, dir / "SKILL.md");     // key "team-review"
//   std::string text = skill->expand_for_injection("src/a.cpp", "");  // blocking
//
// Expanding runs the body's inline commands ("!`git log -1`") with `sh` and replaces them by
// their output, then fills the placeholders: `$ARGUMENTS`, `$ARGUMENTS[N]` and `$N` (arguments
// split at white space, from 0), `${CLAUDE_SKILL_DIR}` and `${CLAUDE_SESSION_ID}`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::skills {

// Why a skill could not be loaded or used: the text for the log or the model.
struct SkillError {
  std::string message;
  // The name that was refused, when the name (the front matter's, or the file's by default) is
  // what makes the skill invalid.
  std::optional<std::string> invalid_name{};
  friend bool operator==(const SkillError&, const SkillError&) = default;
};

// What the front matter of a skill file says; every field has its default when not given.
struct Frontmatter {
  std::string description{};
  std::vector<std::string> allowed_tools{};
  std::optional<std::string> name{};
  bool user_invocable = true;
  friend bool operator==(const Frontmatter&, const Frontmatter&) = default;
};

// Front matter and body of a skill file's text.
struct SplitSkillFile {
  Frontmatter frontmatter;
  std::string body;
};

// Splits `text` at its front matter; a file without (or with an unclosed) front matter is all
// body.
[[nodiscard]] SplitSkillFile split_frontmatter(std::string_view text);

// Limits on the inline commands of one expansion. A command still running at the time-out is
// killed with its process group and replaced by an error note; output past the bound is dropped.
inline constexpr Duration kInlineCommandTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kInlineCommandMaxOutputBytes = 256 * 1024;

struct InlineCommandLimits {
  const Clock* clock = &Clock::real();
  Duration timeout = kInlineCommandTimeout;
  std::size_t max_output_bytes = kInlineCommandMaxOutputBytes;  // of each of stdout and stderr
  CancellationToken cancel = CancellationToken::never();
  // Asked once, before the first command runs, with every command of the expansion as it would
  // run; false runs none of them, each replaced by a note saying so. Empty: every command runs.
  // A skill a repository brings is code from that repository: its callers ask the user here.
  std::function<bool(const std::vector<std::string>& commands)> approve{};
};

struct Skill {
  std::string name{};  // the registry key: lower-cased (ASCII), "/" turned into "-"
  std::string description{};
  std::string body{};
  std::vector<std::string> allowed_tools{};
  std::filesystem::path dir{};
  std::filesystem::path source_path{};
  bool user_invocable = true;

  // A skill from a file's text. The name is the front matter's, else `default_name`; an invalid
  // name is the error.
  [[nodiscard]] static Result<Skill, SkillError> parse(std::string_view text,
                                                       std::string_view default_name,
                                                       std::filesystem::path dir,
                                                       std::filesystem::path source_path);
  // `skill_md` of `dir`, named after the directory by default.
  [[nodiscard]] static Result<Skill, SkillError>
  from_skill_md(const std::filesystem::path& dir, const std::filesystem::path& skill_md);
  // A top-level ".md" file, named after its stem by default, in its parent directory.
  [[nodiscard]] static Result<Skill, SkillError>
  from_command_file(const std::filesystem::path& file);

  // The body with its inline commands run and its placeholders filled. Blocking; never fails (a
  // command that cannot run is reported in its place).
  [[nodiscard]] std::string expand(std::string_view arguments, std::string_view session_id,
                                   const InlineCommandLimits& limits = {}) const;
  // `expand`, preceded for a "SKILL.md" skill by a reminder that its files live in its directory.
  [[nodiscard]] std::string expand_for_injection(std::string_view arguments,
                                                 std::string_view session_id,
                                                 const InlineCommandLimits& limits = {}) const;

  friend bool operator==(const Skill&, const Skill&) = default;
};

// The first paragraph of `body` on one line: the first non-blank piece between blank lines, its
// lines trimmed and joined with single blanks.
[[nodiscard]] std::string first_paragraph(std::string_view body);

}  // namespace vintrel::skills
