// What reaches a running session's goal controller besides kernel events: a `GoalControlCommand`
// from the goal IPC commands, each carrying the one-shot slot its answer goes back on, and an
// `EvalMsg`, the result of one finished evaluation.
//
// A session driven without a goal controller still owes every command an answer:
// `reject_control` gives it, so an IPC call never waits on a slot nobody fills.
//
//   auto [reply, answer] = vintrel::OneShot<GoalReply>::open();
//   goal_commands.send(GoalControlCommand{GoalControlCommand::Pause{std::move(reply)}});
//   auto view = answer.receive();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/session_store/goal_view.h"
#include "app/session_store/stored_goal.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/oneshot.h"
#include "engine/toolkit/result.h"

namespace kelvane::goal {

inline constexpr vintrel::i18n::UiText kGoalModeDisabled{vintrel::i18n::TextKey::GoalModeDisabled};

// The answer to a command that shows the goal: its view, or the refusal's text.
using GoalReply = vintrel::Result<GoalView, std::string>;
// The answer to Clear: nothing, or the refusal's text.
using GoalClearReply = vintrel::Result<void, std::string>;

struct GoalControlCommand {
  struct Set {
    std::string objective;
    vintrel::OneShotSender<GoalReply> reply;
  };
  struct Replace {
    std::string objective;
    vintrel::OneShotSender<GoalReply> reply;
  };
  struct Pause {
    vintrel::OneShotSender<GoalReply> reply;
  };
  struct Resume {
    vintrel::OneShotSender<GoalReply> reply;
  };
  struct SetAutoApprove {
    bool enabled = false;
    vintrel::OneShotSender<GoalReply> reply;
  };
  struct Clear {
    vintrel::OneShotSender<GoalClearReply> reply;
  };

  std::variant<Set, Replace, Pause, Resume, SetAutoApprove, Clear> form;
};

// One verdict of the evaluator.
struct EvaluatorVerdict {
  std::string raw_reason;
  bool met = false;
  session_store::GoalReasonCode reason_code = session_store::GoalReasonCode::Other;

  friend bool operator==(const EvaluatorVerdict&, const EvaluatorVerdict&) = default;
};

// Why an evaluation gave no verdict.
struct EvaluatorFailure {
  std::string message;

  friend bool operator==(const EvaluatorFailure&, const EvaluatorFailure&) = default;
};

// The result of one evaluation, with the controller generation and evaluation id it was started
// under: a result of an older goal is recognised and discarded.
struct EvalMsg {
  std::variant<EvaluatorVerdict, EvaluatorFailure> verdict;
  std::uint64_t tokens = 0;
  bool tokens_estimated = false;
  std::uint64_t generation = 0;
  std::uint64_t evaluation_id = 0;
};

// Answers the command with kGoalModeDisabled on its own reply slot; a closed slot is ignored.
void reject_control(GoalControlCommand command);

}  // namespace kelvane::goal
