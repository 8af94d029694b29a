/*
 * Searches code by running the ast-grep program as a child process and turning its JSON answer
 * into a listing grouped by file. A call is read and checked, its paths are resolved, a program is
 * found, and only a run that ended well, or that plainly found nothing, reaches the parser and the
 * renderer. The parser answers unreadable output with an empty list, which the renderer words as
 * "No matches", so failures and cut output must be turned away before it.
 */
#include "engine/capabilities/tools/ast_grep.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "engine/capabilities/secret_env.h"
#include "engine/capabilities/tools/program_path.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kernel::ToolResult;

constexpr std::string_view kAstGrepName = "ast_grep";
constexpr std::string_view kAstGrepExpected = R"({"pattern":"<pat>"}.)";
// Limits the lines listed, not the matches counted: the closing line still gives the full total.
constexpr std::size_t kMaxShownMatches = 100;
constexpr std::size_t kMaxErrorBytes = 64 * 1024;
// `sg --version` answers at once; a program that does not is no ast-grep.
constexpr Duration kVersionProbeTimeout = std::chrono::seconds(10);
constexpr std::size_t kVersionProbeBytes = 4096;

constexpr std::string_view kAstGrepDescription =
    "Structural code search by AST pattern (native ast-grep) \xE2\x80\x94 finds syntax, not text. "
    "Use when a regex would be imprecise: locating a specific call shape, declaration, or "
    "construct. Metavariables: `$NAME` captures one node, `$_` matches one node unbound, `$$$` "
    "matches zero or more nodes (uppercase names; each must be a whole AST node). The pattern must "
    "parse as one valid node in the target language. `paths` defaults to the working directory; "
    "pass `lang` to force a language.";

struct AstGrepArgs {
  std::string pattern;
  std::vector<std::string> paths;
  std::optional<std::string> lang;
};

// Accepts "pat" as another spelling of "pattern", and refuses a call that has both rather than
// choose one. The reads return plain values even when a field is wrong, so status() has to be
// checked after the last of them and before the result is used.
Result<AstGrepArgs, std::string> read_ast_grep_args(std::string_view arguments) {
  VINTREL_TRY(ToolArgs args, ToolArgs::parse(arguments));
  const bool has_pattern = args.find("pattern") != nullptr;
  const bool has_pat = args.find("pat") != nullptr;
  if (has_pattern && has_pat) return Err(std::string("duplicate field `pattern` at $"));
  AstGrepArgs read;
  read.pattern = args.required<std::string>(has_pat ? "pat" : "pattern");
  // Unlike `lang`, a null list is refused: it says neither "these paths" nor "the default".
  if (args.find("paths") != nullptr) read.paths = args.required<std::vector<std::string>>("paths");
  read.lang = args.optional<std::string>("lang");
  VINTREL_TRY_VOID(args.status());
  return read;
}

// True when `program --version` says it is ast-grep.
bool names_ast_grep(const stdfs::path& program, const CancellationToken& cancel) {
  world::Command probe(program.native());
  probe.arg("--version");
  capabilities::secret_env::strip_secret_env(probe);
  auto answer =
      world::run_command(probe, {.deadline = Deadline::after(Clock::real(), kVersionProbeTimeout),
                                 .cancel = cancel,
                                 .max_output_bytes = kVersionProbeBytes});
  // A probe that could not be run counts as "not ast-grep", so the caller moves on as if the
  // program were absent.
  if (!answer) return false;
  // Both output streams are searched, without regard to case; the exit status is not consulted.
  return text::ascii_lower(answer->stdout + answer->stderr).find("ast-grep") != std::string::npos;
}

// Trailing white space of the first line only: "foo(a,\n  b)" shows as "foo(a,".
std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return std::string(utf8::trim_end(text.substr(0, end)));
}

