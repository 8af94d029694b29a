// The names of the JSON layer without the JSON library itself, for headers that only declare
// functions taking or returning JSON values: including the whole library costs every translation
// unit that includes such a header seconds of compile time.
//
// A header that declares `json::Json to_json(const Thing&)` includes this one; the .cpp that
// defines it, and every caller that touches the value, includes engine/toolkit/json.h.
// A struct that holds a JSON value as a member holds a `json::Box` (json_box.h) instead.
//
//   #include "engine/toolkit/json_fwd.h"
//   [[nodiscard]] json::Json to_json(const Thing& thing);
//
//   template <>
//   struct json::Decoder<Thing> {
//     static Result<Thing, json::JsonError> decode(const json::Json& value, std::string_view path);
//   };
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vintrel::json {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Typed decoding. Specialise `Decoder<T>` with
//   static Result<T, JsonError> decode(const Json& value, std::string_view path);
// for a type of your own; json.h provides it for strings, booleans, integers, floats, vectors,
// optionals and Json itself.
template <class T>
struct Decoder;

}  // namespace vintrel::json
