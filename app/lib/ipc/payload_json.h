// Reading a call's JSON body into the payload that the dispatcher reads its arguments from.
//
// Every transport parses the body of a call with `parse_payload`, so that the argument reader sees
// the numbers as they were written: the JSON library reads the text "-0" as the integer zero, which
// would let a negative zero pass as the unsigned integer 0. Here "-0" stays what it is, the number
// -0.0: a `number` argument gets it with its sign, and an unsigned or signed integer argument
// refuses it like any other number that is not written as an integer.
//
//   auto payload = parse_payload(R"({"requestId": -0})");   // requestId: -0.0, not 0
//   if (!payload) return reply_error(payload.error());
#pragma once

#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::ipc {

// Parses with the strict JSON reader (a key repeated in one object is refused); the error is the
// reader's text.
[[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
parse_payload(std::string_view text);

}  // namespace kelvane::ipc
