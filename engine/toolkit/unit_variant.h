// Reading of enumerations without data ("unit variants") from their stored JSON forms: the
// variant's text as a JSON string, or the tagged form with one key whose value is null ({"plan":
// null}), which writers of some stored records produced. Any other text is an unknown-variant error
// that lists the accepted texts; any other JSON type a type error.
//
//   constexpr std::array<json::UnitVariantText<Purpose>, 2> kPurposes{{
//       {"progress", Purpose::Progress}, {"final_candidate", Purpose::FinalCandidate}}};
//   VINTREL_TRY(Purpose purpose, json::decode_unit_variant<Purpose>(kPurposes, value, path));
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace vintrel::json {

template <class T>
struct UnitVariantText {
  std::string_view text;
  T value;
};

// The value of `text`, matched exactly (no trimming, letter case counts).
template <class T>
[[nodiscard]] std::optional<T> match_unit_variant(std::span<const UnitVariantText<T>> accepted,
                                                  std::string_view text) {
  for (const auto& entry : accepted) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
template <class T>
[[nodiscard]] std::string expected_unit_variants(std::span<const UnitVariantText<T>> accepted) {
  auto quoted = [](std::string_view text) {
    return "`" + std::string(text) + "`";
  };
  if (accepted.size() == 1) return "expected " + quoted(accepted[0].text);
  if (accepted.size() == 2) {
    return "expected " + quoted(accepted[0].text) + " or " + quoted(accepted[1].text);
  }
  std::string list = "expected one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted(accepted[i].text);
  }
  return list;
}

template <class T>
[[nodiscard]] Result<T, JsonError> decode_unit_variant(std::span<const UnitVariantText<T>> accepted,
                                                       const Json& value, std::string_view path) {
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return Err(JsonError{"invalid value at " + std::string(path) +
                           ": expected a map with a single key"});
    }
    const auto only = value.begin();
    if (!only.value().is_null()) {
      return Err(invalid_type(member_path(path, only.key()), "unit variant (null)", only.value()));
    }
    text = &only.key();
  } else {
    return Err(invalid_type(path, "a string or a single-key map", value));
  }
  if (auto found = match_unit_variant(accepted, *text)) return *found;
  return Err(JsonError{"unknown variant `" + *text + "` at " + std::string(path) + ", " +
                       expected_unit_variants(accepted)});
}

}  // namespace vintrel::json
