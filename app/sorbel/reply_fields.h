// Reading the members of a JSON object in the hosted service's and the account service's replies,
// as their readers share it: a member of the wrong type counts as absent, never as a failure.
//
//   const std::string tier = sorbel::reply::text(data, "planTier").value_or("");
//   const auto limit = sorbel::reply::count(data, "pageCount");   // none for -1, 1.5 or "3"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::sorbel::reply {

// The member; null when `object` is not an object or lacks it.
[[nodiscard]] const vintrel::json::Json& member(const vintrel::json::Json& object,
                                                std::string_view key);
// A JSON number of any kind as a double.
[[nodiscard]] std::optional<double> number(const vintrel::json::Json& object, std::string_view key);
// A JSON integer that is not negative.
[[nodiscard]] std::optional<std::uint64_t> count(const vintrel::json::Json& object,
                                                 std::string_view key);
// A string, as it is.
[[nodiscard]] std::optional<std::string> text(const vintrel::json::Json& object,
                                              std::string_view key);
// A string that is not empty, as it is.
[[nodiscard]] std::optional<std::string> non_empty_text(const vintrel::json::Json& object,
                                                        std::string_view key);
// The non-empty string elements of an array, in order; empty for anything else.
[[nodiscard]] std::vector<std::string> text_list(const vintrel::json::Json& object,
                                                 std::string_view key);

}  // namespace kelvane::sorbel::reply
