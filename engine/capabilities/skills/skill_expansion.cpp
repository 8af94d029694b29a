// Skill::expand and Skill::expand_for_injection.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/process_utils.h"
#include "engine/capabilities/secret_env.h"
#include "engine/capabilities/skills/skill.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::skills {
namespace {

constexpr std::string_view kSessionPlaceholder = "${CLAUDE_SESSION_ID}";
constexpr std::string_view kDirPlaceholder = "${CLAUDE_SKILL_DIR}";
constexpr std::string_view kArguments = "$ARGUMENTS";
constexpr std::string_view kCommandOpen = "!`";
constexpr std::string_view kErrorTemplate = "[error: {}]";
constexpr std::string_view kNotApproved = "command not run: the user did not allow it";
constexpr std::string_view kArgumentsSuffix = "\n\nARGUMENTS: ";
constexpr std::string_view kSkillFile = "SKILL.md";
constexpr std::string_view kReminder =
    "<system-reminder>\nThis skill is installed at: {}\nAny files it references (e.g. "
    "`scripts/\xE2\x80\xA6`, `references/\xE2\x80\xA6`, templates) live UNDER that directory, NOT "
    "the current working directory. Resolve every relative path in this skill against the skill "
    "directory above \xE2\x80\x94 for a bundled script, run it by its absolute path under that "
    "directory. Do not search the project / working directory for these files.\n"
    "</system-reminder>";

// The code point at `at` and its length in bytes (the text is valid UTF-8 or lossily decoded).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  // The lead byte alone sets the length, and each following byte adds six bits: E3 80 80 starts as
  // 3, becomes 0xC0 and then 0x3000, the ideographic space, with length 3.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1F;
  }
  // A sequence cut short by the end of the text counts as a single byte, which keeps the loop
  // below in bounds. The length is at least 1 on every path, so a caller stepping by it always
  // moves forward.
  if (at + length > text.size()) return {lead, 1};
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {value, length};
}

// The pieces are views into `text`, which must outlive them. `start` is npos between words, so a
// run of white space gives no empty piece. Quotes mean nothing here: "a b" written in quotes still
// gives two pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const auto [code_point, length] = code_point_at(text, at);
    if (utf8::is_white_space(code_point)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value as one shell word: unchanged when it holds only characters the shell treats as
// plain, else in single quotes. A skill directory or session id pasted into an inline command
// must stay one argument: a directory named "x; rm -rf ~" must not become a second command.
std::string shell_word(std::string_view value) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:@%,=";
  // An empty value has to go through the quoting below: it becomes '', which the shell keeps as an
  // empty argument, while pasting nothing would drop the argument altogether.
  if (!value.empty() && value.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(value);
  }
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      // Single quotes allow no escapes inside them, so this closes the quoting, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The caller picks the form of the ids: unquoted for the skill's prose, as shell words for a
// command. `$ARGUMENTS` is not replaced here, so no argument text is pasted into a command.
std::string substitute_ids(std::string_view text, std::string_view session, std::string_view dir) {
  std::string out(text);
  text::replace_all(out, kSessionPlaceholder, session);
  text::replace_all(out, kDirPlaceholder, dir);
  return out;
}

// A command that fails or times out yields text in place of its output, so the rest of the skill
// still expands. `limits.clock` is dereferenced and must be set.
std::string run_inline_command(const std::string& command, const InlineCommandLimits& limits) {
  world::Command sh("sh");
  // With no stdin to read, a command that asks for input meets end of file at once instead of
  // holding up the expansion until the deadline.
  sh.arg("-c").arg(command).stdin_from(world::Stdio::Null);
  capabilities::process_utils::apply_utf8_locale_env(sh);
  capabilities::secret_env::strip_secret_env(sh);
  auto output = world::run_command(
      sh, world::RunOptions{.deadline = Deadline::after(*limits.clock, limits.timeout),
                            .cancel = limits.cancel,
                            .max_output_bytes = limits.max_output_bytes});
  if (!output) {
    const world::ProcessError& failure = output.error();
    if (failure.kind == world::ProcessError::Kind::TimedOut) {
      // The cast drops fractions, so a limit of 1500 ms would be reported as 1 s.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout);
      return text::fill_text(kErrorTemplate,
                             {"command timed out after " + std::to_string(seconds.count()) + " s"});
    }
    return text::fill_text(kErrorTemplate, {failure.message});
  }
  std::string text = utf8::decode_lossy(output->stdout);
  if (output->stdout_truncated) {
    text += "\n[output cut at " + std::to_string(limits.max_output_bytes) + " bytes]";
  }
  // A process ended by a signal has not exited, so it counts as failed whatever its code. Only
  // failures add stderr to the text; what a successful command writes there is dropped.
  const bool success = output->status.exited && output->status.code == 0;
  if (!success) {
    const std::string errors = utf8::decode_lossy(output->stderr);
    const std::string_view trimmed = utf8::trim(errors);
    if (!trimmed.empty()) {
      text += '\n';
      text += trimmed;
    }
  }
  // Trailing white space goes, as the final newline of most commands would otherwise break the
  // sentence the output is placed in.
  return std::string(utf8::trim_end(text));
}

// Each "!`...`" construct of `body`: where it opens and closes.
std::vector<std::pair<std::size_t, std::size_t>> inline_constructs(std::string_view body) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = body.find(kCommandOpen, at);
    if (open == std::string_view::npos) return found;
    // In "a !`ls` b" the construct opens at 2 and closes at 6, so the command is the two
    // characters from 4. An opener without a closing backquote ends the search and stays ordinary
    // text.
    const std::size_t close = body.find('`', open + kCommandOpen.size());
    if (close == std::string_view::npos) return found;
    found.emplace_back(open, close);
    at = close + 1;
  }
}

