#include "engine/capabilities/provider/ollama.h"

#include <cmath>
#include <utility>

#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/latency.h"
#include "engine/capabilities/provider/message_shaping.h"
#include "engine/capabilities/provider/reasoning.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/kernel/json.h"
#include "engine/kernel/text.h"
#include "engine/kernel/tool_def.h"
#include "engine/kernel/utf8.h"

namespace vintrel::provider {

using http::ChunkRead;
using http::HttpRequest;
using http::HttpResponse;
using http::SharedHttpClient;

namespace {

using json::Json;
using kernel::ChatOptions;
using kernel::Message;
using kernel::ProviderStream;
using kernel::Role;
using kernel::StreamEvent;
using kernel::ToolDef;

constexpr std::string_view kChatPath = "/api/chat";
// What a credential is shown as, as in error bodies.
constexpr std::string_view kHiddenSecret = "***";

// The arguments of a call sent back: the model's text when it is a JSON object, else an empty
// object (Ollama refuses anything but an object there).
Json call_arguments(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  Json parsed = json::parse_or_discarded(trimmed);
  return parsed.is_object() ? parsed : Json::object();
}

std::optional<TimePoint> deadline_after(const Clock& clock, Duration wait) {
  const TimePoint now = clock.now();
  if (wait > TimePoint::max() - now) return std::nullopt;
  return now + wait;
}

// Everything one request needs, the same for every attempt and every reconnect of a stream.
struct RequestPlan {
  SharedHttpClient client;
  std::shared_ptr<const Clock> clock;
  OpenPlan open;
  std::string api_key;  // to keep it out of the server's error lines
  Duration first_chunk_timeout{};
  Duration idle_timeout{};
  ToolCallCounter tool_calls;
};

// One attempt sequence: sends until a 2xx answer or a final failure.
Result<Opened, ProviderError> open_attempts(const RequestPlan& plan, const JitterSource& jitter,
                                            const CancellationToken& cancel) {
  return open_with_retries(*plan.client, plan.open, *plan.clock, jitter, cancel);
}

// The failure for a final non-2xx answer.
ProviderError status_error(const RequestPlan& plan, Opened& opened,
                           const CancellationToken& cancel) {
  const std::uint16_t status = opened.response.status();
  const Clock& clock = *plan.clock;
  auto body = opened.response.read_error_body(
      kMaxErrorBodyBytes, clock, deadline_after(clock, plan.first_chunk_timeout), cancel);
  const std::string text = body ? std::move(*body) : std::string();
  const Json parsed = json::parse_or_discarded(text);
  std::string message;
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    message = truncate_msg(parsed["error"].get_ref<const std::string&>());
  } else {
    message = truncate_msg(text);
  }
  std::optional<std::uint64_t> retry_after;
  if (opened.retry_after) {
    retry_after = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*opened.retry_after).count());
  }
  return ProviderError{.message = friendly_http_error(status, message),
                       .http_status = status,
                       .retry_after = retry_after,
                       .attempts = opened.attempts,
                       .retryable = is_retryable_status(status)};
}

// Error lines are the server's own text, which may echo what the request carried: the
// credential never goes further than the request itself.
void hide_credential(StreamEvent& event, std::string_view api_key) {
  if (auto* error = event.get_if<StreamEvent::Error>()) {
    text::replace_all(error->error.message, api_key, kHiddenSecret);
  }
}

bool is_content(const StreamEvent& event) {
  return event.is<StreamEvent::TextDelta>() || event.is<StreamEvent::ReasoningDelta>() ||
         event.is<StreamEvent::ToolCall>();
}

// Passes events on, holding back what arrives before the first content: a stream that is sent
// again after a break must not report the usage of the broken attempt as well.
class Forwarder {
 public:
  explicit Forwarder(Sender<StreamEvent> events) : events_(std::move(events)) {}

  // False once nothing more is to be sent: the stream ended or its reader is gone.
  bool pass(StreamEvent event) {
    const bool content = is_content(event);
    const bool terminal = event.is<StreamEvent::Done>();
    if (!content && !terminal && !event.is<StreamEvent::Error>() && !delivered_) {
      held_.push_back(std::move(event));
      return true;
    }
    for (StreamEvent& earlier : held_) {
      if (!send(std::move(earlier))) return false;
    }
    held_.clear();
    if (!send(std::move(event))) return false;
    if (content) delivered_ = true;
    return !terminal;
  }

  // Forgets what was held back, for a fresh attempt.
  void drop_held() { held_.clear(); }
  [[nodiscard]] bool delivered() const { return delivered_; }

 private:
  bool send(StreamEvent event) { return !events_.send(std::move(event)).has_value(); }

  Sender<StreamEvent> events_;
  std::vector<StreamEvent> held_;
  bool delivered_ = false;
};

