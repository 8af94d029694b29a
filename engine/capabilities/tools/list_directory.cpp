/*
 * Reads a directory tree depth first into indented lines and joins them into one text. `execute`
 * checks that the path exists and is a directory, then hands a `TreeWalk` the file system, the
 * skip filter and the depth limit. The walk gathers its lines in `lines_`, and `execute` cuts and
 * joins them. One line past the limit is the only sign of truncation that passes between the two,
 * so both must go by the same `kMaxLines`.
 */
#include "engine/capabilities/tools/list_directory.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/search_scope.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kernel::ToolResult;

constexpr std::string_view kListDirectoryName = "list_directory";
constexpr std::string_view kListDirectoryExpected =
    R"({"path":"<dir>","depth":<int>} (both optional).)";

// A larger depth is lowered to 5 without complaint. Both numbers also stand in the tool
// description and the schema text, which have to follow a change.
constexpr std::uint64_t kDefaultDepth = 2;
constexpr std::uint64_t kMaxDepth = 5;
constexpr std::size_t kMaxLines = 200;

constexpr std::string_view kListDirectoryDescription =
    "List a directory tree (indented; directories end with '/'). `depth` controls recursion "
    "(default 2, max 5). Build/VCS/cache directories (node_modules, .git, target, \xE2\x80\xA6) "
    "are "
    "skipped. Relative paths resolve against the working directory.";

struct ListDirectoryArgs {
  std::optional<std::string> path;
  std::optional<std::uint64_t> depth;
};

Result<ListDirectoryArgs, std::string> read_list_directory_args(std::string_view arguments) {
  VINTREL_TRY(ToolArgs args, ToolArgs::parse(arguments));
  ListDirectoryArgs read;
  read.path = args.optional<std::string>("path");
  // Strict, unlike grep's counts: only a JSON integer that is not negative.
  read.depth = args.optional<std::uint64_t>("depth");
  VINTREL_TRY_VOID(args.status());
  return read;
}

// Serves a single walk: `lines_` is never cleared. The file system is held by reference and must
// outlive the object; in `execute` the tool's own `fs_` keeps it alive.
class TreeWalk {
 public:
  TreeWalk(const world::FileSystem& fs, world::DirPredicate skip_dir, std::uint64_t max_level)
      : fs_(fs), skip_dir_(std::move(skip_dir)), max_level_(max_level) {}

  // Depth first. The line limit is tested before each line, so the list may hold one line more
  // than `kMaxLines`, which tells the caller that entries were left out.
  void walk(const stdfs::path& dir, std::uint64_t level) {
    // Levels count from 0 and the last one is included: a depth of 2 lists levels 0, 1 and 2, and
    // a depth of 0 lists just the directory's own entries. The test comes before `list`, so a
    // directory past the limit is not read.
    if (level > max_level_ || lines_.size() > kMaxLines) return;
    auto entries = fs_.list(dir);
    if (!entries) return;  // an unreadable directory keeps its own line and shows nothing below
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    for (const world::DirEntry& entry : *entries) {
      if (lines_.size() > kMaxLines) return;
      std::string name = utf8::decode_lossy(entry.path.filename().native());
      if (!entry.is_dir) {
        lines_.push_back(indent + name);
        continue;
      }
      // The filter gets the bare name and sees only entries met on the way down. The directory
      // that the call itself names is not tested, so `node_modules` can still be listed by asking
      // for it.
      if (skip_dir_(name)) {
        lines_.push_back(indent + name + "/ (skipped)");
        continue;
      }
      lines_.push_back(indent + name + "/");
      walk(entry.path, level + 1);
    }
  }

  std::vector<std::string>& lines() { return lines_; }

 private:
  const world::FileSystem& fs_;
  world::DirPredicate skip_dir_;
  std::uint64_t max_level_;
  std::vector<std::string> lines_;
};

}  // namespace

ListDirTool::ListDirTool(capabilities::ProductDirs dirs)
    : dirs_(std::move(dirs)), fs_(std::make_shared<world::LocalFs>()) {}

std::string ListDirTool::name() const {
  return std::string(kListDirectoryName);
}

std::string ListDirTool::description() const {
  return std::string(kListDirectoryDescription);
}

json::Json ListDirTool::parameters_schema() const {
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["path"] =
      schema_property("string", "Directory to list (default: the working directory)");
  schema["properties"]["depth"] =
      schema_property("integer", "Max recursion depth (default 2, max 5)");
  return schema;
}

bool ListDirTool::read_only_hint() const {
  return true;
}

bool ListDirTool::parallel_safe(std::string_view) const {
  return true;
}

ToolResult ListDirTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto args = read_list_directory_args(arguments);
  if (!args) return invalid_arguments(kListDirectoryName, args.error(), kListDirectoryExpected);

  const stdfs::path resolved = resolve_path(args->path.value_or("."), context.working_dir);
  const std::uint64_t depth = std::min(args->depth.value_or(kDefaultDepth), kMaxDepth);
  auto info = fs_->info(resolved);
  if (!info && info.error().kind == world::FsErrorKind::Denied) {
    return err("list_directory: " + info.error().message);
  }
  const std::string shown = capabilities::pathnorm::to_display(resolved);
  if (!info || !info->exists) {
    return err("Directory not found: " + shown + not_found_hint(resolved, context.working_dir));
  }
  if (!info->is_dir) return err("Not a directory: " + shown);

  TreeWalk tree(*fs_, skip_dir_filter(dirs_), depth);
  tree.walk(resolved, 0);
  std::vector<std::string>& lines = tree.lines();
  // Exactly 200 lines are a complete list and get no note. With 201, at least one entry did not
  // fit, and the resize drops the extra line.
  const bool truncated = lines.size() > kMaxLines;
  if (truncated) lines.resize(kMaxLines);
  std::string out;
  for (const std::string& line : lines) {
    // An empty directory has no lines and gives an empty output.
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (truncated) out += "\n  ... (truncated at " + std::to_string(kMaxLines) + " entries)";
  return ToolResult{.output = std::move(out)};
}

}  // namespace vintrel::tools