// Whether the expansion's commands may run: asked once, with all of them as they would run.
bool commands_allowed(std::string_view body, const std::string& quoted_session,
                      const std::string& quoted_dir, const InlineCommandLimits& limits) {
  // Without an approval callback everything may run.
  if (!limits.approve) return true;
  std::vector<std::string> commands;
  for (const auto& [open, close] : inline_constructs(body)) {
    const std::string_view command =
        body.substr(open + kCommandOpen.size(), close - open - kCommandOpen.size());
    // This must be the same scan and the same quoting as in run_inline_commands, or the strings
    // approved would differ from those executed.
    commands.push_back(substitute_ids(command, quoted_session, quoted_dir));
  }
  // A skill without inline commands never raises the question. Otherwise one answer covers the
  // whole list.
  return commands.empty() || limits.approve(commands);
}

// The body with the ids filled in and its inline commands replaced by their output. Command
// output is never searched for further commands.
std::string run_inline_commands(std::string_view body, std::string_view session,
                                std::string_view dir, const InlineCommandLimits& limits) {
  const std::string quoted_session = shell_word(session);
  const std::string quoted_dir = shell_word(dir);
  // The answer is needed before the loop starts, so that no command has run by the time a refusal
  // arrives.
  const bool allowed = commands_allowed(body, quoted_session, quoted_dir, limits);
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = body.find(kCommandOpen, at);
    // A missing opener passes its npos on to `close`, so the one test below handles both a body
    // with no more commands and an unclosed one.
    const std::size_t close =
        open == std::string_view::npos ? open : body.find('`', open + kCommandOpen.size());
    if (close == std::string_view::npos) {
      out += substitute_ids(body.substr(at), session, dir);
      return out;
    }
    out += substitute_ids(body.substr(at, open - at), session, dir);
    const std::string_view command =
        body.substr(open + kCommandOpen.size(), close - open - kCommandOpen.size());
    out += allowed ? run_inline_command(substitute_ids(command, quoted_session, quoted_dir), limits)
                   : text::fill_text(kErrorTemplate, {kNotApproved});
    // The search resumes in `body`, behind the closing backquote, and never looks at `out`.
    at = close + 1;
  }
}

