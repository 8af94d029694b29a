/*
 * Lets the model add, remove and show remembered lines, kept in one store per scope. `execute`
 * decodes the arguments, settles the scope and branches on the action; the store is looked up anew
 * for each call from the product directories and the working directory, so the tool itself holds
 * no memory text. `risk` decodes the same arguments separately and depends on an environment
 * variable. Failures to decode, write or display come back as errors, while a duplicate entry or a
 * keyword without a match is an ordinary reply.
 */
#include "engine/capabilities/tools/memory_tool.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/memory/memory_store.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using kernel::ToolResult;
using memory::MemoryStore;

constexpr std::string_view kMemoryDescription =
    "Persist a durable, non-obvious learning about the user or THIS project so future sessions "
    "remember it. Use `action:\"remember\"` when the user states a lasting preference, corrects "
    "you in a way that should stick, or you discover a non-obvious project convention/quirk. Use "
    "`action:\"forget\"` to drop entries matching a keyword, and `action:\"list\"` to review "
    "current memory. DO NOT record: obvious facts, standard tool/language behavior, anything "
    "already in AGENTS.md/.vintrel.md, verbose explanations, or session-specific one-offs. Keep "
    "each entry to one concise line.";

// Used when the call names no scope. For `list`, a missing scope means all three stores instead.
constexpr std::string_view kDefaultScope = "project";

// Only `action` is needed by every call. Whether `content` or `keyword` must be there depends on
// the action, so `execute` checks that and not the reader.
struct MemoryArgs {
  std::string action;
  std::optional<std::string> content;
  std::optional<std::string> keyword;
  std::optional<std::string> scope;
};

Result<MemoryArgs, std::string> read_memory_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments, {"action", "content", "keyword", "scope"});
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& reader = *parsed;
  MemoryArgs args;
  args.action = reader.required<std::string>("action");
  args.content = reader.optional<std::string>("content");
  args.keyword = reader.optional<std::string>("keyword");
  args.scope = reader.optional<std::string>("scope");
  // The reads above cannot fail on their own; a missing `action` or a value of the wrong type is
  // reported here, before `args` is handed out.
  if (auto status = reader.status(); !status) return Err(std::move(status).error());
  return args;
}

// The variable is read on each call, not once at startup. Unset, text that is not valid UTF-8 and
// any word outside the four below all mean that no approval is required; " On " is trimmed and
// lowered to "on" and counts as yes, while "2" does not.
bool approval_required() {
  const char* raw = std::getenv("VINTREL_MEMORY_APPROVAL");
  if (raw == nullptr || !utf8::is_valid(raw)) return false;
  const std::string value = text::ascii_lower(utf8::trim(raw));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// A missing value and one of blanks alone both become "", so a single `empty()` test in `execute`
// refuses either.
std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(utf8::trim(*value)) : std::string();
}

ToolResult success(std::string output) {
  ToolResult result;
  result.output = std::move(output);
  return result;
}

}  // namespace

MemoryTool::MemoryTool(capabilities::ProductDirs dirs) : dirs_(std::move(dirs)) {}

std::string MemoryTool::name() const {
  return "memory";
}

std::string MemoryTool::description() const {
  return std::string(kMemoryDescription);
}

json::Json MemoryTool::parameters_schema() const {
  json::Json properties = json::Json::object();
  properties["action"] = schema_property(
      "string", "remember a fact, forget entries by keyword, or list current memory");
  // These words must match the comparisons in `execute`, which are exact: "List" would end up as
  // an unknown action.
  properties["action"]["enum"] = json::Json::array({"remember", "forget", "list"});
  properties["content"] =
      schema_property("string", "The concise fact to remember (required for action=remember)");
  properties["keyword"] =
      schema_property("string", "Substring of entries to remove (required for action=forget)");
  properties["scope"] = schema_property(
      "string", "project (default) = this repo only; local = this repo on this machine only (not "
                "committed); global = all projects");
  properties["scope"]["enum"] = json::Json::array({"project", "local", "global"});
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Json::array({"action"});
  return schema;
}

// With approval switched off nothing is risky. With it on, `list` alone passes, as it changes no
// store; arguments that cannot be decoded count as risky, since their action is not known.
bool MemoryTool::risk(std::string_view arguments) const {
  if (!approval_required()) return false;
  const auto args = read_memory_args(arguments);
  return !args || args->action != "list";
}

// `remember` and `forget` change a store that another call may be using. The arguments are not
// looked at, so `list` does not overlap with other calls either.
bool MemoryTool::parallel_safe(std::string_view) const {
  return false;
}

// The answer is the same for all arguments, so it tells neither `remember` from `forget` nor one
// scope from another.
std::string MemoryTool::always_grant_scope(std::string_view) const {
  return "memory";
}

ToolResult MemoryTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto decoded = read_memory_args(arguments);
  if (!decoded) return err("memory: invalid arguments: " + decoded.error());
  const MemoryArgs& args = *decoded;
  const std::string scope = args.scope.value_or(std::string(kDefaultScope));
  // Captures by reference and is used only within this call. Each use asks for the store again by
  // scope name.
  const auto store_of = [&](std::string_view name) {
    return memory::memory_path_for_scope(dirs_, name, context.working_dir);
  };

  if (args.action == "remember") {
    const std::string content = trimmed(args.content);
    if (content.empty()) return err("memory: action=remember requires a non-empty `content`.");
    const auto added = store_of(scope).append_deduped(content);
    if (!added) return err("memory: failed to write: " + added.error().message);
    // `added` has three outcomes: an error, true for a new entry, and false when the store already
    // had it. The last is a success, so the model has no reason to try again.
    if (*added) return success("📝 remembered (" + scope + "): " + content);
    return success("already remembered (" + scope + "), skipped: " + content);
  }

  if (args.action == "forget") {
    const std::string keyword = trimmed(args.keyword);
    if (keyword.empty()) return err("memory: action=forget requires a non-empty `keyword`.");
    // Only the scope the call names: entries of the other scopes stay. A store that cannot be
    // rewritten removes nothing.
    const auto removed = store_of(scope).remove_matching(keyword);
    const std::size_t count = removed ? removed->size() : 0;
    if (count == 0) return success("no memory entries matched '" + keyword + "'.");
    // One removed entry reads "forgot 1 entry.", three read "forgot 3 entries.".
    return success("forgot " + std::to_string(count) + " entr" + (count == 1 ? "y" : "ies") + ".");
  }

  if (args.action == "list") {
    std::vector<memory::LabelledStore> sections;
    // Tests `args.scope` and not `scope`, which already holds "project" when none was named; going
    // by `scope` would hide the global and local entries from a plain `list`.
    if (!args.scope) {
      sections = {{"Global", store_of("global")},
                  {"Project", store_of("project")},
                  {"Local", store_of("local")}};
    } else if (scope == "global") {
      sections = {{"Global", store_of("global")}};
    } else if (scope == "project") {
      sections = {{"Project", store_of("project")}};
    } else if (scope == "local") {
      sections = {{"Local", store_of("local")}};
    } else {
      return err("memory: unknown scope '" + scope + "'");
    }
    auto shown = MemoryStore::for_display(sections);
    if (!shown) return err("memory: " + shown.error().message);
    // Text of blanks alone is replaced by a note, so the model does not get an empty-looking
    // reply.
    if (utf8::trim(*shown).empty()) return success("(memory is empty)");
    return success(std::move(*shown));
  }

  return err("memory: unknown action '" + args.action + "'. Use remember | forget | list.");
}

}  // namespace vintrel::tools
