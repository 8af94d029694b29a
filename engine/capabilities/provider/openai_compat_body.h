// The JSON body of one OpenAI chat-completions request: the conversation as chat messages, the
// tool definitions with schemas completed for strict services, the request options, and the
// earlier reasoning echoed back as the model's reasoning policy asks.
//
// Earlier tool calls always go back with valid JSON arguments: as the model wrote them when they
// parse, else repaired, else wrapped as {"input": "<the text as received>"}.
//
//   json::Json body = build_request_body(config.model, messages, tools, options, config,
//                                        ReasoningPolicy::EchoWhenPresent, heard->get());
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/openai_compat.h"
#include "engine/capabilities/provider/reasoning.h"
#include "engine/kernel/chat_options.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"
#include "engine/kernel/tool.h"

namespace vintrel::provider {

// The arguments text of an earlier call of `tool_name`, always valid JSON.
[[nodiscard]] std::string call_arguments_for_echo(std::string_view tool_name,
                                                  std::string_view arguments);

// A copy of a parameters schema in which every object schema has `properties` and `required`.
[[nodiscard]] json::Json shape_tool_schema(const json::Json& schema);

// The conversation as chat messages: system texts first (merged), then the rest in order, with
// runs of user messages merged.
[[nodiscard]] std::vector<json::Json> format_messages(std::span<const kernel::Message> messages,
                                                      bool supports_vision, ReasoningPolicy policy,
                                                      ReasoningField heard);

[[nodiscard]] json::Json
build_request_body(std::string_view model, std::span<const kernel::Message> messages,
                   std::span<const kernel::ToolDef> tools, const kernel::ChatOptions& options,
                   const OpenAiCompatConfig& config, ReasoningPolicy policy, ReasoningField heard);

}  // namespace vintrel::provider
