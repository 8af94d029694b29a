/*
 * Turns a JSON request into a sorted, capped list of file paths. The pattern is first split into a
 * base directory and a remainder, the base is checked, and the remainder is compiled; the walk
 * starts after these steps, so bad input is answered without touching the tree. Walked files are
 * matched relative to the base but shown relative to the working directory. Calls share just the
 * members set at construction, which execute reads and does not change.
 */
#include "engine/capabilities/tools/glob_tool.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/glob_matcher.h"
#include "engine/capabilities/tools/search_scope.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kernel::ToolResult;

constexpr std::string_view kGlobName = "glob";
constexpr std::string_view kGlobExpected = R"({"pattern":"<glob>"}.)";
constexpr std::size_t kMaxListedFiles = 100;

constexpr std::string_view kGlobDescription =
    "Find files by glob pattern (e.g. `**/*.rs`, `src/**/*.ts`) under a base directory, "
    "gitignore-aware. `**` crosses directories, `*` does not. Build/VCS/ cache directories are "
    "skipped. Relative base paths resolve against the working directory.";

struct GlobArgs {
  std::string pattern;
  // Absent means ".", which execute resolves against the working directory.
  std::optional<std::string> path;
};

Result<GlobArgs, std::string> read_glob_args(std::string_view arguments) {
  VINTREL_TRY(ToolArgs args, ToolArgs::parse(arguments));
  GlobArgs read;
  read.pattern = args.required<std::string>("pattern");
  read.path = args.optional<std::string>("path");
  VINTREL_TRY_VOID(args.status());
  return read;
}

}  // namespace

GlobBase split_glob_base(std::string_view pattern) {
  // Without a wildcard, find_first_of gives npos; min turns that into the pattern's length, so
  // "/tmp/work/a.log" still splits at its last separator.
  const std::size_t wildcard = std::min(pattern.find_first_of("*?[{"), pattern.size());
  if (wildcard == 0) return {{}, std::string(pattern)};
  const std::size_t separator = pattern.substr(0, wildcard).find_last_of("/\\");
  if (separator == std::string_view::npos) return {{}, std::string(pattern)};
  const std::string_view dir = pattern.substr(0, separator);

  stdfs::path base;
  if (dir == "~" || dir.starts_with("~/")) {
    // Only the tilde form that `resolve_path` expands: with HOME unset it stays a relative text.
    stdfs::path expanded = resolve_path(dir, stdfs::path());
    if (expanded.native() != dir) base = std::move(expanded);
  }
  if (base.empty() && is_absolute_text(dir)) base = stdfs::path(dir);
  if (base.empty()) return {{}, std::string(pattern)};

  std::string rest(pattern.substr(separator + 1));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // "/tmp/work/" leaves nothing after the separator.
  if (rest.empty()) rest = "*";
  return {std::move(base), std::move(rest)};
}

GlobTool::GlobTool(capabilities::ProductDirs dirs)
    : dirs_(std::move(dirs)), fs_(std::make_shared<world::LocalFs>()) {}

std::string GlobTool::name() const {
  return std::string(kGlobName);
}

std::string GlobTool::description() const {
  return std::string(kGlobDescription);
}

json::Json GlobTool::parameters_schema() const {
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["pattern"] = schema_property("string", "Glob pattern, e.g. **/*.rs");
  schema["properties"]["path"] =
      schema_property("string", "Base directory to search (default: the working directory)");
  schema["required"] = json::Json::array({"pattern"});
  return schema;
}

bool GlobTool::read_only_hint() const {
  return true;
}

bool GlobTool::parallel_safe(std::string_view) const {
  return true;
}

ToolResult GlobTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto args = read_glob_args(arguments);
  if (!args) return invalid_arguments(kGlobName, args.error(), kGlobExpected);

  GlobBase split = split_glob_base(args->pattern);
  // A base taken from the pattern wins; the path argument is then ignored.
  if (split.base.empty()) split.base = resolve_path(args->path.value_or("."), context.working_dir);
  const stdfs::path& base = split.base;

  auto info = fs_->info(base);
  if (!info && info.error().kind == world::FsErrorKind::Denied) {
    return err("glob: " + info.error().message);
  }
  if (!info || !info->is_dir) {
    return err("glob: base directory does not exist: " + capabilities::pathnorm::to_display(base) +
               not_found_hint(base, context.working_dir));
  }
  auto glob = GlobMatcher::compile(split.pattern);
  // Quotes the pattern as the caller sent it, not the remainder left by the split.
  if (!glob) return err("glob: invalid pattern '" + args->pattern + "': " + glob.error());

  auto walked = fs_->walk(base, skip_dir_filter(dirs_), context.cancel);
  // Credential files stay out of the list, as they stay out of grep's searches.
  const auto credential = credential_file_filter(SensitivePaths(dirs_), base);
  std::vector<std::string> kept;
  if (walked) {
    for (const stdfs::path& file : *walked) {
      const std::optional<stdfs::path> below = path_below(file, base);
      // A file that path_below cannot place under the base is matched by its full path.
      const std::string relative = below ? below->generic_string() : file.generic_string();
      if (glob->matches(relative) && !credential(file)) {
        kept.push_back(shown_from(file, context.working_dir));
      }
    }
  }
  // Sorting comes before the cut below, so the files listed do not depend on walk order.
  std::stable_sort(kept.begin(), kept.end());
  // Tested before the walk's error and the empty result, so a cancelled search is reported neither
  // as a failed walk nor as having no matches.
  if (context.cancel.is_cancelled()) return err("glob: cancelled before completion.");
  if (!walked) return err("glob: " + walked.error().message);
  if (kept.empty()) return ToolResult{.output = "No files matching \"" + args->pattern + "\""};

  // The count covers every match, not just those listed: 130 matches give "130 files found:", 100
  // paths and "[30 more files not shown]".
  std::string out = std::to_string(kept.size()) + " files found:";
  const std::size_t listed = std::min(kept.size(), kMaxListedFiles);
  for (std::size_t i = 0; i < listed; ++i) out += "\n" + kept[i];
  if (kept.size() > kMaxListedFiles) {
    out += "\n[" + std::to_string(kept.size() - kMaxListedFiles) + " more files not shown]";
  }
  return ToolResult{.output = std::move(out)};
}

}  // namespace vintrel::tools
