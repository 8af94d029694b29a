/*
 * Gathers the command hooks into one JSON view, which is the answer of all three commands.
 * `overview` appends the global file's hooks, then the project file's, then the plugins', and this
 * order is the order of the list. The two trust commands compare the text sent by the page with
 * what is read now, record the trust and build the view again, so the page sees the new state at
 * once. No state is kept here between calls: each command reads the files afresh.
 */
#include "app/lib/commands/settings/hooks_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/kernel_host/plugins/loader.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::hooks_commands {
namespace {

namespace stdfs = std::filesystem;
namespace cc_hooks = vintrel::cc_hooks;
using ipc::Call;
using ipc::Outcome;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;

// Bytes that are not valid UTF-8 are replaced, so the text is for showing and need not lead back
// to the same path.
std::string path_text(const stdfs::path& path) {
  return vintrel::utf8::decode_lossy(path.native());
}

// Appends to the list, so the order of the calls is the order shown. A missing matcher or plugin
// root is written as null, which gives every entry the same keys.
void add_hooks(Json& list, const std::vector<cc_hooks::HookConfig>& hooks, std::string_view source,
               bool trusted) {
  for (const cc_hooks::HookConfig& hook : hooks) {
    list.push_back(Json{
        {"source", std::string(source)},
        {"event", std::string(cc_hooks::hook_event_name(hook.event))},
        {"matcher", hook.matcher ? Json(*hook.matcher) : Json(nullptr)},
        {"command", hook.command},
        {"timeout_ms", hook.timeout_ms},
        {"plugin_root", hook.plugin_root ? Json(path_text(*hook.plugin_root)) : Json(nullptr)},
        {"trusted", trusted},
    });
  }
}

std::string_view problem_kind(cc_hooks::HooksFileProblem::Kind kind) {
  using Kind = cc_hooks::HooksFileProblem::Kind;
  // These words are part of the answer's format, so the page depends on their spelling. A value
  // outside the three cases falls through to the last return and reads as "malformed".
  switch (kind) {
  case Kind::Unreadable: return "unreadable";
  case Kind::Malformed: return "malformed";
  case Kind::UnknownEvent: return "unknown_event";
  }
  return "malformed";
}

// The hooks of `file` added to the overview, and what kept any of them from loading.
void add_file(Json& out, const stdfs::path& file, std::string_view source, bool trusted) {
  cc_hooks::HooksFileReading reading = cc_hooks::read_hooks_file(file);
  // Hooks and problems are reported side by side: a reading with two hooks and one problem adds
  // two entries to "hooks" and one to "problems".
  add_hooks(out["hooks"], reading.hooks, source, trusted);
  for (cc_hooks::HooksFileProblem& problem : reading.problems) {
    out["problems"].push_back(Json{{"source", std::string(source)},
                                   {"file", path_text(file)},
                                   {"kind", std::string(problem_kind(problem.kind))},
                                   {"detail", std::move(problem.detail)}});
  }
}

// The project's plugin state as the page shows it for trust: {"file", "trusted", "content"}.
Json plugins_view(const plugins::ProjectPluginsState& state) {
  // The page has to send "content" back unchanged to trust the plugins, as
  // `hooks_trust_project_plugins` compares it with the state read then.
  return Json{
      {"file", path_text(state.file)}, {"trusted", state.trusted}, {"content", state.content}};
}

// {"global_file", "project_file" (null without a folder), "project_exists", "project_trusted",
// "project_content" (empty when there is no file), "project_plugins" (null without a project
// plugin state), "hooks", "problems"}: the hooks in the order a session runs them, the project
// file's marked untrusted until it is trusted; and for each file that could not be read or
// parsed, or that names an unknown event, {"source", "file", "kind" ("unreadable", "malformed",
// "unknown_event"), "detail"}. The project's plugins add their hooks only once their state is
// trusted.
vintrel::Result<Json, std::string> overview(const std::optional<stdfs::path>& working_dir) {
  const stdfs::path home = vintrel::capabilities::vintrel_home_dir();
  const stdfs::path global = home / cc_hooks::kGlobalHooksFileName;
  // Every key is set up front, so the answer has the same shape with or without a folder.
  // `add_file` relies on the two arrays being there to append to.
  Json out{
      {"global_file", path_text(global)}, {"project_file", nullptr},  {"project_exists", false},
      {"project_trusted", false},         {"project_content", ""},    {"project_plugins", nullptr},
      {"hooks", Json::array()},           {"problems", Json::array()}};
  // The global file needs no trust step and is marked trusted here. Only the project's files go
  // through one.
  add_file(out, global, "global", true);
  if (working_dir) {
    // Set even when no project file is found, so the page can name the place where one would be.
    out["project_file"] = path_text(*working_dir / cc_hooks::kProjectHooksFileName);
    if (const std::optional<stdfs::path> file = cc_hooks::project_hooks_file(*working_dir)) {
      auto bytes = vintrel::mcp::read_if_present(*file);
      // A failed read here ends the whole overview with an error, whereas what `add_file` finds is
      // only listed under "problems".
      if (!bytes) return vintrel::Err(std::move(bytes).error());
      const bool trusted = cc_hooks::project_hooks_trusted(*file, home);
      out["project_exists"] = bytes->has_value();
      out["project_trusted"] = trusted;
      out["project_content"] = vintrel::utf8::decode_lossy(bytes->value_or(""));
      // An untrusted file's hooks are listed as well, marked as such, so that the user can see
      // them before deciding.
      add_file(out, *file, "project", trusted);
    }
    if (const auto state = plugins::project_plugins_state(*working_dir)) {
      out["project_plugins"] = plugins_view(*state);
    }
  }
  // Asked for without a folder too, so the plugins' hooks do not depend on a project being open.
  // They come last in the list.
  add_hooks(out["hooks"], plugins::plugin_command_hooks(working_dir), "plugin", true);
  return out;
}

// None only when the argument is absent. An empty text still gives a path, an empty one.
std::optional<stdfs::path> working_dir_of(const Call& call) {
  const std::string* dir = call.args.find<std::string>("workingDir");
  if (dir == nullptr) return std::nullopt;
  return stdfs::path(*dir);
}

Outcome answer(vintrel::Result<Json, std::string> view) {
  if (!view) return vintrel::Err(std::move(view).error());
  return std::move(view).value();
}

Outcome hooks_overview(Call& call) {
  return answer(overview(working_dir_of(call)));
}

// Nothing is recorded until the file has been found, read and compared, so a refusal at any step
// leaves the trust as it was.
Outcome hooks_trust_project(Call& call) {
  const stdfs::path dir(call.args.get<std::string>("workingDir"));
  const std::string& shown = call.args.get<std::string>("content");
  const stdfs::path shown_file = dir / cc_hooks::kProjectHooksFileName;
  const std::optional<stdfs::path> file = cc_hooks::project_hooks_file(dir);
  // No file was found, so the message names the path where the project's file would be.
  if (!file) return vintrel::Err(t_format(TextKey::HooksFileMissing, {path_text(shown_file)}));
  auto bytes = vintrel::mcp::read_if_present(*file);
  if (!bytes) return vintrel::Err(std::move(bytes).error());
  // The read can still come back without a text, for instance when the file goes away after it was
  // found. The answer is then the same as for a missing file.
  if (!bytes->has_value())
    return vintrel::Err(t_format(TextKey::HooksFileMissing, {path_text(*file)}));
  // The comparison is exact: if the page showed {} and the file now has a line break after it, the
  // trust is refused.
  if (**bytes != shown)
    return vintrel::Err(t_format(TextKey::HooksFileChanged, {path_text(*file)}));
  const stdfs::path home = vintrel::capabilities::vintrel_home_dir();
  // The trust is given for `shown`, not for a second read, so an edit made after the comparison is
  // not covered by it.
  if (auto trusted = cc_hooks::trust_project_hooks_content(*file, shown, home); !trusted) {
    return vintrel::Err(std::move(trusted).error());
  }
  return answer(overview(dir));
}

// Trusts the project's plugin state as the page showed it; refused when it no longer reads so.
Outcome hooks_trust_project_plugins(Call& call) {
  const stdfs::path dir(call.args.get<std::string>("workingDir"));
  const std::string& shown = call.args.get<std::string>("content");
  const std::optional<plugins::ProjectPluginsState> state = plugins::project_plugins_state(dir);
  if (!state) {
    // With no state to name a file, the message uses the path of the project's installed plugins
    // file, or the folder itself when there is no such path.
    const auto file = vintrel::plugins::scope_installed_plugins_file_path(
        dir, vintrel::plugins::InstallScope::Project);
    return vintrel::Err(t_format(TextKey::HooksFileMissing, {path_text(file.value_or(dir))}));
  }
  // Compares with the state's own content and not with the bytes of `state->file`, since that
  // content is what `plugins_view` gave the page.
  if (state->content != shown) {
    return vintrel::Err(t_format(TextKey::HooksFileChanged, {path_text(state->file)}));
  }
  const stdfs::path home = vintrel::capabilities::vintrel_home_dir();
  if (auto trusted = cc_hooks::trust_project_hooks_content(state->file, shown, home); !trusted) {
    return vintrel::Err(std::move(trusted).error());
  }
  return answer(overview(dir));
}

}  // namespace

// The handlers are plain functions without captures, so the registry has no shared object to keep
// alive for them.
void register_hooks_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("hooks_overview", hooks_overview);
  (void)handlers.add("hooks_trust_project", hooks_trust_project);
  (void)handlers.add("hooks_trust_project_plugins", hooks_trust_project_plugins);
}

}  // namespace kelvane::hooks_commands
