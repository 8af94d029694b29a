// A handoff package for another agent: the model and provider resolved, the source session read
// and digested, the semantic layer written by the model, and the package written into the
// export folder the user chose.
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

namespace kelvane::session_commands {
namespace {

namespace stdfs = std::filesystem;
namespace handoff = session_handoff;
using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

std::optional<std::string> optional_text(const Call& call, std::string_view key) {
  const std::string* value = call.args.find<std::string>(key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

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

}  // namespace

void register_handoff_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("session_handoff_generate", generate);
}

}  // namespace kelvane::session_commands
