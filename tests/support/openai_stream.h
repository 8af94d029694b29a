// The streamed answer of an OpenAI-compatible model service, as a loopback server plays it.
//
//   LoopbackHttpServer model;
//   model.push(says("你好"));  // one chat answer saying "你好", then its stop and [DONE]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace kelvane::testing {

// One server-sent event of an OpenAI-compatible stream carrying `text`, and the one that ends
// the answer.
inline std::string sse_text(std::string_view text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(text) +
         "\"}}]}\n\n";
}
inline const std::vector<std::string> kSseStop = {
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
    "data: [DONE]\n\n"};

// One streamed answer of an OpenAI-compatible service saying `text`.
inline ConnectionScript says(std::string_view text) {
  std::vector<std::string> chunks{sse_text(text)};
  chunks.insert(chunks.end(), kSseStop.begin(), kSseStop.end());
  return ConnectionScript::stream(200, chunks, {{"content-type", "text/event-stream"}});
}

}  // namespace kelvane::testing
