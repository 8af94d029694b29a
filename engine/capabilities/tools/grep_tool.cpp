/*
 * Turns the model's JSON arguments into one file system search and prints the hits as grep-style
 * text. `execute` drives it: the arguments are read and bounded, the path is resolved and checked,
 * the letter case is settled from the pattern as typed, and `search_pattern` then picks the regex
 * or its literal form. The query goes to `fs_`, and `render` prints what comes back. Bad
 * arguments, a missing path and a cancelled or failed search are answered as errors, while a
 * search without hits is an ordinary result.
 */
#include "engine/capabilities/tools/grep_tool.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/search/grep.h"
#include "engine/capabilities/tools/search_scope.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kernel::ToolResult;

constexpr std::string_view kGrepName = "grep";
constexpr std::string_view kGrepExpected = R"({"pattern":"<regex>"}.)";
constexpr std::string_view kCancelled = "grep: cancelled before completion.";

// Counts are adjusted to these bounds rather than refused: `max_results` goes into 1..10000 and
// `context` to at most 10. Both defaults and the context limit are also written out in
// `parameters_schema`, so a change here has to be made in that text as well.
constexpr std::size_t kDefaultMaxResults = 50;
constexpr std::size_t kMaxMaxResults = 10'000;
constexpr std::size_t kDefaultContextLines = 3;
constexpr std::size_t kMaxContextLines = 10;
constexpr std::size_t kMaxMatchLineChars = 1'000;

constexpr std::string_view kGrepDescription =
    "Search file contents by regular expression under a directory (gitignore-aware; build/cache "
    "dirs and .log files are skipped). Prefer this over `bash grep`/`rg`. Use it to LOCATE code, "
    "then read the exact window with `read_file` (offset/limit/ranges) rather than dumping whole "
    "files or slicing them with a shell/`python` script. Smart-case: case-insensitive unless the "
    "pattern contains an uppercase letter. Escape regex metachars, e.g. `console\\.log\\(`. "
    "Relative paths resolve against the working directory.";

// The arguments as given. An empty optional leaves the choice of a default to `execute`, so
// defaults and limits stay out of the parsing.
struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::uint64_t> max_results;
  std::optional<std::uint64_t> context;
};

Result<GrepArgs, std::string> read_grep_args(std::string_view arguments) {
  VINTREL_TRY(ToolArgs args, ToolArgs::parse(arguments));
  GrepArgs read;
  read.pattern = args.required<std::string>("pattern");
  read.path = args.optional<std::string>("path");
  read.max_results = args.count("max_results");
  read.context = args.count("context");
  // The reads above return plain values with no error to test, so a bad argument comes to light
  // here, and `read` must not be used before this check.
  VINTREL_TRY_VOID(args.status());
  return read;
}

// The pattern the search runs: the argument when it compiles, else the argument as literal text,
// so that an unbalanced "(" is looked for rather than refused.
struct SearchPattern {
  std::string text;
};

Result<SearchPattern, std::string> search_pattern(const std::string& pattern, bool insensitive) {
  // The matcher built here only tests the syntax and is dropped; the text is what goes on to the
  // search. For "foo(" this build fails and the literal becomes "foo\(". If that fails too, the
  // error returned is the one for the escaped text.
  if (search::grep::Matcher::build(pattern, insensitive)) return SearchPattern{pattern};
  std::string literal = RE2::QuoteMeta(pattern);
  auto escaped = search::grep::Matcher::build(literal, insensitive);
  if (!escaped) return Err(std::move(escaped).error());
  return SearchPattern{std::move(literal)};
}

// The line's text: one "\n" then one "\r" dropped, cut to 1000 characters.
std::string line_text(std::string_view raw) {
  // The order matters for "text\r\n": the "\r" is last only once the "\n" is gone.
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  std::string text = utf8::decode_lossy(raw);
  // The limit counts characters, not bytes, and is applied after decoding, so the cut falls
  // between characters. The ellipsis comes on top: a line of 1500 characters is returned as 1000
  // plus the ellipsis.
  if (utf8::char_count(text) <= kMaxMatchLineChars) return text;
  return std::string(utf8::take_chars(text, kMaxMatchLineChars)) + "\xE2\x80\xA6";
}

std::string render(const world::SearchResult& found, const stdfs::path& working_dir) {
  std::string out;
  // Lines come in runs of one file, so the shown path is worked out once per run.
  const world::SharedPath* last_path = nullptr;
  std::string shown;
  for (const world::SearchLine& line : found.lines) {
    // The newline goes before every line but the first, so the text ends without one and `execute`
    // can append its own note.
    if (!out.empty()) out += '\n';
    if (line.kind == world::SearchLineKind::Break) {
      out += "--";
      continue;
    }
    // `last_path` points into `found.lines`, which does not change while the loop runs. A Break
    // leaves it alone, so two groups of the same file share one `shown`.
    if (last_path == nullptr || *last_path != line.path) {
      shown = shown_from(line.path, working_dir);
      last_path = &line.path;
    }
    const char separator = line.kind == world::SearchLineKind::Match ? ':' : '-';
    out += shown;
    out += separator;
    out += std::to_string(line.line_number);
    out += separator;
    out += line_text(line.text);
  }
  return out;
}

}  // namespace

