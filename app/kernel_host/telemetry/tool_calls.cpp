/*
 * Records tool calls as telemetry rows, in two halves joined by the call id. `before` classifies
 * the name and arguments and parks a `ToolStart` in a map under a mutex; `after` takes that record
 * out, adds the duration and the kind of failure, and inserts the row. The classification starts
 * from the tool's general descriptor and is refined from the arguments for shell commands and file
 * writes. A database that does not open or a failed insert costs the row, not the call.
 */
#include "app/kernel_host/telemetry/tool_calls.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "app/kernel_host/guards/product_dirs.h"
#include "app/kernel_host/telemetry/database.h"
#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/kernel/agent/tool_call.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry {
namespace {

using tool_descriptor::ToolCategory;
using tool_descriptor::TriState;
using vintrel::json::Json;

// The placeholders are filled by position from the list in `after`, so a column added here needs
// its value at the same place there.
constexpr sqlite::Sql kInsertTool =
    "INSERT OR REPLACE INTO tool_telemetry (session_id, call_id, tool, started_at, duration_ms, "
    "is_error, output_len, sensitive, account_id, error_kind, skill_name, tool_category, "
    "tool_known, tool_read_only, tool_destructive, tool_writes_outside_workspace, "
    "tool_requires_approval) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17)";

constexpr std::string_view kSkillToolName = "use_skill";
constexpr std::string_view kShellToolName = "bash";

constexpr std::array<std::string_view, 18> kReadOnlyPrograms = {
    "ls",    "rg",      "wc",        "cat",         "dir",           "pwd",
    "type",  "echo",    "grep",      "head",        "tail",          "where",
    "which", "findstr", "test-path", "get-content", "select-string", "get-childitem"};
constexpr std::array<std::string_view, 9> kReadOnlyGitCommands = {
    "log", "diff", "show", "grep", "status", "branch", "remote", "ls-files", "rev-parse"};
// Searched in the whole command, quoted parts included, so `grep "a;b" notes.txt` does not count
// as read-only. The single bar is left out because pipelines are allowed and are split at it
// later.
constexpr std::array<std::string_view, 6> kChainMarks = {">", ";", "&&", "||", "$(", "`"};

struct KindRule {
  std::string_view kind;
  std::vector<std::string_view> marks;
};

// First match wins, tested on the lower-cased output.
const std::vector<KindRule>& kind_rules() {
  // The order decides outputs that match several rules: `Exit code 1: No such file` is filed as
  // not_found because nonzero_exit stands last. Marks have to be lower case, since the output is
  // lower-cased before the search.
  static const std::vector<KindRule> rules = {
      {"timeout", {"timed out", "timeout"}},
      {"permission", {"permission denied", "eacces", "not permitted"}},
      {"not_found",
       {"no such file", "enoent", "not found", "cannot find", "(os error 2)", "(os error 3)"}},
      {"bad_args",
       {"invalid json", "parse error", "unexpected token", "invalid arguments",
        "missing required"}},
      {"nonzero_exit", {"exit code", "exit status", "non-zero", "command failed"}},
  };
  return rules;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Knows nothing of quoting, so `"my tool" x` gives three words, the first being `"my`. The words
// are views into `text` and must not outlive it.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
  return words;
}

// Removes any number of quotes of either kind from both ends without pairing them: `"'ls'` becomes
// `ls`. Text made of quotes alone becomes empty, so callers test for that afterwards.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Judges by the first word, and for git by the second as well. `git log -5` passes, while `git -C
// sub log` does not because its second word is `-C`; a program given with its path, such as
// `/bin/ls`, does not match either. An empty piece fails, so `ls |` is not read-only.
bool piece_is_read_only(std::string_view piece) {
  const std::vector<std::string_view> words = split_words(piece);
  if (words.empty()) return false;
  const std::string_view program = strip_quotes(words.front());
  if (program.empty()) return false;
  if (one_of(kReadOnlyPrograms, program)) return true;
  return program == "git" && words.size() > 1 && one_of(kReadOnlyGitCommands, words[1]);
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> skill_name_of(std::string_view name, std::string_view arguments) {
  if (name != kSkillToolName) return std::nullopt;
  return string_member(vintrel::json::parse_or_discarded(arguments), "name");
}

bool shell_read_only(std::string_view arguments) {
  const std::optional<std::string> command =
      string_member(vintrel::json::parse_or_discarded(arguments), "command");
  return command && bash_command_looks_read_only(*command);
}

Value writes_outside_value(TriState writes_outside) {
  switch (writes_outside) {
  case TriState::No: return std::int64_t{0};
  case TriState::Yes: return std::int64_t{1};
  case TriState::Unknown: return nullptr;
  }
  return nullptr;
}

}  // namespace

vintrel::tools::SensitivePaths sensitive_paths() {
  const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();
  return vintrel::tools::SensitivePaths(dirs);
}

bool sensitive_paths_for_product(std::string_view arguments) {
  return sensitive_paths().references(arguments);
}

ToolDescriptor describe_tool_call(std::string_view name, std::string_view arguments) {
  ToolDescriptor d = tool_descriptor::describe_tool(name);
  if (d.name == kShellToolName) {
    // Only the tool's risk test is asked; the tool is never run.
    const vintrel::tools::bash::BashTool shell(sensitive_paths());
    const bool risk = shell.risk(arguments);
    // These three flags replace what the general descriptor said of the shell. Risk wins over the
    // read-only test, and a command that is neither risky nor recognised as reading gets all three
    // false.
    d.read_only = !risk && shell_read_only(arguments);
    d.destructive = risk;
    d.requires_approval = risk;
    return d;
  }
  if (d.category == ToolCategory::FileWrite) {
    const auto targets = write_targets(name, arguments);
    // The form of the answer matters: none means the targets cannot be told and gives Unknown, an
    // empty list gives Yes, and otherwise one outside target is enough. Files `a.txt` and
    // `../b.txt` together give Yes.
    if (!targets) {
      d.writes_outside_workspace = TriState::Unknown;
    } else if (targets->empty() ||
               std::any_of(targets->begin(), targets->end(), [](const std::string& target) {
                 return target_looks_outside_workspace(target);
               })) {
      d.writes_outside_workspace = TriState::Yes;
    } else {
      d.writes_outside_workspace = TriState::No;
    }
  }
  return d;
}

bool bash_command_looks_read_only(std::string_view command) {
  const std::string lower = vintrel::text::ascii_lower(command);
  for (const std::string_view mark : kChainMarks) {
    if (contains(lower, mark)) return false;
  }
  std::string_view rest(lower);
  while (true) {
    const std::size_t bar = rest.find('|');
    if (!piece_is_read_only(rest.substr(0, bar))) return false;
    // Has to come before the step past the bar: `npos + 1` wraps to 0, and the loop would test the
    // same last piece forever.
    if (bar == std::string_view::npos) return true;
    rest.remove_prefix(bar + 1);
  }
}

std::optional<std::vector<std::string>> write_targets(std::string_view name,
                                                      std::string_view arguments) {
  const std::string tool = vintrel::text::ascii_lower(vintrel::utf8::trim(name));
  const Json args = vintrel::json::parse_or_discarded(arguments);
  if (args.is_discarded()) return std::nullopt;
  using Paths = std::vector<std::string>;
  if (tool == "edit_file" || tool == "write_file") {
    if (!args.is_object()) return std::nullopt;
    const char* key = args.contains("file_path") ? "file_path" : "path";
    std::optional<std::string> path = string_member(args, key);
    if (!path) return std::nullopt;
    return Paths{std::move(*path)};
  }
  if (tool == "search_replace") {
    // A call without a path is taken as working on the current directory, and `.` counts as inside
    // the workspace.
    return Paths{string_member(args, "path").value_or(".")};
  }
  if (tool == "parallel_edit_files") {
    if (!args.is_object()) return std::nullopt;
    const auto files = args.find("files");
    if (files == args.end() || !files->is_array()) return std::nullopt;
    Paths paths;
    for (const Json& file : *files) {
      if (auto path = string_member(file, "path")) paths.push_back(std::move(*path));
    }
    return paths;
  }
  return std::nullopt;
}

// Looks at the text only and resolves nothing, so `src/../a.txt` counts as outside although it
// would end up inside.
bool target_looks_outside_workspace(std::string_view path) {
  const std::string_view p = strip_quotes(vintrel::utf8::trim(path));
  if (p == "." || p == "./") return false;
  if (p.empty()) return true;
  const char first = p.front();
  if (first == '/' || first == '\\' || first == '~') return true;
  if (contains(p, "$") || contains(p, "`")) return true;
  const bool drive = p.size() >= 2 && p[1] == ':' &&
                     ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'));
  if (drive) return true;
  std::size_t begin = 0;
  // Runs one step past the end so that the last component is compared as well: in `a/..` the `..`
  // is closed at `i == 4`. Whole components are compared, so `a..b/c` is not a climb.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    if (p.substr(begin, i - begin) == "..") return true;
    begin = i + 1;
  }
  return false;
}

