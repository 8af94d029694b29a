#include "app/lib/commands/mcp/mcp_config_commands.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/commands/agent_runtime/agent_commands.h"
#include "app/lib/commands/telemetry/telemetry_commands.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/mcp_config/mcp_config.h"
#include "engine/capabilities/digest.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/mcp/config.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/capabilities/mcp/trust.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::mcp_config_commands {
namespace {

namespace stdfs = std::filesystem;
using agent_runtime::AgentRegistry;
using ipc::Call;
using ipc::Outcome;
using mcp_config::DesktopMcpConfig;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;

using Change = std::function<vintrel::Result<DesktopMcpConfig, std::string>(Call&)>;

AgentRegistry* registry_of(const Call& call) {
  auto* state = dynamic_cast<agent_commands::AgentRuntimeState*>(call.state);
  return state == nullptr ? nullptr : &state->agents();
}

// A command that changes the file, then applies the change to the running application. The view
// answered is the file right after the write.
ipc::Handler applying(Change change) {
  return [change = std::move(change)](Call& call) -> Outcome {
    AgentRegistry* agents = registry_of(call);
    if (agents == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
    auto changed = change(call);
    if (!changed) return vintrel::Err(std::move(changed).error());
    agents->reload_mcp_and_restart_sessions();
    return mcp_config::to_json(*changed);
  };
}

Outcome mcp_config_load(Call&) {
  auto config = mcp_config::load();
  if (!config) return vintrel::Err(std::move(config).error());
  return mcp_config::to_json(*config);
}

Outcome mcp_config_open_file(Call&) {
  if (auto opened = mcp_config::open_file(); !opened) return vintrel::Err(opened.error());
  return Json(nullptr);
}

vintrel::Result<DesktopMcpConfig, std::string> upsert(Call& call) {
  VINTREL_TRY(auto server, call.args.decode<mcp_config::DesktopMcpServer>("server"));
  return mcp_config::upsert(std::move(server));
}

vintrel::Result<DesktopMcpConfig, std::string> set_enabled(Call& call) {
  return mcp_config::set_enabled(call.args.get<std::string>("name"),
                                 call.args.get<bool>("enabled"));
}

vintrel::Result<DesktopMcpConfig, std::string> delete_server(Call& call) {
  return mcp_config::delete_server(call.args.get<std::string>("name"));
}

// Connects to one saved server on its own, switched off or not, and answers its tools' names; the
// running sessions are left alone. The connection runs on the blocking pool.
Outcome mcp_server_test(Call& call) {
  return commands::run_blocking_job(
      [name = call.args.get<std::string>("name")]() -> Outcome {
        auto tools = mcp_config::test_server(name, vintrel::Clock::real());
        if (!tools) return vintrel::Err(std::move(tools).error());
        Json names = Json::array();
        for (std::string& tool : *tools) names.push_back(std::move(tool));
        return names;
      },
      "");
}

Outcome mcp_reload(Call& call) {
  AgentRegistry* agents = registry_of(call);
  if (agents == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  agents->reload_mcp_and_restart_sessions();
  if (auto* events = dynamic_cast<telemetry_commands::UiEventState*>(call.state)) {
    if (auto recorder = events->ui_events()) {
      recorder->record_use_command(std::nullopt);
    }
  }
  return Json(nullptr);
}

std::string path_text(const stdfs::path& path) {
  return vintrel::utf8::decode_lossy(path.native());
}

// The project's `.mcp.json` as the registry reads it: none when absent or a link out of the
// project.
struct ProjectFile {
  stdfs::path file;
  std::optional<std::string> bytes;
};

vintrel::Result<ProjectFile, std::string> read_project_file(const stdfs::path& dir) {
  ProjectFile read{dir / vintrel::mcp::kProjectConfigFileName, std::nullopt};
  const std::optional<stdfs::path> file = vintrel::mcp::project_config_file(dir);
  if (!file) return read;
  auto bytes = vintrel::mcp::read_if_present(*file);
  if (!bytes) return vintrel::Err(std::move(bytes).error());
  read.bytes = std::move(*bytes);
  return read;
}

std::optional<std::string> hash_of(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return vintrel::capabilities::sha256_hex(*bytes);
}

// {"file", "exists", "trusted", "content"}: the project's `.mcp.json`, whether the user trusted
// it as it reads now, and its text (empty without a file).
Outcome project_view(const stdfs::path& dir) {
  auto read = read_project_file(dir);
  if (!read) return vintrel::Err(std::move(read).error());
  const bool trusted =
      read->bytes && vintrel::mcp::is_project_trusted(
                         dir, vintrel::capabilities::vintrel_home_dir(), hash_of(read->bytes));
  return Json{{"file", path_text(read->file)},
              {"exists", read->bytes.has_value()},
              {"trusted", trusted},
              {"content", vintrel::utf8::decode_lossy(read->bytes.value_or(""))}};
}

Outcome mcp_project_config(Call& call) {
  return project_view(stdfs::path(call.args.get<std::string>("workingDir")));
}

// Trusts the project's servers as the page showed its `.mcp.json`, refused when the file no
// longer reads so; then MCP starts again, the project's servers with it.
Outcome mcp_trust_project(Call& call) {
  AgentRegistry* agents = registry_of(call);
  if (agents == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  const stdfs::path dir(call.args.get<std::string>("workingDir"));
  const std::string& shown = call.args.get<std::string>("content");
  auto read = read_project_file(dir);
  if (!read) return vintrel::Err(std::move(read).error());
  if (!read->bytes)
    return vintrel::Err(t_format(TextKey::HooksFileMissing, {path_text(read->file)}));
  if (*read->bytes != shown) {
    return vintrel::Err(t_format(TextKey::HooksFileChanged, {path_text(read->file)}));
  }
  if (auto trusted = vintrel::mcp::trust_project(dir, vintrel::capabilities::vintrel_home_dir(),
                                                 hash_of(read->bytes));
      !trusted) {
    return vintrel::Err(std::move(trusted).error());
  }
  agents->reload_mcp_and_restart_sessions();
  return project_view(dir);
}

}  // namespace

void register_mcp_config_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("mcp_config_load", mcp_config_load);
  (void)handlers.add("mcp_config_open_file", mcp_config_open_file);
  (void)handlers.add("mcp_config_upsert", applying(upsert));
  (void)handlers.add("mcp_config_set_enabled", applying(set_enabled));
  (void)handlers.add("mcp_config_delete", applying(delete_server));
  (void)handlers.add("mcp_reload", mcp_reload);
  (void)handlers.add("mcp_server_test", mcp_server_test);
  (void)handlers.add("mcp_project_config", mcp_project_config);
  (void)handlers.add("mcp_trust_project", mcp_trust_project);
}

}  // namespace kelvane::mcp_config_commands
