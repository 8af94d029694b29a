// Handoff packages for another agent. The generation: the model and provider resolved, the source
// session read and digested, the semantic layer written by the model, and the package written
// into the export folder the user chose. Beside it the fixed configuration (the source tools, the
// billing note) and the listing of one tool's sessions.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/command_helpers/continuity_provider.h"
#include "app/lib/commands/sessions/command_support.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/session_handoff/handoff_draft.h"
#include "app/session_handoff/handoff_inputs.h"
#include "app/session_handoff/handoff_result.h"
#include "app/session_handoff/package_writer.h"
#include "app/session_handoff/session_listing.h"
#include "app/session_handoff/sources.h"

namespace kelvane::session_commands {
namespace {

constexpr std::string_view kHandoffModelNote =
    "接手状态由所选模型整理，按该模型计费；未选择模型时不生成。";

namespace stdfs = std::filesystem;
namespace handoff = session_handoff;
using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

// File, database and account work runs on the blocking pool; only the model call is awaited on
// the command's own worker. The export folder is looked at only after the model has answered.
Outcome generate(Call& call) {
  auto ref = handoff::source_ref_from_json(call.args.get<Json>("sourceRef"));
  if (!ref) return Err(ipc::invalid_args_text(call.spec.name, "sourceRef", ref.error()));
  const stdfs::path out_dir = text_arg(call, "outDir");
  auto state = gui::shell_state_of(call);
  if (!state) return Err(std::move(state).error());

  auto chosen = run_blocking_job(
      [&shell = **state, model = optional_text(call, "model"),
       provider = optional_text(call, "provider")] {
        return gui::resolve_continuity_provider(shell.auth_service(), shell.sorbel_service(), model,
                                                provider);
      },
      "");
  if (!chosen) return Err(std::move(chosen).error());

  auto collected = run_blocking_job(
      [ref = *ref] { return handoff::collect_handoff_inputs_with(ref, false); }, "");
  if (!collected) return Err(std::move(collected).error());

  auto draft =
      handoff::generate_handoff_draft(chosen->provider, collected->inventory, collected->inputs);
  if (!draft) return Err(std::move(draft).error());

  const std::optional<stdfs::path> home = app_home::home_dir();
  if (!home) return Err(std::string(handoff::kNoHomeText));

  auto folder = run_blocking_job(
      [&] {
        return handoff::write_package_in(collected->inventory, *draft, chosen->model, out_dir,
                                         *home);
      },
      "");
  if (!folder) return Err(std::move(folder).error());
  return to_json(handoff::handoff_result_for(*folder, chosen->model));
}

// Which source tools a handoff reads, and how the state is billed; fixed.
Outcome config(Call&) {
  Json tools = Json::array();
  for (const std::string_view tool : handoff::SUPPORTED_TOOLS) tools.push_back(tool);
  Json out = Json::object();
  out["supported_tools"] = std::move(tools);
  out["model_note"] = kHandoffModelNote;
  return out;
}

// The sessions of one source tool, read on the caller's thread.
Outcome list(Call& call) {
  auto sessions = handoff::list_sessions(text_arg(call, "tool"));
  if (!sessions) return Err(std::move(sessions).error());
  Json out = Json::array();
  for (const handoff::SessionSummary& summary : *sessions) out.push_back(to_json(summary));
  return out;
}

}  // namespace

void register_handoff_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("session_handoff_generate", generate);
  (void)handlers.add("session_handoff_config", config);
  (void)handlers.add("session_handoff_list", list);
}

}  // namespace kelvane::session_commands
