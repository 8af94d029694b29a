// The reader of optional count arguments of the tools (line offsets and limits, result caps).
//
// Models write counts in many shapes: 12, 12.0, "12", "+12", " 1e3 ". All of these are accepted
// when they name a whole non-negative number; null, a missing key and a blank string mean the
// argument was not given.
//
//   auto offset = lenient_usize(args.contains("offset") ? args["offset"] : json::Json());
//   if (!offset) return invalid_arguments(offset.error());
//   const std::uint64_t first = offset->value_or(1);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::tools {

// A count, nothing for null (and, by the caller, for a missing key), or the reason the value is
// not a count: "negative or non-finite value not allowed", "fractional value not allowed",
// "floating-point integer exceeds exact range", "invalid float literal" (a string that is no
// number) or "data did not match any variant of untagged enum Num" (a boolean, array or object).
[[nodiscard]] Result<std::optional<std::uint64_t>, std::string>
lenient_usize(const json::Json& value);

}  // namespace vintrel::tools
