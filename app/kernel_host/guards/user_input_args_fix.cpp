/*
 * Repairs two argument shapes of one tool before the call goes on, by parsing the JSON, changing
 * the "questions" member and writing the object back as text. An empty result from the rewriting
 * function means the middleware leaves the call's arguments exactly as they were.
 */
#include "app/kernel_host/guards/user_input_args_fix.h"

#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::user_input_args_fix {

using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;

std::optional<std::string> fixed_user_input_arguments(std::string_view arguments) {
  auto parsed = vintrel::json::parse_strict(arguments);
  if (!parsed) return std::nullopt;
  Json args = std::move(parsed).value();
  if (!args.is_object()) return std::nullopt;
  const auto questions = args.find("questions");
  if (questions == args.end()) return std::nullopt;
  if (questions->is_object()) {
    // The object is moved out first, since its slot is then overwritten with the one-element list
    // that holds it.
    Json single = std::move(*questions);
    *questions = Json::array({std::move(single)});
    return vintrel::json::dump(args);
  }
  if (questions->is_null() || (questions->is_array() && questions->empty())) {
    const auto question = args.find("question");
    if (question == args.end() || !question->is_string() ||
        vintrel::utf8::trim(question->get_ref<const std::string&>()).empty()) {
      return std::nullopt;
    }
    // Dropped only once "question" is known to hold non-blank text:
    // {"questions":[],"question":"Which port?"} becomes {"question":"Which port?"}.
    args.erase("questions");
    return vintrel::json::dump(args);
  }
  return std::nullopt;
}

BeforeOutcome RequestUserInputArgsFix::before(vintrel::kernel::ToolCall& call,
                                              const vintrel::kernel::Tool& tool,
                                              const vintrel::kernel::RequestCtx& /*requests*/) {
  if (tool.name() != "request_user_input") return BeforeOutcome::Continue{};
  if (auto fixed = fixed_user_input_arguments(call.arguments)) call.arguments = std::move(*fixed);
  return BeforeOutcome::Continue{};
}

}  // namespace kelvane::user_input_args_fix
