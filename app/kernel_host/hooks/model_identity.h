// ModelIdentityHook: tells the model which model it is and which product it speaks for, so that
// after a model switch it does not repeat the name an earlier assistant message gave.
//
// At every turn start the identity message of the leading block is rebuilt for the current model
// (older ones are removed); the first request of a turn also carries the identity as a reminder
// right after the user's prompt, where it weighs most.
//
//   agent = std::move(builder).hook(std::make_shared<ModelIdentityHook>(config.model_id)).build();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/message.h"

namespace kelvane::hooks {

// The opening text by which identity messages are recognised.
inline constexpr std::string_view kIdentityPrefix = "<system-reminder>Active model:";

// The identity text with `model` in every place.
[[nodiscard]] std::string identity_text(std::string_view model);

class ModelIdentityHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit ModelIdentityHook(std::string model) : model_(std::move(model)) {}

  const std::string& model() const { return model_; }

  void turn_start(vintrel::kernel::Conversation& conversation) override;
  void pre_request(std::vector<vintrel::kernel::Message>& outgoing,
                   const vintrel::kernel::RoundContext& round) override;

 private:
  std::string model_;
};

}  // namespace kelvane::hooks