// Reads the body of an opened stream to its end, reconnecting a stream that broke early.
void read_stream(const RequestPlan& plan, HttpResponse first_response, Sender<StreamEvent> events,
                 const CancellationToken& cancel) {
  const Clock& clock = *plan.clock;
  const JitterSource jitter = clock_jitter(clock);
  std::optional<HttpResponse> response(std::move(first_response));
  OllamaNdjsonDecoder decoder(plan.tool_calls);
  Forwarder out(std::move(events));
  bool received = false;
  std::uint32_t reconnects = 0;

  while (true) {
    ChunkRead read =
        next_chunk(*response, plan.first_chunk_timeout, plan.idle_timeout, received, clock, cancel);
    if (const auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      for (StreamEvent& event : decoder.feed(chunk->bytes)) {
        hide_credential(event, plan.api_key);
        if (!out.pass(std::move(event))) return;
      }
      if (decoder.finished()) return;
      continue;
    }
    if (read.is<ChunkRead::End>()) {
      for (StreamEvent& event : decoder.finish()) {
        if (!out.pass(std::move(event))) return;
      }
      return;
    }
    if (read.is<ChunkRead::TimedOut>()) {
      (void)out.pass(StreamEvent::Error{stream_idle_timeout_error()});
      return;
    }
    const auto* failed = read.get_if<ChunkRead::ReadError>();
    if (failed == nullptr) return;  // cancelled: nobody reads the stream any more

    if (!out.delivered() && reconnects < kOllamaMaxReconnects) {
      ++reconnects;
      response.reset();
      if (!sleep_saturating(clock, compute_backoff(reconnects, plan.open.retry, jitter), cancel))
        return;
      auto reopened = open_attempts(plan, jitter, cancel);
      if (cancel.is_cancelled()) return;
      if (reopened && is_success_status(reopened->response.status())) {
        response.emplace(std::move(reopened->response));
        decoder = OllamaNdjsonDecoder(plan.tool_calls);
        out.drop_held();
        received = false;
        continue;
      }
    }
    (void)out.pass(StreamEvent::Error{ProviderError{
        .message = stream_read_error_message(failed->error, out.delivered(), reconnects),
        .code = transport_interruption_code(failed->error),
        .retryable = false}});
    return;
  }
}

}  // namespace

OllamaConfig::OllamaConfig(std::string base, std::string model_name)
    : base_url(std::move(base)), model(std::move(model_name)),
      supports_vision(model_suggests_vision(model)) {}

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
    model_options["temperature"] =
        std::isfinite(*options.temperature) ? json::from_f32(*options.temperature) : Json();
  }
  if (options.max_output_tokens) {
    model_options["num_predict"] = *options.max_output_tokens;
  } else if (config.num_predict) {
    model_options["num_predict"] = *config.num_predict;
  }
  if (config.num_ctx) model_options["num_ctx"] = *config.num_ctx;
  if (!model_options.empty()) body["options"] = std::move(model_options);

  if (options.reasoning_effort) {
    body["think"] = reasoning_effort_text(*options.reasoning_effort);
  } else if (config.think) {
    body["think"] = true;
  }

  if (!tools.empty()) {
    Json defs = Json::array();
    for (const ToolDef& tool : tools) {
      defs.push_back(Json{{"type", "function"},
                          {"function",
                           {{"name", tool.name},
                            {"description", tool.description},
                            {"parameters", tool.parameters}}}});
    }
    body["tools"] = std::move(defs);
  }
  return body;
}

Result<std::shared_ptr<OllamaProvider>, ProviderError> OllamaProvider::create(OllamaConfig config) {
  const HttpClientSettings settings{.user_agent = config.user_agent,
                                    .connect_timeout = config.connect_timeout};
  auto client = build_anthropic_http_client(settings);
  if (!client) return Err(std::move(client).error());
  return std::make_shared<OllamaProvider>(std::move(config), std::move(*client));
}

OllamaProvider::OllamaProvider(OllamaConfig config, SharedHttpClient client)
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

void OllamaProvider::bind_session_id(std::string_view session_id) {
  (void)session_id_.bind(session_id);
}

Result<ProviderStream, ProviderError> OllamaProvider::chat_stream(std::span<const Message> messages,
                                                                  std::span<const ToolDef> tools,
                                                                  const ChatOptions& options,
                                                                  const CancellationToken& cancel) {
  const Json body = build_request_body(config_, messages, tools, options);
  wire_dump_to(config_.wire_dump_dir, config_.model, body);

  OpenPlan open_plan;
  open_plan.make_request = [url = chat_url_, text = json::dump(body), api_key = config_.api_key,
                            session_id = session_id_.get()] {
    HttpRequest request = HttpRequest::post(url, text);
    request.header("Content-Type", "application/json");
    if (!api_key.empty()) request.bearer_auth(api_key);
    if (session_id && !session_id->empty()) {
      request.header(std::string(kSessionIdHeader), *session_id);
    }
    return request;
  };
  open_plan.retry = config_.retry;
  open_plan.leave_rate_limits_to_caller = options.leave_rate_limits_to_caller;
  // A server that asks for hours must not stall the turn.
  open_plan.max_retry_after = kOllamaMaxRetryAfter;
  auto plan = std::make_shared<const RequestPlan>(RequestPlan{
      .client = client_,
      .clock = config_.clock,
      .open = std::move(open_plan),
      .api_key = config_.api_key,
      .first_chunk_timeout = config_.first_chunk_timeout,
      .idle_timeout = config_.idle_timeout,
      .tool_calls = tool_calls_,
  });

  // The transfer of an opened stream must outlive `cancel`, which the caller may fire as soon as
  // this call returns; the caller's token therefore stops only the opening, and the stream is
  // stopped by dropping it.
  const CancellationToken open_cancel;
  std::optional<Opened> opened;
  {
    const CancelRegistration forward = cancel.on_cancel([open_cancel] { open_cancel.cancel(); });
    auto result = open_attempts(*plan, clock_jitter(*plan->clock), open_cancel);
    if (!result) return Err(std::move(result).error());
    if (!is_success_status(result->response.status())) {
      return Err(status_error(*plan, *result, open_cancel));
    }
    opened.emplace(std::move(*result));
  }

  auto [sender, receiver] = Channel<StreamEvent>::open();
  auto response = std::make_shared<HttpResponse>(std::move(opened->response));
  Task reader = Task::spawn("ollama-stream", [plan, response, sender = std::move(sender)](
                                                 const CancellationToken& token) mutable {
    read_stream(*plan, std::move(*response), std::move(sender), token);
  });
  return ProviderStream(std::move(receiver), std::move(reader));
}

}  // namespace vintrel::provider