// ast-grep counts lines from 0 and the listing from 1, so 11 becomes 12. A missing, negative or
// otherwise unusable position gives 1 instead of dropping the match.
std::uint32_t start_line(const json::Json& match) {
  const auto range = match.find("range");
  if (range == match.end() || !range->is_object()) return 1;
  const auto start = range->find("start");
  if (start == range->end() || !start->is_object()) return 1;
  const auto line = start->find("line");
  if (line == start->end() || !line->is_number_unsigned()) return 1;
  const auto zero_based = line->get<std::uint64_t>();
  // 4294967295 plus one would wrap to 0 in 32 bits, so that value and larger ones fall back to 1.
  if (zero_based >= std::numeric_limits<std::uint32_t>::max()) return 1;
  return static_cast<std::uint32_t>(zero_based + 1);
}

}  // namespace

// Text that is not a JSON array gives an empty list, the same as a search without matches; the
// caller has to tell the two apart beforehand. An element without "file" is skipped, while one
// whose "file" is not a string is kept with an empty name.
std::vector<AstMatch> parse_ast_matches(std::string_view output) {
  const std::string text(utf8::trim(utf8::decode_lossy(output)));
  auto document = json::parse_strict(text);
  if (!document || !document->is_array()) return {};
  std::vector<AstMatch> matches;
  for (const json::Json& item : *document) {
    if (!item.is_object()) continue;
    const auto file = item.find("file");
    if (file == item.end()) continue;
    AstMatch match;
    if (file->is_string()) match.file = file->get<std::string>();
    const auto matched = item.find("text");
    if (matched != item.end() && matched->is_string()) {
      match.text = first_line(matched->get<std::string>());
    }
    match.line = start_line(item);
    matches.push_back(std::move(match));
  }
  return matches;
}

std::string render_ast_matches(const std::vector<AstMatch>& matches, std::string_view pattern) {
  if (matches.empty()) return "No matches for pattern: " + std::string(pattern);
  std::string out;
  const std::size_t shown = std::min(matches.size(), kMaxShownMatches);
  for (std::size_t i = 0; i < shown; ++i) {
    const AstMatch& match = matches[i];
    // A heading is written whenever the file differs from that of the previous match, so grouping
    // relies on the matches of one file arriving together. Matches in a, a, b give two headings;
    // a, b, a would give three.
    if (i == 0 || match.file != matches[i - 1].file) {
      if (!out.empty()) out += '\n';
      out += match.file + "\n";
    }
    out += "  " + std::to_string(match.line) + ": " + match.text + "\n";
  }
  // Exactly 100 matches still get the plain count; 101 give "showing 100 of 101".
  if (matches.size() <= kMaxShownMatches) {
    out += "\n[" + std::to_string(matches.size()) + " match(es)]";
  } else {
    out += "\n[showing " + std::to_string(kMaxShownMatches) + " of " +
           std::to_string(matches.size()) + " matches; narrow the pattern or paths]";
  }
  return out;
}

std::string AstGrepTool::name() const {
  return std::string(kAstGrepName);
}

std::string AstGrepTool::description() const {
  return std::string(kAstGrepDescription);
}

json::Json AstGrepTool::parameters_schema() const {
  json::Json paths =
      schema_property("array", "Files/dirs/globs to search (default: working directory)");
  paths["items"] = json::Json::object();
  paths["items"]["type"] = "string";
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["pattern"] = schema_property(
      "string", R"text(Single AST pattern, e.g. "$X.unwrap()" or "fn $NAME($$$) { $$$ }")text");
  schema["properties"]["paths"] = std::move(paths);
  schema["properties"]["lang"] = schema_property(
      "string", "Force a language (e.g. rust, typescript); omit to infer from file extensions");
  schema["required"] = json::Json::array({"pattern"});
  return schema;
}

bool AstGrepTool::parallel_safe(std::string_view) const {
  return false;
}

