// The front-end arguments of one call, read in the order its catalogue row declares.
//
// `Arguments::read` takes each declared argument from the payload by its exact key and converts it
// to its declared type; the first that is missing or does not fit refuses the whole call with the
// shell's text, and later arguments are not looked at:
//
//   invalid args `limit` for command `session_search`: invalid type at limit: expected a 64-bit
//   integer, found string
//
// Members that no argument asks for are ignored. A handler then takes its values by key:
//
//   const std::string& dir = args.get<std::string>("workingDir");
//   const std::int64_t* limit = args.find<std::int64_t>("limit");   // null: not given
//   auto scope = args.decode<DiffScope>("scope");                   // a record of the handler's
//
// Types: text std::string, bool bool, u16/u32/u64 std::uint16_t/std::uint32_t/std::uint64_t, i64
// std::int64_t, number double, text list std::vector<std::string>, JSON value, records and lists
// of records vintrel::json::Json (checked as a whole by the dispatcher only as far as their form is
// known: a list must be an array; the record's own shape is the handler's `decode`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/lib/ipc/catalogue.h"
#include "app/lib/ipc/invocation.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::ipc {

// One read value; std::monostate is an optional argument that was absent or null.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t,
                 std::int64_t, double, std::vector<std::string>, vintrel::json::Json>;

// "invalid args `KEY` for command `COMMAND`: " followed by the reader's text.
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view reader_text);

// Reads one argument of `command` from `payload`, moving the member's value out on success. The
// error is the reader's text alone, without the "invalid args" frame.
[[nodiscard]] vintrel::Result<ArgValue, std::string>
read_argument(std::string_view command, const ArgSpec& arg, Payload& payload);

class Arguments {
 public:
  // Reads every declared argument of `spec` in order; the error is the complete text the call is
  // refused with.
  [[nodiscard]] static vintrel::Result<Arguments, std::string> read(const CommandSpec& spec,
                                                                    Payload& payload);

  // True when the argument `key` has a value (always, for a required one).
  [[nodiscard]] bool has(std::string_view key) const {
    return !std::holds_alternative<std::monostate>(slot(key));
  }

  // The value of a required argument. Asking for an undeclared key, or for the wrong type, is a
  // fault of the handler and ends the process with a line on standard error.
  template <class T>
  [[nodiscard]] const T& get(std::string_view key) const {
    const T* value = find<T>(key);
    if (value == nullptr) misuse(key, "has no value of the asked type");
    return *value;
  }

  // The value of an optional argument, or null when it was absent or null.
  template <class T>
  [[nodiscard]] const T* find(std::string_view key) const {
    const ArgValue& value = slot(key);
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    const T* typed = std::get_if<T>(&value);
    if (typed == nullptr) misuse(key, "is read as the wrong type");
    return typed;
  }

  // A record argument decoded with its `vintrel::json::Decoder<T>`; a value that does not fit is
  // refused with the same "invalid args" text as the dispatcher's own checks.
  template <class T>
  [[nodiscard]] vintrel::Result<T, std::string> decode(std::string_view key) const {
    const vintrel::json::Json& value = get<vintrel::json::Json>(key);
    auto decoded = vintrel::json::decode<T>(value, key);
    if (!decoded) {
      return vintrel::Err(invalid_args_text(spec_->name, key, std::move(decoded).error().message));
    }
    return std::move(decoded).value();
  }

 private:
  Arguments(const CommandSpec& spec, std::vector<ArgValue> values)
      : spec_(&spec), values_(std::move(values)) {}

  [[nodiscard]] const ArgValue& slot(std::string_view key) const;
  [[noreturn]] void misuse(std::string_view key, std::string_view what) const;

  const CommandSpec* spec_;
  std::vector<ArgValue> values_;  // one per declared argument, in declared order
};

}  // namespace kelvane::ipc