std::string_view tool_error_kind(std::string_view output) {
  // The whole trimmed output has to equal the kernel's text; a longer output that merely quotes it
  // goes on to the rules. The returned view refers to a constant, not to `output`, so it may
  // outlive the argument.
  if (vintrel::utf8::trim(output) == vintrel::kernel::kCancelledWhileRunning) return "cancelled";
  const std::string lower = vintrel::text::ascii_lower(output);
  for (const KindRule& rule : kind_rules()) {
    if (std::any_of(rule.marks.begin(), rule.marks.end(),
                    [&](std::string_view mark) { return contains(lower, mark); })) {
      return rule.kind;
    }
  }
  return "other";
}

// Only the clock's address is kept, so the clock has to outlive the middleware.
TelemetryMiddleware::TelemetryMiddleware(std::string session_id,
                                         std::optional<std::string> account_id,
                                         const vintrel::Clock& clock)
    : session_id_(std::move(session_id)), account_id_(std::move(account_id)), clock_(&clock) {}

vintrel::kernel::BeforeOutcome TelemetryMiddleware::before(vintrel::kernel::ToolCall& call,
                                                           const vintrel::kernel::Tool& /*tool*/,
                                                           const vintrel::kernel::RequestCtx&) {
  // The classification is done before the lock is taken, so calls running at the same time wait
  // for one another only around the map. `started_at` is the time stored in the row, `instant` the
  // point the duration is measured from.
  ToolStart start{.tool = call.name,
                  .started_at = now_ms(*clock_),
                  .instant = clock_->now(),
                  .skill_name = skill_name_of(call.name, call.arguments),
                  .descriptor = describe_tool_call(call.name, call.arguments),
                  .sensitive = sensitive_paths_for_product(call.arguments)};
  {
    std::lock_guard lock(mutex_);
    starts_.insert_or_assign(call.id, std::move(start));
  }
  return vintrel::kernel::BeforeOutcome::Continue{};
}

