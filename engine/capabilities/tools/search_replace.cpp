#include "engine/capabilities/tools/search_replace.h"

#include <re2/re2.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <future>
#include <span>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/search/grep.h"
#include "engine/capabilities/tools/search_scope.h"
#include "engine/capabilities/tools/text_lines.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/blocking_job.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using kernel::ToolResult;

constexpr std::string_view kSearchReplaceName = "search_replace";
constexpr std::string_view kSearchReplaceDescription =
    "Find and replace text across MANY files at once — replaces every occurrence in every "
    "matching file. Use for project-wide renames (a CSS class, an import, a config key, a string "
    "literal). For a single file, prefer `edit_file`. `regex:true` enables regex (with `$1`/`$2` "
    "capture groups in `replace`); the default is literal matching. `glob` limits scope (e.g. "
    "\"*.rs\", \"src/**/*.ts\"); `path` sets the search root (default: working directory).";
constexpr std::string_view kSearchReplaceExpected = R"({"search":..., "replace":...}.)";

// Files per pool job of a window's scan: the trips to the pool cost little beside the scans.
constexpr std::size_t kSearchReplaceScanGroupFiles = 4;
// Windows read between two trims of the freed memory.
constexpr std::size_t kSearchReplaceWindowsPerTrim = 8;

// The same memory budget as the grep engine's patterns.
constexpr std::int64_t kRegexMaxMemBytes =
    static_cast<std::int64_t>(search::grep::Matcher::kCompiledSizeLimitBytes) * 3 / 2;

struct SearchReplaceArgs {
  std::string search;
  std::string replace;
  std::optional<std::string> glob;
  std::optional<std::string> path;
  bool regex = false;
};

Result<SearchReplaceArgs, std::string> read_search_replace_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments, {"search", "replace", "glob", "path", "regex"});
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& reader = *parsed;
  SearchReplaceArgs args;
  args.search = reader.required<std::string>("search");
  args.replace = reader.required<std::string>("replace");
  args.glob = reader.optional<std::string>("glob");
  args.path = reader.optional<std::string>("path");
  args.regex = reader.optional<bool>("regex").value_or(false);
  if (auto status = reader.status(); !status) return Err(std::move(status).error());
  return args;
}

// One piece of a parsed replacement: literal text, or the text of a capture group (-1 when the
// group does not exist; `name` is the reference as written).
struct ReplacementPiece {
  std::string literal;
  std::optional<int> group;
  std::string name{};
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group a "$" reference names: a number, or a name of the expression; -1 when there is no
// such group.
int group_index(const re2::RE2& regex, std::string_view name) {
  const bool numeric =
      !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    // More digits than any group count can have: no such group.
    if (name.size() > 9) return -1;
    const int number = std::stoi(std::string(name));
    return number <= regex.NumberOfCapturingGroups() ? number : -1;
  }
  const auto& names = regex.NamedCapturingGroups();
  const auto found = names.find(std::string(name));
  return found == names.end() ? -1 : found->second;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "$" and a digit takes the run of digits only, "$name" the longest run of letters, digits and
// "_", "${name}" everything up to the "}", "$$" is one "$"; a "$" that starts none of these is
// itself.
std::vector<ReplacementPiece> parse_replacement(const re2::RE2& regex, std::string_view replace) {
  std::vector<ReplacementPiece> pieces;
  std::string literal;
  const auto flush = [&] {
    if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt});
    literal.clear();
  };
  for (std::size_t at = 0; at < replace.size();) {
    const char c = replace[at];
    if (c != '$' || at + 1 >= replace.size()) {
      literal += c;
      ++at;
      continue;
    }
    const char next = replace[at + 1];
    if (next == '$') {
      literal += '$';
      at += 2;
      continue;
    }
    std::string_view name;
    std::size_t after = 0;
    if (next == '{') {
      const std::size_t close = replace.find('}', at + 2);
      if (close == std::string_view::npos) {
        literal += c;
        ++at;
        continue;
      }
      name = replace.substr(at + 2, close - at - 2);
      after = close + 1;
    } else {
      std::size_t end = at + 1;
      const bool numeric = is_digit(next);
      while (end < replace.size() &&
             (numeric ? is_digit(replace[end]) : is_name_char(replace[end]))) {
        ++end;
      }
      if (end == at + 1) {
        literal += c;
        ++at;
        continue;
      }
      name = replace.substr(at + 1, end - at - 1);
      after = end;
    }
    flush();
    pieces.push_back({std::string(), group_index(regex, name), std::string(name)});
    at = after;
  }
  flush();
  return pieces;
}

