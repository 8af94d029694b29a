#include "app/lib/ipc/payload_json.h"

#include <cstdint>
#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::ipc {
namespace {

using vintrel::json::Json;

// The reader hands a non-negative integer to its unsigned path and only a negative one to the
// signed path, so a parsed signed integer holding 0 can only have been written "-0".
void restore_negative_zero(Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) {
    value = Json(-0.0);
    return;
  }
  if (value.is_structured()) {
    for (Json& child : value) restore_negative_zero(child);
  }
}

}  // namespace

vintrel::Result<Json, std::string> parse_payload(std::string_view text) {
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed) return vintrel::Err(std::move(parsed).error().message);
  Json value = std::move(parsed).value();
  restore_negative_zero(value);
  return value;
}

}  // namespace kelvane::ipc
