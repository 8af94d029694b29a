/*
 * Turns the front end's JSON into an answer, and that answer into the engine's response. Decoding
 * first brings both accepted shapes, array and object, to one object, so a single set of reads
 * applies the defaults to either.
 */
#include "app/kernel_host/events/user_input_answer.h"

#include <array>
#include <utility>

#include "engine/kernel/message_json.h"
#include "engine/toolkit/json.h"

namespace kelvane::event_map {

vintrel::tools::UserInputResponse to_response(const UserInputAnswer& answer) {
  vintrel::tools::UserInputResponse response;
  response.declined = answer.declined;
  response.selected = answer.selected;
  response.text = answer.text;
  response.images = answer.images;
  return response;
}

}  // namespace kelvane::event_map

namespace vintrel::json {

namespace {

// The order is the array form's format: reordering these names would change what each position of
// an incoming array means.
constexpr std::array<std::string_view, 3> kAnswerMembers = {"declined", "selected", "text"};

}  // namespace

Result<kelvane::event_map::UserInputAnswer, JsonError>
Decoder<kelvane::event_map::UserInputAnswer>::decode(const Json& value, std::string_view path) {
  Json object = Json::object();
  if (value.is_array()) {
    if (value.size() > kAnswerMembers.size()) {
      return Err(JsonError{"invalid length " + std::to_string(value.size()) +
                           ", expected an answer object at " + std::string(path)});
    }
    // Positions become keys: [false, ["A"]] is read as {"declined": false, "selected": ["A"]},
    // with no text. Images have no position, so the array form leaves them empty. An empty array
    // gives all the defaults.
    for (std::size_t i = 0; i < value.size(); ++i)
      object[std::string(kAnswerMembers[i])] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return Err(invalid_type(path, "an answer object", value));
  }
  ObjectReader reader(object, std::string(path));
  kelvane::event_map::UserInputAnswer answer;
  answer.declined = reader.value_or<bool>("declined", false);
  answer.selected = reader.value_or<std::vector<std::string>>("selected", {});
  answer.text = reader.optional<std::string>("text");
  answer.images = reader.value_or<std::vector<vintrel::kernel::ImageContent>>("images", {});
  return reader.finish(std::move(answer));
}

}  // namespace vintrel::json