// The byte offset of the character after the one at `at`.
std::size_t next_char(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

std::optional<Replacement> replace_regex(std::string_view content, const re2::RE2& regex,
                                         std::string_view replace) {
  const std::vector<ReplacementPiece> pieces = parse_replacement(regex, replace);
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(regex.NumberOfCapturingGroups()) +
                                       1);
  const re2::StringPiece text(content.data(), content.size());
  Replacement result;
  std::size_t copied = 0;
  std::optional<std::size_t> last_end;
  for (std::size_t from = 0; from <= content.size();) {
    if (!regex.Match(text, from, content.size(), RE2::UNANCHORED, groups.data(),
                     static_cast<int>(groups.size()))) {
      break;
    }
    const auto start = static_cast<std::size_t>(groups[0].data() - content.data());
    const std::size_t end = start + groups[0].size();
    // An empty match where the previous match ended is not one more match: step past it.
    if (start == end && last_end == start) {
      if (from >= content.size()) break;
      from = next_char(content, from);
      continue;
    }
    // The new text is usually about as long as the old: one allocation for most.
    if (result.count++ == 0) result.text.reserve(content.size());
    result.text.append(content.substr(copied, start - copied));
    for (const ReplacementPiece& piece : pieces) {
      if (!piece.group) {
        result.text += piece.literal;
      } else if (*piece.group >= 0) {
        const re2::StringPiece& group = groups[static_cast<std::size_t>(*piece.group)];
        if (group.data() != nullptr) result.text.append(group.data(), group.size());
      }
    }
    copied = end;
    last_end = end;
    from = end;
  }
  if (result.count == 0) return std::nullopt;
  result.text.append(content.substr(copied));
  return result;
}

std::optional<Replacement> replace_literal(std::string_view content, std::string_view search,
                                           std::string_view replace) {
  const auto [pattern, replacement, count] = match_line_endings(content, search, replace);
  if (count == 0) return std::nullopt;
  // Built in one pass into a string of exactly the new size.
  Replacement result{std::string(), count};
  result.text.reserve(content.size() - count * pattern.size() + count * replacement.size());
  std::size_t copied = 0;
  for (std::size_t at = find_occurrence(content, pattern, 0); at != std::string_view::npos;
       at = find_occurrence(content, pattern, at + pattern.size())) {
    result.text.append(content.substr(copied, at - copied));
    result.text.append(replacement);
    copied = at + pattern.size();
  }
  result.text.append(content.substr(copied));
  return result;
}

// Large buffers (the texts of large files) go straight back to the system when freed. By default
// glibc raises its mmap threshold each time such a buffer is freed, after which they are carved
// from the arenas instead, and the free space at the top of a pool thread's arena is never trimmed:
// every reader thread would keep the size of the largest files it read. Fixing the threshold (at
// glibc's own default) keeps that from happening, for the whole process.
void keep_large_buffers_mapped() {
#if defined(__GLIBC__)
  static const bool fixed = ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 0;
  (void)fixed;
#endif
}

// Hands the memory freed since the last trim back to the system, in every arena: a rename across
// a large tree must not leave the process holding the size of the files it read.
void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

struct PendingChange {
  std::filesystem::path path;
  Replacement replacement;
};

}  // namespace

Result<void, std::string> check_replacement(const re2::RE2& regex, std::string_view replace) {
  for (const ReplacementPiece& piece : parse_replacement(regex, replace)) {
    if (piece.group && *piece.group < 0) {
      return Err("search_replace: `replace` refers to capture group `" + piece.name +
                 "`, which the pattern does not have (write ${1}_x to put text after a group, $$ "
                 "for a literal $).");
    }
  }
  return {};
}

Result<FileGlob, std::string> FileGlob::create(std::string_view pattern) {
  std::string normalized(pattern);
  text::replace_all(normalized, "\\", "/");
  const bool has_slash = normalized.find('/') != std::string::npos;
  VINTREL_TRY(GlobMatcher matcher, GlobMatcher::compile(normalized, GlobMatcher::Separator::Any));
  return FileGlob(std::move(matcher), has_slash);
}

bool FileGlob::is_match(const std::filesystem::path& file,
                        const std::filesystem::path& root) const {
  if (!has_slash_) {
    const std::string name = file.filename().string();
    return !name.empty() && utf8::is_valid(name) && matcher_.matches(name);
  }
  const std::filesystem::path relative = path_below(file, root).value_or(file);
  std::string shown = utf8::decode_lossy(relative.string());
  text::replace_all(shown, "\\", "/");
  return matcher_.matches(shown);
}

std::optional<Replacement> replace_in(std::string_view content, const re2::RE2* regex,
                                      std::string_view search, std::string_view replace) {
  std::optional<Replacement> result = regex != nullptr ? replace_regex(content, *regex, replace)
                                                       : replace_literal(content, search, replace);
  if (result && result->text == content) return std::nullopt;
  return result;
}