ToolResult AstGrepTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto args = read_ast_grep_args(arguments);
  if (!args) return invalid_arguments(kAstGrepName, args.error(), kAstGrepExpected);
  if (utf8::trim(args->pattern).empty()) return err("ast_grep: `pattern` must be non-empty.");

  std::vector<std::string> search_paths = resolve_path_list(args->paths, context.working_dir);
  // Without usable paths the search covers the working folder. If that is empty too, "." is passed
  // and no folder is set on the command below, so the search runs wherever this process stands.
  if (search_paths.empty()) {
    const std::string here = utf8::decode_lossy(context.working_dir.native());
    search_paths.push_back(here.empty() ? "." : here);
  }

  // The compact form prints one JSON array, which is what parse_ast_matches reads; the streaming
  // form, one object per line, would not parse as a single document.
  std::vector<std::string> command_line = {"run", "--pattern", args->pattern, "--json=compact"};
  // A blank language counts as none, leaving ast-grep to infer it from the file extensions.
  if (args->lang && !utf8::trim(*args->lang).empty()) {
    command_line.emplace_back("--lang");
    command_line.push_back(*args->lang);
  }
  command_line.insert(command_line.end(), search_paths.begin(), search_paths.end());

  // The full name is tried first and taken without a probe. "sg" is also the name of a common
  // Linux command for switching groups, so it is accepted only after names_ast_grep confirms it.
  constexpr std::string_view kNames[] = {"ast-grep", "sg"};
  std::optional<stdfs::path> program;
  std::string_view program_name;
  for (std::string_view name : kNames) {
    program = find_on_path(name);
    if (program && name == "sg" && !names_ast_grep(*program, context.cancel)) program.reset();
    if (program) {
      program_name = name;
      break;
    }
  }
  // This has to come before the check for a missing program: a cancelled probe also leaves
  // `program` empty, and the user would be told to install something that may well be there.
  if (context.cancel.is_cancelled()) return err("ast_grep: cancelled before completion.");
  if (!program) {
    return err("ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). "
               "Install it (e.g. `cargo install ast-grep`, `brew install ast-grep`, or `npm i -g "
               "@ast-grep/cli`), or use `grep` for a text search.");
  }

  world::Command command(program->native());
  command.args(command_line);
  if (!context.working_dir.empty()) command.current_dir(context.working_dir);
  capabilities::secret_env::strip_secret_env(command);
  // No deadline is passed here, unlike for the version probe: cancelling the call or overflowing
  // standard output is what cuts a long search short.
  auto ran = world::run_command(command, {.cancel = context.cancel,
                                          .max_output_bytes = kAstGrepMaxOutputBytes,
                                          .kill_on_stdout_overflow = true});
  if (!ran) {
    if (ran.error().kind == world::ProcessError::Kind::Cancelled) {
      return err("ast_grep: cancelled before completion.");
    }
    return err("ast_grep: failed to run `" + std::string(program_name) +
               "`: " + ran.error().message);
  }
  // Checked ahead of the exit status, because a child killed for overflowing would otherwise be
  // reported as a failed search. The shift by 20 turns bytes into whole MiB.
  if (ran->stdout_truncated) {
    return err("ast_grep: the output passed " + std::to_string(kAstGrepMaxOutputBytes >> 20) +
               " MiB; narrow the pattern or paths.");
  }

  // ast-grep exits with status 1 when nothing matched, after printing an empty array and nothing
  // else; a missing path gives the same status and array, but with a message on standard error.
  const std::string stderr_text(
      utf8::trim(utf8::decode_lossy(utf8::truncate(ran->stderr, kMaxErrorBytes))));
  // The code is trusted only when the process exited by itself; one ended by a signal counts as a
  // failure whatever its code says.
  const bool success = ran->status.exited && ran->status.code == 0;
  const bool nothing_found = ran->status.exited && ran->status.code == 1 &&
                             utf8::trim(ran->stdout) == "[]" && stderr_text.empty();
  if (!success && !nothing_found) {
    return err("ast_grep: search failed" + (stderr_text.empty() ? "" : ": " + stderr_text));
  }
  return ToolResult{.output = render_ast_matches(parse_ast_matches(ran->stdout), args->pattern)};
}

}  // namespace vintrel::tools
