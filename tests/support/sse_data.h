// One server-sent event as a loopback peer streams it: a data line and the blank line after it.
//
//   server.push(ConnectionScript::stream(200, {sse_data(R"({"type":"message_stop"})")}));
#pragma once

#include <string>
#include <string_view>

namespace kelvane::testing {

inline std::string sse_data(std::string_view payload) {
  return "data: " + std::string(payload) + "\n\n";
}

}  // namespace kelvane::testing
