/*
 * Turns the payload of a call into typed values, following the command's list of argument specs.
 * `Arguments::read` walks that list, `read_argument` finds one key and settles what absent and
 * null mean, and `convert` checks the value against its type. The first failure ends the reading
 * and comes back as one text. Later, `slot` finds a value by its key.
 */
#include "app/lib/ipc/arguments.h"

#include <cstdlib>
#include <iostream>
#include <utility>

namespace kelvane::ipc {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

template <class T>
Result<ArgValue, std::string> decoded(const Json& member, std::string_view key) {
  auto value = vintrel::json::decode<T>(member, key);
  if (!value) return Err(std::move(value).error().message);
  return ArgValue(std::move(value).value());
}

// Converts a present, non-null-for-optional member to the argument's type. Strings and JSON
// values are moved out of the payload: each key is read once, and a call's messages or images can
// be large.
Result<ArgValue, std::string> convert(const ArgSpec& arg, Json& member) {
  switch (arg.type) {
  case ArgType::Text:
    if (!member.is_string()) {
      return Err(vintrel::json::invalid_type(arg.key, "a string", member).message);
    }
    return ArgValue(std::move(member.get_ref<std::string&>()));
  case ArgType::Bool: return decoded<bool>(member, arg.key);
  case ArgType::U16: return decoded<std::uint16_t>(member, arg.key);
  case ArgType::U32: return decoded<std::uint32_t>(member, arg.key);
  case ArgType::U64: return decoded<std::uint64_t>(member, arg.key);
  case ArgType::I64: return decoded<std::int64_t>(member, arg.key);
  case ArgType::Number: return decoded<double>(member, arg.key);
  case ArgType::TextList: return decoded<std::vector<std::string>>(member, arg.key);
  case ArgType::RecordList:
    if (!member.is_array()) {
      return Err(vintrel::json::invalid_type(arg.key, "an array", member).message);
    }
    return ArgValue(std::move(member));
  case ArgType::Json:
  // Neither type is checked here: a Record that is not a JSON object passes, and so does null for
  // a required argument.
  case ArgType::Record: return ArgValue(std::move(member));
  }
  // A type value that matches no case ends here as an error text instead of running off the end of
  // the function.
  return Err(std::string("unknown argument type"));
}

}  // namespace

// A required key "id" missing from command "open" gives: invalid args `id` for command `open`:
// command open missing required key id.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reader_text) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reader_text;
  return text;
}

Result<ArgValue, std::string> read_argument(std::string_view command, const ArgSpec& arg,
                                            Payload& payload) {
  // A bytes payload is refused even for an optional argument. A command without arguments never
  // gets here, so it accepts one.
  if (std::holds_alternative<RawBody>(payload)) {
    std::string text = "command ";
    text += command;
    text += " expected a value for key ";
    text += arg.key;
    text += " but the IPC call used a bytes payload";
    return Err(std::move(text));
  }
  Json& object = std::get<Json>(payload);
  // A payload that is not an object has no members.
  Json* member = nullptr;
  if (object.is_object()) {
    if (const auto it = object.find(arg.key); it != object.end()) member = &*it;
  }
  if (member == nullptr) {
    if (arg.optional) return ArgValue();
    std::string text = "command ";
    text += command;
    text += " missing required key ";
    text += arg.key;
    return Err(std::move(text));
  }
  // Null means absent only for an optional argument; for a required one it goes on to `convert`,
  // where Text, for instance, rejects it.
  if (arg.optional && member->is_null()) return ArgValue();
  return convert(arg, *member);
}

// Pushes one value per spec, in spec order, also for absent optional arguments; `slot` relies on
// the equal indexes. Reading moves members out of the payload, so it cannot be read a second time,
// even after a failure.
Result<Arguments, std::string> Arguments::read(const CommandSpec& spec, Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    auto value = read_argument(spec.name, arg, payload);
    if (!value) return Err(invalid_args_text(spec.name, arg.key, value.error()));
    values.push_back(std::move(value).value());
  }
  return Arguments(spec, std::move(values));
}

const ArgValue& Arguments::slot(std::string_view key) const {
  for (std::size_t i = 0; i < spec_->args.size(); ++i) {
    if (spec_->args[i].key == key) return values_[i];
  }
  misuse(key, "is not an argument of the command");
}

// An unknown key is a mistake in the handler, not in the call, so no error is returned. It must
// not return, since `slot` has no value to give after calling it.
void Arguments::misuse(std::string_view key, std::string_view what) const {
  std::cerr << "[ipc] handler of " << spec_->name << ": argument " << key << " " << what << "\n";
  std::abort();
}

}  // namespace kelvane::ipc
