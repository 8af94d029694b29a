// JSON reading and writing shared by every stored form and wire format.
//
// `Json` keeps object keys in insertion order, so a value built key by key is written in that order:
// stored forms whose key order is fixed are written byte for byte the same on every run.
//
// Reading is strict: `parse_strict` refuses a key that occurs twice in one object, and typed
// decoding (`decode<T>`, `ObjectReader`) refuses missing required keys and wrong value types.
// Every error names the field (as a path such as `$[2].meta.round`) or the position in the text.
//
//   VINTREL_TRY(Json doc, json::parse_strict(text));
//   json::ObjectReader object(doc, "$");
//   auto name = object.required<std::string>("name");
//   auto size = object.value_or<std::uint32_t>("size", 0);
//   auto note = object.optional<std::string>("note");
//   VINTREL_TRY_VOID(object.status());
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::json {

// The deepest nesting of arrays and objects that is read. The JSON library copies, compares,
// writes and frees values recursively, so a document nested tens of thousands of levels deep (a
// broken or hostile reply, say) would overflow the stack of whoever touched it.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON document. Fails on a syntax error, a key repeated within one object or nesting
// deeper than `kMaxDepth`, with the line and column where the fault was found.
[[nodiscard]] Result<Json, JsonError> parse_strict(std::string_view text);

// Parses one JSON document, keeping the last of repeated keys. Text that is not JSON, or nests
// deeper than `kMaxDepth`, gives a value whose `is_discarded()` is true. Never throws.
[[nodiscard]] Json parse_or_discarded(std::string_view text);

// Writes a value compactly (no spaces), keys in their stored order, text as UTF-8 (invalid bytes in
// strings become U+FFFD instead of failing).
[[nodiscard]] std::string dump(const Json& value);

// The same, pretty-printed: two-space indentation, each member and element on its own line, ": "
// between key and value, empty arrays and objects as "[]" and "{}", no line feed at the end.
[[nodiscard]] std::string dump_pretty(const Json& value);

// `value` with the keys of every object in it, at any depth, in ascending byte order: for peers
// and stored forms that write objects as sorted maps.
[[nodiscard]] Json with_sorted_keys(Json value);

// Path of a member or element, for error texts: `$`, `$.meta`, `$[3].tool_calls[0].id`.
[[nodiscard]] std::string member_path(std::string_view parent, std::string_view key);
[[nodiscard]] std::string element_path(std::string_view parent, std::size_t index);

// A number written as the shortest decimal that reads back as the same f32 (0.1f is written 0.1,
// not 0.10000000149011612): the stored form of single-precision fields.
[[nodiscard]] Json from_f32(float value);

// The value, or null when there is none: how stored forms write an optional field.
template <class T>
[[nodiscard]] Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The member `key` of `object`, or null when `object` is no object or has no such member.
[[nodiscard]] inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The member `key` of `object` when it is a string, or null.
[[nodiscard]] inline const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Names the JSON type of a value in error texts ("string", "null", "object", ...).
[[nodiscard]] std::string_view type_name(const Json& value);

[[nodiscard]] JsonError invalid_type(std::string_view path, std::string_view expected,
                                     const Json& found);

// Typed decoding (`Decoder<T>`, declared in json_fwd.h): strings, booleans, integers, floats,
// vectors, optionals and Json itself are provided here.
template <class T>
[[nodiscard]] Result<T, JsonError> decode(const Json& value, std::string_view path) {
  return Decoder<T>::decode(value, path);
}

template <>
struct Decoder<Json> {
  static Result<Json, JsonError> decode(const Json& value, std::string_view) { return value; }
};

template <>
struct Decoder<std::string> {
  static Result<std::string, JsonError> decode(const Json& value, std::string_view path) {
    if (!value.is_string()) return Err(invalid_type(path, "a string", value));
    return value.get_ref<const std::string&>();
  }
};

template <>
struct Decoder<bool> {
  static Result<bool, JsonError> decode(const Json& value, std::string_view path) {
    if (!value.is_boolean()) return Err(invalid_type(path, "a boolean", value));
    return value.get<bool>();
  }
};

// Integers must be JSON integers within the target's range; 1.0 is not an integer.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static Result<T, JsonError> decode(const Json& value, std::string_view path) {
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
    } else if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      if (std::in_range<T>(n)) return static_cast<T>(n);
    } else {
      return Err(invalid_type(path, expected(), value));
    }
    return Err(JsonError{"number out of range at " + std::string(path) + ": expected " +
                         std::string(expected())});
  }

  static std::string_view expected() {
    if constexpr (std::is_unsigned_v<T>) {
      if constexpr (sizeof(T) == 1) return "an unsigned 8-bit integer";
      if constexpr (sizeof(T) == 2) return "an unsigned 16-bit integer";
      if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
      return "an unsigned 64-bit integer";
    } else {
      if constexpr (sizeof(T) == 1) return "an 8-bit integer";
      if constexpr (sizeof(T) == 2) return "a 16-bit integer";
      if constexpr (sizeof(T) == 4) return "a 32-bit integer";
      return "a 64-bit integer";
    }
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Decoder<T> {
  static Result<T, JsonError> decode(const Json& value, std::string_view path) {
    if (!value.is_number()) return Err(invalid_type(path, "a number", value));
    return static_cast<T>(value.get<double>());
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>, JsonError> decode(const Json& value, std::string_view path) {
    if (!value.is_array()) return Err(invalid_type(path, "an array", value));
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      VINTREL_TRY(T item, Decoder<T>::decode(value[i], element_path(path, i)));
      items.push_back(std::move(item));
    }
    return items;
  }
};

// Reads the members of one object, keeping the first error it meets. After an error every further
// read returns a default value, so a decoder reads all its fields and checks `status()` once.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string path);

  // A member that must be present (null is a value like any other and must fit T).
  template <class T>
  T required(std::string_view key) {
    const Json* member = find(key);
    if (member == nullptr) {
      fail(JsonError{"missing field `" + std::string(key) + "` at " + path_});
      return T{};
    }
    return take<T>(*member, key);
  }

  // A member that may be absent or null; both read as std::nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return take<T>(*member, key);
  }

  // A member that may be absent (then `fallback`); when present it must fit T.
  template <class T>
  T value_or(std::string_view key, T fallback) {
    const Json* member = find(key);
    if (member == nullptr) return fallback;
    return take<T>(*member, key);
  }

  bool ok() const { return !error_.has_value(); }
  [[nodiscard]] Result<void, JsonError> status() const;

  // Returns `value` when every read succeeded, else the first error.
  template <class T>
  [[nodiscard]] Result<T, JsonError> finish(T value) const {
    if (error_) return Err(*error_);
    return value;
  }

  const std::string& path() const { return path_; }

 private:
  const Json* find(std::string_view key) const;
  void fail(JsonError error);

  template <class T>
  T take(const Json& member, std::string_view key) {
    if (error_) return T{};
    auto decoded = Decoder<T>::decode(member, member_path(path_, key));
    if (!decoded) {
      fail(std::move(decoded).error());
      return T{};
    }
    return std::move(decoded).value();
  }

  const Json* object_ = nullptr;
  std::string path_;
  std::optional<JsonError> error_;
};

}  // namespace vintrel::json
