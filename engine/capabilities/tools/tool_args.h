// The reader of tool-call arguments that every tool uses.
//
// The model sends a call's arguments as JSON text. `ToolArgs::parse` reads it strictly (a key
// given twice in one object is an error) and takes an object or, for the tools whose arguments
// may also be written as a list, an array giving the fields in their declared order (missing
// trailing fields count as absent). Fields are then read by name; keys the tool does not know are
// ignored. The reader keeps the first failure and reports it once, as a text that names the field
// (`$.limit`) or the position in the JSON text; the tool wraps it with `invalid_arguments`
// (tool_errors.h).
//
//   auto args = ToolArgs::parse(arguments, {"file_path", "offset", "limit", "ranges"});
//   if (!args) return invalid_arguments("read_file", args.error(), kExpected);
//   const std::string path = args->required<std::string>("file_path");
//   const std::optional<std::uint64_t> offset = args->count("offset");  // lenient_usize
//   const std::optional<json::Json> ranges = args->optional<json::Json>("ranges");
//   if (auto status = args->status(); !status) return invalid_arguments(..., status.error(), ...);
//
// A list of objects inside the arguments is read the same way, one `ToolArgs::nested` per element.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace vintrel::tools {

class ToolArgs {
 public:
  // Reads `arguments` as an object, or as an array holding the fields named in `positional` in
  // that order (an array is refused when `positional` is empty, or when it is longer).
  [[nodiscard]] static Result<ToolArgs, std::string>
  parse(std::string_view arguments, std::initializer_list<std::string_view> positional = {});

  // Reads `value`, found at `path` (such as "$.ranges[2]"), which must be an object.
  [[nodiscard]] static Result<ToolArgs, std::string> nested(const json::Json& value,
                                                            std::string path);

  // A field that must be present and fit T (null fits only T = json::Json).
  template <class T>
  T required(std::string_view key) {
    const json::Json* member = find(key);
    if (member == nullptr) {
      fail("missing field `" + std::string(key) + "` at " + path_);
      return T{};
    }
    return take<T>(*member, key).value_or(T{});
  }

  // A field that may be absent or null (both give std::nullopt); otherwise it must fit T.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const json::Json* member = find(key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return take<T>(*member, key);
  }

  // A count read leniently (`lenient_usize`): a non-negative integer, an integral float or a
  // numeric string; absent, null or a blank string give std::nullopt.
  std::optional<std::uint64_t> count(std::string_view key);

  // The raw value of a field, or null when it is absent.
  const json::Json* find(std::string_view key) const;

  // Where these arguments sit, for error texts: "$" for a call's arguments.
  const std::string& path() const { return path_; }

  bool ok() const { return !error_.has_value(); }
  // Success when every read so far succeeded, else the first failure.
  [[nodiscard]] Result<void, std::string> status() const;

 private:
  ToolArgs(json::Json object, std::string path)
      : object_(std::move(object)), path_(std::move(path)) {}

  void fail(std::string message);

  template <class T>
  std::optional<T> take(const json::Json& member, std::string_view key) {
    if (error_) return std::nullopt;
    auto decoded = json::decode<T>(member, json::member_path(path_, key));
    if (!decoded) {
      fail(std::move(decoded).error().message);
      return std::nullopt;
    }
    return std::move(decoded).value();
  }

  json::Json object_;  // always an object: an array is turned into one at parse time
  std::string path_;
  std::optional<std::string> error_;
};

// One property of a tool's parameters schema: {"type": type, "description": description}.
[[nodiscard]] json::Json schema_property(std::string_view type, std::string_view description);

}  // namespace vintrel::tools
