// The check of the front end's telemetry reports: which event names exist and what each event's
// payload may hold.
//
// `normalize_telemetry_payload` looks the name up in the fixed table of 81 events (exact bytes:
// no trimming, no case folding) and builds a new payload from the members its rule allows,
// checked, trimmed and renamed as the rule says; members the rule does not name are dropped.
// Whatever breaks the rule answers the rule's own message instead, and nothing is recorded. The
// members of every object built here stand in ascending byte order of their keys.
//
//   auto normalized = normalize_telemetry_payload("chat_add_attach", &payload, facts);
//   if (!normalized) return Err(normalized.error());  // "payload.kind 须为 image/doc"
//
// Numbers are judged by how the payload's text wrote them, as the JSON reader keeps it: an
// integer kind matches only a number written with digits alone (so 1.0, 1e3 and -0 do not).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::telemetry_commands {

// "未知遥测事件：" followed by the name.
inline constexpr std::string_view kUnknownEvent = "未知遥测事件：";
// After the event name: a payload where none is allowed, and a missing one.
inline constexpr std::string_view kPayloadMustBeEmpty = " payload 须为空";
inline constexpr std::string_view kPayloadMissing = " 缺少 payload";

// The runtime facts ("os_version", "os_build", "webview_engine", "webview_version") that the
// "webview_probe" event carries; asked for only by that event.
using RuntimeFacts = std::function<vintrel::json::Json()>;

// The normalised payload of `event_id` (always an object), or the rejection text. `payload` null
// and a JSON null payload are the same: absent.
[[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
normalize_telemetry_payload(std::string_view event_id, const vintrel::json::Json* payload,
                            const RuntimeFacts& runtime_facts);

// The 81 event names of the table, those without payload first, each group in table order.
[[nodiscard]] std::span<const std::string_view> telemetry_event_names();

}  // namespace kelvane::telemetry_commands
