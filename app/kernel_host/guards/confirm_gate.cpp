/*
 * Decides whether a tool call must wait for the user's consent while the confirm mode is on.
 * ConfirmEditsGate::before runs through the cheap reasons to pass first (mode off, harmless
 * category, plainly reading command, deletion handled elsewhere) and sends an approval request
 * only when none holds. The two free functions judge the command text alone, and a command they
 * cannot read earns no exemption, so doubt leads to a question.
 */
#include "app/kernel_host/guards/confirm_gate.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/deletion_checks.h"
#include "app/kernel_host/guards/shell_words.h"
#include "app/kernel_host/guards/tool_descriptor.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::confirm_gate {
namespace {

using tool_descriptor::ToolCategory;
using vintrel::kernel::BeforeOutcome;

// A category belongs here only if none of its tools needs a question, since the gate looks no
// further at their arguments.
constexpr ToolCategory kNeverConfirmed[] = {ToolCategory::FileRead,  ToolCategory::Search,
                                            ToolCategory::CodeIntel, ToolCategory::Skill,
                                            ToolCategory::Todo,      ToolCategory::UserInput};

// The shell tools by their normalised name: the background shell is not in the descriptor table,
// but its command is as plainly read-only, or not, as the same command in `bash`.
bool is_shell_call(std::string_view tool) {
  return vintrel::tools::is_command_shell_tool(
      vintrel::text::ascii_lower(vintrel::utf8::trim(tool)));
}

}  // namespace

bool is_plainly_read_only_command(std::string_view command) {
  // Operators are searched in the raw text, quotes or not: grep "a|b" notes.txt is not plainly
  // read-only and gets a question. That errs towards asking.
  if (std::any_of(
          std::begin(kShellOperators), std::end(kShellOperators),
          [command](std::string_view op) { return command.find(op) != std::string_view::npos; })) {
    return false;
  }
  const std::vector<std::string> words = shell_words::split_words(command);
  const auto rest = shell_words::strip_command_wrappers(words);
  // A blank command, or one made of wrappers alone, names no program to vouch for it.
  if (rest.empty()) return false;
  const std::string program =
      vintrel::text::ascii_lower(shell_words::command_program_name(rest.front()));
  // Only the program name decides here; its operands are not looked at.
  return std::find(std::begin(kReadOnlyPrograms), std::end(kReadOnlyPrograms), program) !=
         std::end(kReadOnlyPrograms);
}

// Arguments without a readable command give false, so in the gate such a call goes on to the
// approval request.
bool is_catastrophic_bash_call(std::string_view tool, std::string_view arguments) {
  if (!is_shell_call(tool)) return false;
  const auto command = shell_words::parse_bash_command(arguments);
  return command && approval_risk::command_is_catastrophic(*command);
}

BeforeOutcome ConfirmEditsGate::before(vintrel::kernel::ToolCall& call,
                                       const vintrel::kernel::Tool& tool,
                                       const vintrel::kernel::RequestCtx& requests) {
  // Read once per call, so a switch of the mode while a question is open does not withdraw that
  // question.
  if (!confirm_.get()) return BeforeOutcome::Continue{};
  const ToolCategory category = tool_descriptor::describe_tool(call.name).category;
  if (std::find(std::begin(kNeverConfirmed), std::end(kNeverConfirmed), category) !=
      std::end(kNeverConfirmed)) {
    return BeforeOutcome::Continue{};
  }
  // Either test is enough: the category covers shell tools the descriptor table knows, the name
  // check covers the background shell.
  if (category == ToolCategory::Shell || is_shell_call(call.name)) {
    const auto command = shell_words::parse_bash_command(call.arguments);
    if (command && is_plainly_read_only_command(*command)) return BeforeOutcome::Continue{};
  }
  // The delete guard asks about this one with the wording of a deletion; one card is enough.
  if (is_catastrophic_bash_call(call.name, call.arguments)) return BeforeOutcome::Continue{};

  const vintrel::json::Json answer = vintrel::tools::request_approval(requests, call, tool);
  // Null must be told apart before the decision is read, because it means that no answer came, and
  // the denial text differs from that of a refusal.
  if (answer.is_null()) return BeforeOutcome::deny(std::string(kConfirmNotDelivered));
  if (!vintrel::tools::PermissionDecision::from_value(answer).allows()) {
    return BeforeOutcome::deny(std::string(kConfirmRefusedByUser));
  }
  vintrel::log::line("kernel_host", std::string(kConfirmApprovedNote) + ": call " + call.id);
  return BeforeOutcome::Allow{};
}

}  // namespace kelvane::confirm_gate
