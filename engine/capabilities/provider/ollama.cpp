/*
 * Turns a conversation into streaming chat requests for an Ollama server and hands the answer to
 * the shared stream reader. `create` makes the HTTP client and the provider. Each `chat_stream`
 * call then builds one JSON body, opens the connection through `open_with_retries` and returns a
 * stream fed by `OllamaNdjsonDecoder`. A single immutable plan serves the first open and all
 * reconnects, so they send the same bytes. The client, the bound session id and the tool call
 * counter outlive a call; an id must be bound before `chat_stream` to appear in its requests.
 */
#include "engine/capabilities/provider/ollama.h"

#include <cmath>
#include <utility>

#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/failed_answer.h"
#include "engine/capabilities/provider/latency.h"
#include "engine/capabilities/provider/message_shaping.h"
#include "engine/capabilities/provider/open_loop.h"
#include "engine/capabilities/provider/reasoning.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/secret_list.h"
#include "engine/capabilities/provider/stream_reader.h"
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {

using http::HttpRequest;
using http::HttpResponse;

namespace {

using json::Json;
using kernel::ChatOptions;
using kernel::Message;
using kernel::ProviderStream;
using kernel::Role;
using kernel::StreamEvent;
using kernel::ToolDef;

constexpr std::string_view kChatPath = "/api/chat";

// The arguments of a call sent back: the model's text when it is a JSON object, else an empty
// object (Ollama refuses anything but an object there).
Json call_arguments(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  // Empty text, broken JSON and valid values of another kind, such as `[1]`, all fail the one
  // `is_object` test below, so a malformed call from an earlier round is replayed as `{}`.
  Json parsed = json::parse_or_discarded(trimmed);
  return parsed.is_object() ? parsed : Json::object();
}

// Everything one request needs, the same for every attempt and every reconnect of a stream.
struct RequestPlan {
  OpenSetup open;
  Duration first_chunk_timeout{};
  Duration idle_timeout{};
  ToolCallCounter tool_calls;
};

// The text of a final non-2xx answer: the body's `error` text, or the body itself.
FailedAnswerText read_ollama_failure(const FailedAnswer& answer) {
  const Json parsed = json::parse_or_discarded(answer.body);
  std::string message;
  // `parsed` is const, so indexing cannot add a missing key; `contains` has to be checked before
  // `parsed["error"]` is read. A body that is not JSON, such as a proxy's HTML page, takes the
  // other branch.
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    message = truncate_msg(parsed["error"].get_ref<const std::string&>());
  } else {
    message = truncate_msg(answer.body);
  }
  return {.message = friendly_http_error(answer.status, message)};
}

}  // namespace

// The vision guess reads the member `model`, because `model_name` has already been moved from.
// This relies on `model` being declared before `supports_vision` in the struct.
OllamaConfig::OllamaConfig(std::string base, std::string model_name)
    : base_url(std::move(base)), model(std::move(model_name)),
      supports_vision(model_suggests_vision(model)) {}