SearchReplaceTool::SearchReplaceTool(capabilities::ProductDirs dirs,
                                     std::shared_ptr<const world::FileSystem> fs)
    : dirs_(std::move(dirs)),
      fs_(fs != nullptr ? std::move(fs) : std::make_shared<world::LocalFs>()) {
  keep_large_buffers_mapped();
}

std::string SearchReplaceTool::name() const {
  return std::string(kSearchReplaceName);
}

std::string SearchReplaceTool::description() const {
  return std::string(kSearchReplaceDescription);
}

json::Json SearchReplaceTool::parameters_schema() const {
  json::Json properties = json::Json::object();
  properties["search"] = schema_property("string", "Text or regex pattern to find");
  properties["replace"] =
      schema_property("string", "Replacement text (use $1, $2 for regex captures)");
  properties["glob"] = schema_property(
      "string", R"(File pattern to limit scope, e.g. "*.rs", "src/**/*.ts" (default: all files))");
  properties["path"] =
      schema_property("string", "Directory to search in (default: working directory)");
  properties["regex"] = schema_property("boolean", "Use regex matching (default: false = literal)");
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Json::array({"search", "replace"});
  return schema;
}

bool SearchReplaceTool::risk(std::string_view) const {
  return true;
}

bool SearchReplaceTool::parallel_safe(std::string_view) const {
  return false;
}

std::string SearchReplaceTool::always_grant_scope(std::string_view) const {
  return "";
}

ToolResult SearchReplaceTool::execute(std::string_view arguments,
                                      const kernel::ToolContext& context) {
  ToolResult result = replace_in_files(arguments, context);
  release_free_memory();
  return result;
}