// One pass from left to right: inserted values go straight to `out` and are not scanned again, so
// an argument that reads "$1" stays "$1". Positions count from zero: with the arguments "a b",
// both "$1" and "$ARGUMENTS[1]" give "b".
std::string fill_placeholders(std::string_view text, std::string_view arguments,
                              const std::vector<std::string_view>& positional,
                              std::string_view session, std::string_view dir) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    // The indexed form has to be tried before plain `$ARGUMENTS`, which is its prefix. If no
    // digits and closing bracket follow, as in "$ARGUMENTS[x]", the later test inserts all
    // arguments and leaves "[x]" behind them.
    if (rest.starts_with("$ARGUMENTS[")) {
      std::size_t end = kArguments.size() + 1;
      while (end < rest.size() && is_digit(rest[end])) ++end;
      if (end > kArguments.size() + 1 && end < rest.size() && rest[end] == ']') {
        const std::string_view digits =
            rest.substr(kArguments.size() + 1, end - kArguments.size() - 1);
        // Ten or more digits count as out of range without being parsed, since std::stoul throws
        // on a number too large for its type; nine digits fit even in 32 bits.
        const std::size_t index =
            digits.size() > 9 ? positional.size() : std::stoul(std::string(digits));
        if (index < positional.size()) {
          out += positional[index];
          at += end + 1;
          continue;
        }
        // For an index past the last argument only the "$" is copied. The rest then no longer
        // matches `$ARGUMENTS`, so "$ARGUMENTS[7]" stays as written instead of becoming all
        // arguments followed by "[7]".
        out += '$';
        ++at;
        continue;
      }
    }
    if (rest.starts_with(kSessionPlaceholder)) {
      out += session;
      at += kSessionPlaceholder.size();
      continue;
    }
    if (rest.starts_with(kDirPlaceholder)) {
      out += dir;
      at += kDirPlaceholder.size();
      continue;
    }
    if (rest.starts_with(kArguments)) {
      out += arguments;
      at += kArguments.size();
      continue;
    }
    // All digits are taken together, so "$10" means index 10 and not "$1" followed by a zero. An
    // index out of range falls through and the text is kept.
    if (rest.size() > 1 && rest[0] == '$' && is_digit(rest[1])) {
      std::size_t end = 1;
      while (end < rest.size() && is_digit(rest[end])) ++end;
      const std::string_view digits = rest.substr(1, end - 1);
      const std::size_t index =
          digits.size() > 9 ? positional.size() : std::stoul(std::string(digits));
      if (index < positional.size()) {
        out += positional[index];
        at += end;
        continue;
      }
    }
    // Copying byte by byte leaves multi-byte characters whole, because every placeholder starts
    // with an ASCII "$".
    out += rest[0];
    ++at;
  }
  return out;
}

}  // namespace

std::string Skill::expand(std::string_view arguments, std::string_view session_id,
                          const InlineCommandLimits& limits) const {
  const std::vector<std::string_view> positional = split_white_space(arguments);
  const std::string skill_dir = utf8::decode_lossy(dir.native());
  // Commands run before the arguments are filled in, so an argument containing "!`...`" is
  // inserted as text and not executed.
  const std::string commands_run = run_inline_commands(body, session_id, skill_dir, limits);
  std::string expanded =
      fill_placeholders(commands_run, arguments, positional, session_id, skill_dir);
  // The test looks at the unexpanded `body`, because the placeholder is already gone from
  // `expanded`. A body that uses only "$0" or "$1" has no `$ARGUMENTS` and so still gets the full
  // arguments appended.
  if (body.find(kArguments) == std::string::npos && !utf8::trim(arguments).empty()) {
    std::string suffixed(utf8::trim_end(expanded));
    suffixed += kArgumentsSuffix;
    suffixed += arguments;
    return suffixed;
  }
  return expanded;
}

std::string Skill::expand_for_injection(std::string_view arguments, std::string_view session_id,
                                        const InlineCommandLimits& limits) const {
  std::string expanded = expand(arguments, session_id, limits);
  // Only a skill loaded from a SKILL.md gets the directory reminder; one loaded from a single
  // command file is returned as expanded.
  if (source_path.filename() != kSkillFile) return expanded;
  // The reminder is filled in before the skill text is joined on, so a "{}" inside the skill is
  // not taken for a slot.
  return text::fill_text(kReminder, {utf8::decode_lossy(dir.native())}) + "\n\n" + expanded;
}

}  // namespace vintrel::skills