// No call ids are written, neither on the assistant's calls nor on the tool results, so in the
// request only the order of the messages ties a result to its call.
std::vector<Json> format_messages_with_vision(std::span<const Message> messages,
                                              bool supports_vision) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const Message& message : messages) {
    switch (message.role) {
    case Role::System: push_system_text(out, message.text); break;
    case Role::User: {
      Json user{{"role", "user"}, {"content", message.text}};
      if (supports_vision) {
        Json images = Json::array();
        for (const kernel::ImageContent& image : message.images) {
          if (!image.data.empty()) images.push_back(image.data);
        }
        // The key is added only when at least one image has data; a message whose images are all
        // empty goes out as plain text.
        if (!images.empty()) user["images"] = std::move(images);
      }
      out.push_back(std::move(user));
      break;
    }
    case Role::Assistant: {
      Json assistant{{"role", "assistant"}, {"content", message.text}};
      if (!message.tool_calls.empty()) {
        Json calls = Json::array();
        for (const kernel::ToolCall& call : message.tool_calls) {
          calls.push_back(Json{
              {"function", {{"name", call.name}, {"arguments", call_arguments(call.arguments)}}}});
        }
        assistant["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(assistant));
      break;
    }
    case Role::Tool: out.push_back(Json{{"role", "tool"}, {"content", message.text}}); break;
    }
  }
  return merge_consecutive_user_messages(std::move(out));
}

Json build_request_body(const OllamaConfig& config, std::span<const Message> messages,
                        std::span<const ToolDef> tools, const ChatOptions& options) {
  Json body = Json::object();
  body["model"] = config.model;
  Json list = Json::array();
  for (Json& message : format_messages_with_vision(messages, config.supports_vision)) {
    list.push_back(std::move(message));
  }
  body["messages"] = std::move(list);
  body["stream"] = true;

  Json model_options = Json::object();
  if (options.temperature) {
    // JSON has no form for NaN or infinity, so such a temperature is sent as null.
    model_options["temperature"] =
        std::isfinite(*options.temperature) ? json::from_f32(*options.temperature) : Json();
  }
  // The request's own limit wins over the configured one: 500 in the options and 2000 in the
  // config sends 500. With neither set the key is left out.
  if (options.max_output_tokens) {
    model_options["num_predict"] = *options.max_output_tokens;
  } else if (config.num_predict) {
    model_options["num_predict"] = *config.num_predict;
  }
  if (config.num_ctx) model_options["num_ctx"] = *config.num_ctx;
  if (!model_options.empty()) body["options"] = std::move(model_options);

  // A named effort is sent as text and takes precedence over the configured `true`. `false` is
  // never sent: without either setting the key is absent and the server's default applies.
  if (options.reasoning_effort) {
    body["think"] = reasoning_effort_text(*options.reasoning_effort);
  } else if (config.think) {
    body["think"] = true;
  }

  if (!tools.empty()) {
    Json defs = Json::array();
    // Every tool must carry a parameter schema, since it is dereferenced and copied into the
    // definition.
    for (const ToolDef& tool : tools) {
      defs.push_back(Json{{"type", "function"},
                          {"function",
                           {{"name", tool.name},
                            {"description", tool.description},
                            {"parameters", *tool.parameters}}}});
    }
    body["tools"] = std::move(defs);
  }
  return body;
}

Result<std::shared_ptr<OllamaProvider>, ProviderError> OllamaProvider::create(OllamaConfig config) {
  const HttpClientSettings settings{.user_agent = config.user_agent,
                                    .connect_timeout = config.connect_timeout};
  // The first client is built here rather than on first use, so a failed build is returned to the
  // caller before a provider exists.
  auto first = build_anthropic_http_client(settings);
  if (!first) return Err(std::move(first).error());
  // The factory lives on inside the client, so it keeps its own copy of `settings`. It ignores its
  // flag, which means a rebuilt client has the same settings as the first.
  auto client = std::make_shared<SwappableClient>(
      std::move(*first), [settings](bool) { return build_anthropic_http_client(settings); });
  return std::make_shared<OllamaProvider>(std::move(config), std::move(client));
}

OllamaProvider::OllamaProvider(OllamaConfig config, std::shared_ptr<SwappableClient> client)
    : config_(std::move(config)), client_(std::move(client)) {
  chat_url_ =
      std::string(text::without_trailing_slashes(config_.base_url)) + std::string(kChatPath);
}

std::string OllamaProvider::model_name() const {
  return config_.model;
}

std::uint32_t OllamaProvider::context_window() const {
  return config_.context_window;
}

bool OllamaProvider::supports_vision() const {
  return config_.supports_vision;
}

std::vector<std::string> OllamaProvider::effort_levels() const {
  return config_.effort_levels;
}

// The outcome of the bind is dropped, so the caller does not learn it here.
void OllamaProvider::bind_session_id(std::string_view session_id) {
  (void)session_id_.bind(session_id);
}

Result<ProviderStream, ProviderError> OllamaProvider::chat_stream(std::span<const Message> messages,
                                                                  std::span<const ToolDef> tools,
                                                                  const ChatOptions& options,
                                                                  const CancellationToken& cancel) {
  const Json body = build_request_body(config_, messages, tools, options);
  // The dump gets the same body that is sent. The key and the session id are not part of it; they
  // are added later as headers.
  wire_dump_to(config_.wire_dump_dir, config_.model, body);

  // The stream can outlive this call, so the attempt closure holds its own URL, serialized body
  // and key instead of pointing at the provider or the caller's spans.
  OpenSetup open{
      .client = client_,
      .endpoint = chat_url_,
      .retry = config_.retry,
      .leave_rate_limits_to_caller = options.leave_rate_limits_to_caller,
      // Ollama's rule is the status alone: a 429 is retried and reported as retryable, whatever
      // its body says of a quota.
      .rate_limits = RateLimitReading::StatusOnly,
      // A server that asks for hours must not stall the turn.
      .max_retry_after = kOllamaMaxRetryAfter,
      // A failed answer's body is read under the same limit as a stream's first chunk.
      .error_body_timeout = config_.first_chunk_timeout,
      .client_policy = kOllamaClientPolicy,
      .clock = config_.clock,
      // The key: kept out of every error message, the server's error lines included.
      .secrets = std::make_shared<SecretList>(config_.api_key),
      .make_attempt = [url = chat_url_, text = json::dump(body), api_key = config_.api_key,
                       session_id = session_id_.get()]() -> Result<OpenAttempt, ProviderError> {
        // Sending consumes the request, so each attempt builds a new one from the text serialized
        // once above.
        HttpRequest request = HttpRequest::post(url, text);
        request.header("Content-Type", "application/json");
        if (!api_key.empty()) request.bearer_auth(api_key);
        if (session_id && !session_id->empty()) {
          request.header(std::string(kSessionIdHeader), *session_id);
        }
        return OpenAttempt{.request = std::move(request)};
      },
      .read_failure = read_ollama_failure,
  };
  // The closures of the reader share ownership of this plan, which keeps it alive for reconnects
  // after `chat_stream` has returned.
  auto plan = std::make_shared<const RequestPlan>(RequestPlan{
      .open = std::move(open),
      .first_chunk_timeout = config_.first_chunk_timeout,
      .idle_timeout = config_.idle_timeout,
      .tool_calls = tool_calls_,
  });

  Result<HttpResponse, ProviderError> opened = open_under_caller_cancel(
      cancel, [&](const CancellationToken& token) { return open_with_retries(plan->open, token); });
  if (!opened) return Err(std::move(opened).error());

  // `max_opens` counts the first open too, hence 2 + 1 = 3. Each open starts its own attempt
  // count, so with `max_attempts` at 4 one stream can cost up to 12 requests.
  StreamReaderSetup reader{
      .name = "ollama-stream",
      .clock = plan->open.clock,
      .retry = plan->open.retry,
      .first_chunk_timeout = plan->first_chunk_timeout,
      .idle_timeout = plan->idle_timeout,
      .max_opens = kOllamaMaxReconnects + 1,
      .secrets = plan->open.secrets,
      .make_decoder =
          [plan](const HttpResponse&) {
            // Each opened answer gets a new decoder, so no half line or held text leaks in from a
            // broken one, while the shared counter keeps the call ids running on.
            return std::make_unique<OllamaNdjsonDecoder>(plan->tool_calls);
          },
      .reopen =
          [plan](const CancellationToken& token) { return open_with_retries(plan->open, token); },
      .before_reopen =
          reconnect_rebuild(plan->open.client, plan->open.endpoint, kOllamaClientPolicy),
  };
  return start_provider_stream(std::move(*opened), std::move(reader));
}

}  // namespace vintrel::provider