ToolResult SearchReplaceTool::replace_in_files(std::string_view arguments,
                                               const kernel::ToolContext& context) const {
  auto decoded = read_search_replace_args(arguments);
  if (!decoded)
    return invalid_arguments(kSearchReplaceName, decoded.error(), kSearchReplaceExpected);
  const SearchReplaceArgs& args = *decoded;
  if (args.search.empty()) {
    return err("search_replace: search is empty — an empty pattern would corrupt every file.");
  }

  std::filesystem::path root = resolve_path(args.path.value_or("."), context.working_dir);
  // "dir/." names dir; without the dot the root and every path below it read plainly.
  while (root.filename() == "." && root.has_parent_path()) root = root.parent_path();
  const std::string shown_root = capabilities::pathnorm::to_display(root);
  const auto info = fs_->info(root);
  if (!info && info.error().kind == world::FsErrorKind::Denied) {
    return err("search_replace: " + info.error().message);
  }
  if (!info || !info->exists) return err("search_replace: directory not found: " + shown_root);

  std::unique_ptr<re2::RE2> regex;
  if (args.regex) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kRegexMaxMemBytes);
    regex = std::make_unique<re2::RE2>(re2::StringPiece(args.search.data(), args.search.size()),
                                       options);
    if (!regex->ok()) {
      return err("search_replace: invalid regex '" + args.search + "': " + regex->error());
    }
    if (auto checked = check_replacement(*regex, args.replace); !checked) {
      return err(std::move(checked).error());
    }
  }
  std::optional<FileGlob> glob;
  if (args.glob) {
    auto created = FileGlob::create(*args.glob);
    if (!created) {
      return err("search_replace: invalid glob '" + *args.glob + "': " + created.error());
    }
    glob = std::move(created).value();
  }

  auto files = fs_->walk(root, skip_dir_filter(dirs_), CancellationToken());
  if (!files) return err("search_replace: " + files.error().message);

  std::vector<std::filesystem::path> chosen;
  for (std::filesystem::path file : *files) {
    if (!glob || glob->is_match(file, root)) chosen.push_back(std::move(file));
  }
  // The chosen paths are all that is used of the walk from here on: a large tree's paths are
  // held once.
  *files = world::PathList();
  // The sizes the files have now; one that cannot be asked counts as empty, and its read reports
  // why.
  std::vector<Result<world::FileInfo, world::FsError>> infos = fs_->infos(chosen);
  // Resolving every path left its garbage in the pool threads' arenas; given back now, it does
  // not add to what the new texts hold below.
  release_free_memory();
  const auto size_of = [&](std::size_t at) -> std::uint64_t {
    return infos[at] ? infos[at]->size : 0;
  };

  // Every file is read and transformed before the first write. The files are read a window of at
  // most `kSearchReplaceWindowBytes` at a time (or one larger file alone), which bounds what is
  // held besides the new texts; each text read is let go as soon as it is scanned. The next
  // window is read while the one before is scanned, both on the pool's threads, so at most two
  // windows are held at once.
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  for (std::size_t begin = 0; begin < chosen.size();) {
    std::size_t end = begin + 1;
    for (std::uint64_t bytes = size_of(begin);
         end < chosen.size() && bytes <= kSearchReplaceWindowBytes &&
         size_of(end) <= kSearchReplaceWindowBytes - bytes;
         ++end) {
      bytes += size_of(end);
    }
    windows.emplace_back(begin, end);
    begin = end;
  }
  std::vector<Result<world::FileInfo, world::FsError>>().swap(infos);
  using Texts = std::vector<Result<std::string, world::FsError>>;
  const auto read_window = [&](std::size_t index) {
    const std::span<const std::filesystem::path> window(
        chosen.data() + windows[index].first, windows[index].second - windows[index].first);
    return std::async(std::launch::async, [this, window] { return fs_->read_texts(window); });
  };
  // What the scan of one file found: whether it is text, and its new text when it changed.
  struct Scan {
    bool text = false;
    std::optional<Replacement> replaced;
  };
  // A text is let go as soon as it is scanned; one not read is not text.
  const auto scan =
      [&](Result<std::string, world::FsError>& content) -> Result<Scan, world::FsError> {
    Scan found;
    if (!content) return found;
    // A NUL byte marks a binary file even when its bytes happen to be valid UTF-8.
    if (content->find('\0') == std::string::npos) {
      found.text = true;
      found.replaced = replace_in(*content, regex.get(), args.search, args.replace);
    }
    std::string().swap(*content);
    return found;
  };
  std::vector<PendingChange> pending;
  std::size_t scanned = 0;
  std::future<Texts> next;
  if (!windows.empty()) next = read_window(0);
  for (std::size_t index = 0; index < windows.size(); ++index) {
    Texts contents = next.get();
    // Only the paths of this window are taken from below, and the read in flight uses others.
    if (index + 1 < windows.size()) next = read_window(index + 1);
    std::vector<Result<Scan, world::FsError>> scans =
        world::run_blocking_each(contents.size(), kSearchReplaceScanGroupFiles,
                                 [&](std::size_t at) { return scan(contents[at]); });
    for (std::size_t at = 0; at < scans.size(); ++at) {
      // Nothing is written yet: a scan that could not run fails the whole call.
      if (!scans[at]) {
        return err("search_replace: failed to scan " +
                   capabilities::pathnorm::to_display(chosen[windows[index].first + at]) + ": " +
                   scans[at].error().message);
      }
      if (!scans[at]->text) continue;
      ++scanned;
      if (scans[at]->replaced) {
        pending.push_back(
            {std::move(chosen[windows[index].first + at]), std::move(*scans[at]->replaced)});
      }
    }
    // The paths of the files left as they were are not needed any more. The windows' texts were
    // read and freed on the pool's threads, into those threads' arenas, where they would stay
    // beside the new texts; they are given back while the next window is being read, every few
    // windows: a trim locks every arena in turn and costs more than the read of a window, and
    // until then the next reads reuse what was freed.
    for (std::size_t at = windows[index].first; at < windows[index].second; ++at) {
      std::filesystem::path().swap(chosen[at]);
    }
    contents = Texts();
    if ((index + 1) % kSearchReplaceWindowsPerTrim == 0) release_free_memory();
  }

  // One batch, so that each folder is flushed once after all of its files rather than once per
  // file; every file written is durable when the call returns.
  std::vector<world::FileWrite> writes;
  writes.reserve(pending.size());
  for (const PendingChange& change : pending) {
    writes.push_back({change.path, change.replacement.text});
  }
  if (auto written = fs_->write_files(writes); !written) {
    const world::WriteFilesError& failure = written.error();
    return err("search_replace: failed to write " +
               capabilities::pathnorm::to_display(pending[failure.index].path) + ": " +
               failure.error.message);
  }
  std::size_t total = 0;
  std::vector<std::string> lines;
  for (const PendingChange& change : pending) {
    total += change.replacement.count;
    lines.push_back("  " + capabilities::pathnorm::to_display(change.path) + " (" +
                    std::to_string(change.replacement.count) + " replacements)");
  }

  ToolResult result;
  if (lines.empty()) {
    result.output = "No matches for '" + args.search + "' in " + shown_root + " (" +
                    std::to_string(scanned) + " files scanned).";
    return result;
  }
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  result.output = "Replaced '" + args.search + "' → '" + args.replace +
                  "': " + std::to_string(total) + " replacements across " +
                  std::to_string(lines.size()) + " files.\n" + joined;
  return result;
}

}  // namespace vintrel::tools
