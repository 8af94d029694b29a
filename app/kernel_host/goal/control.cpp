#include "app/kernel_host/goal/control.h"

#include <utility>

namespace kelvane::goal {
namespace {

template <class T>
void refuse(vintrel::OneShotSender<T>& reply) {
  // A caller that stopped waiting needs no answer.
  (void)std::move(reply).send(T(vintrel::Err(std::string(kGoalModeDisabled))));
}

}  // namespace

void reject_control(GoalControlCommand command) {
  std::visit([](auto& variant) { refuse(variant.reply); }, command.form);
}

}  // namespace kelvane::goal