// Walks the pattern one code point at a time and stops at the first capital: "foo" gives true,
// "Foo" gives false. An empty pattern has no capital and gives true.
bool smart_case_insensitive(std::string_view pattern) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pattern.data());
  const auto length = static_cast<std::int32_t>(pattern.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // U8_NEXT moves `at` past the sequence it reads and yields a negative `c` for malformed bytes.
    // Those fail both tests below, so they never count as a capital.
    U8_NEXT(bytes, at, length, c);
    if (c >= 'A' && c <= 'Z') return false;
    if (c >= 0xC0 && u_isUUppercase(c)) return false;
  }
  return true;
}

GrepTool::GrepTool(capabilities::ProductDirs dirs)
    : dirs_(std::move(dirs)), fs_(std::make_shared<world::LocalFs>()) {}

std::string GrepTool::name() const {
  return std::string(kGrepName);
}

std::string GrepTool::description() const {
  return std::string(kGrepDescription);
}

json::Json GrepTool::parameters_schema() const {
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["pattern"] = schema_property("string", "Regex to search for");
  schema["properties"]["path"] =
      schema_property("string", "Directory or file to search (default: the working directory)");
  schema["properties"]["max_results"] =
      schema_property("integer", "Max matching lines to return (default 50)");
  schema["properties"]["context"] =
      schema_property("integer", "Lines of context around each match (default 3, max 10)");
  schema["required"] = json::Json::array({"pattern"});
  return schema;
}

bool GrepTool::read_only_hint() const {
  return true;
}

// Calls may overlap because `execute` works on its own locals and only reads `dirs_` and `fs_`.
bool GrepTool::parallel_safe(std::string_view) const {
  return true;
}

ToolResult GrepTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto args = read_grep_args(arguments);
  if (!args) return invalid_arguments(kGrepName, args.error(), kGrepExpected);

  const std::string path_arg = args->path.value_or(".");
  const stdfs::path resolved = resolve_path(path_arg, context.working_dir);
  auto info = fs_->info(resolved);
  // A denied path keeps the file system's own message. Any other failure of the lookup is answered
  // below like a path that does not exist, with a hint.
  if (!info && info.error().kind == world::FsErrorKind::Denied) {
    return err("grep: " + info.error().message);
  }
  if (!info || !info->exists) {
    return err("grep: path not found: " + capabilities::pathnorm::to_display(resolved) +
               not_found_hint(resolved, context.working_dir));
  }

  // Bounded as a 64-bit value before the narrowing to `size_t`: no value gives 50, 0 becomes 1 and
  // 20000 becomes 10000.
  const std::size_t max_results = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(args->max_results.value_or(kDefaultMaxResults), 1, kMaxMaxResults));
  // There is no lower bound, since 0 asks for the matching lines alone; 25 becomes 10.
  const std::size_t context_lines = static_cast<std::size_t>(
      std::min<std::uint64_t>(args->context.value_or(kDefaultContextLines), kMaxContextLines));
  // Read from the argument itself, before any quoting, so the regex and its literal form are
  // searched with the same case mode.
  const bool insensitive = smart_case_insensitive(args->pattern);
  auto pattern = search_pattern(args->pattern, insensitive);
  if (!pattern) return err("grep: invalid pattern '" + args->pattern + "': " + pattern.error());

  world::SearchQuery query;
  query.pattern = std::move(pattern->text);
  query.case_insensitive = insensitive;
  query.context = context_lines;
  query.max_matches = max_results;
  query.skip_dir = skip_dir_filter(dirs_);
  // A file named on its own is searched even when it is a credential file: the model asked for it,
  // and the sensitive-path gate has had its say about that call.
  query.skip_file =
      search_skip_predicate(SensitivePaths(dirs_), resolved, /*skip_credentials=*/info->is_dir);
  query.cancel = context.cancel;

  auto found = fs_->search(resolved, query);
  // Asked before `found` is looked at, so a cancelled call returns neither partial lines nor
  // whatever error the search ended with.
  if (context.cancel.is_cancelled()) return err(std::string(kCancelled));
  if (!found) return err("grep: " + found.error().message);
  // The reply tells the model that the search did run, and over how many files. Pattern and path
  // are shown as they were typed, even when the literal form was searched.
  if (found->lines.empty()) {
    return ToolResult{.output = "No matches found for '" + args->pattern + "' in " + path_arg +
                                " (" + std::to_string(found->files_searched) + " files searched)"};
  }
  std::string out = render(*found, context.working_dir);
  // Compared with `matches` and not with the number of lines, because context lines and "--"
  // separators also take a place in `lines`.
  if (found->matches >= max_results) {
    out += "\n\n[Results capped at " + std::to_string(max_results) + " matches]";
  }
  return ToolResult{.output = std::move(out)};
}

}  // namespace vintrel::tools
