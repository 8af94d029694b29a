// UserInputAnswer: the front end's answer to one question of a request_user_input prompt, as the
// IPC command `agent_respond_user_input` hands it over, and its conversion into the engine's
// `UserInputResponse`.
//
// It reads from an object {"declined", "images", "selected", "text"} (each optional; unknown keys
// ignored; null text is no text; images in the engine's stored image form) or from an array of up
// to three values in that order. A key given twice is refused where the text is parsed
// (`json::parse_strict`).
//
//   auto answers = json::decode<std::vector<UserInputAnswer>>(args["answers"], "$.answers");
//   for (const auto& answer : *answers) responses.push_back(to_response(answer));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/tools/request_user_input.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"

namespace kelvane::event_map {

struct UserInputAnswer {
  bool declined = false;
  std::vector<std::string> selected{};
  std::optional<std::string> text{};
  // Pictures the user attached to the answer; they go to the engine with it.
  std::vector<vintrel::kernel::ImageContent> images{};

  friend bool operator==(const UserInputAnswer&, const UserInputAnswer&) = default;
};

// The same selection, text, decline and images.
[[nodiscard]] vintrel::tools::UserInputResponse to_response(const UserInputAnswer& answer);

}  // namespace kelvane::event_map

namespace vintrel::json {

template <>
struct Decoder<kelvane::event_map::UserInputAnswer> {
  static Result<kelvane::event_map::UserInputAnswer, JsonError> decode(const Json& value,
                                                                       std::string_view path);
};

}  // namespace vintrel::json