std::optional<std::string> TelemetryMiddleware::after(vintrel::kernel::ToolResult& result,
                                                      const vintrel::kernel::Tool* /*tool*/) {
  std::optional<ToolStart> start;
  {
    std::lock_guard lock(mutex_);
    if (auto found = starts_.find(result.call_id); found != starts_.end()) {
      // Taken out and erased under one lock, so the map keeps just the calls whose `after` has not
      // come, and the lock is free again before the database work.
      start = std::move(found->second);
      starts_.erase(found);
    }
  }
  if (!start) {
    // A call answered without its `before` (denied by an earlier gate, say) still gets its row.
    start = ToolStart{.tool = "",
                      .started_at = now_ms(*clock_),
                      .instant = clock_->now(),
                      .skill_name = std::nullopt,
                      .descriptor = tool_descriptor::describe_tool(""),
                      .sensitive = false};
  }
  const std::int64_t duration_ms = elapsed_ms(start->instant, clock_->now());
  // Successful calls store NULL, even when their output contains words such as "not found".
  const Value error_kind = result.is_error ? Value(tool_error_kind(result.output)) : Value(nullptr);
  const ToolDescriptor& d = start->descriptor;

  std::optional<sqlite::Connection> db = open_recorder_db();
  if (!db) return std::nullopt;
  auto written = write_row(
      *db, kInsertTool,
      {std::string_view(session_id_), std::string_view(result.call_id),
       std::string_view(start->tool), start->started_at, duration_ms, flag(result.is_error),
       counter(result.output.size()), flag(start->sensitive), optional_text(account_id_),
       error_kind, optional_text(start->skill_name), tool_descriptor::to_text(d.category),
       flag(d.known), flag(d.read_only), flag(d.destructive),
       writes_outside_value(d.writes_outside_workspace), flag(d.requires_approval)});
  if (!written) report_failure("工具遥测写入失败：", written.error());
  return std::nullopt;
}

}  // namespace kelvane::telemetry
