/*
 * Turns one chat request into an open event stream. `create` builds the HTTP client and the
 * provider around it; each `chat_stream` call then builds the body, serializes it, opens the POST
 * under the caller's cancellation and hands the response to the stream reader, together with the
 * arguments that opened it. Two pieces of state outlive a request: the reasoning field heard in
 * earlier answers, shared with the streams, and a flag that keeps `reasoning_effort` out of later
 * requests once a 400 has named it.
 */
#include "engine/capabilities/provider/openai_compat.h"

#include <utility>

#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/latency.h"
#include "engine/capabilities/provider/openai_compat_body.h"
#include "engine/capabilities/provider/openai_compat_open.h"
#include "engine/capabilities/provider/openai_compat_stream.h"
#include "engine/config/tls.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace vintrel::provider {

using http::HttpResponse;

namespace {

using json::Json;
using kernel::ChatOptions;
using kernel::Message;
using kernel::ProviderStream;
using kernel::ToolDef;

// Logged in place of a member that the body lacks or that is not a string.
constexpr std::string_view kOmitted = "omitted";

// A 400 that names the parameter: the service does not take `reasoning_effort` at all.
bool refuses_reasoning_effort(const ProviderError& error) {
  // The flag this answer raises is never lowered, so another status that happens to mention the
  // parameter must not count.
  if (error.http_status != 400) return false;
  // Lower-casing first lets the two searches also match "reasoningEffort" and "Reasoning_Effort".
  const std::string lower = text::ascii_lower(error.message);
  return lower.find("reasoning_effort") != std::string::npos ||
         lower.find("reasoningeffort") != std::string::npos;
}

std::string text_or_omitted(const Json& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::string(kOmitted);
  return found->get<std::string>();
}

// `thinking` is a nested object that the body has only when the configuration sets one of its
// members.
std::string thinking_type_of(const Json& body) {
  const auto thinking = body.find("thinking");
  if (thinking == body.end() || !thinking->is_object()) return std::string(kOmitted);
  return text_or_omitted(*thinking, "type");
}

}  // namespace

// Members are initialised in declaration order, so `model` already holds the name when
// `supports_vision` is guessed from it; the parameter `model_name` has been moved from by then.
OpenAiCompatConfig::OpenAiCompatConfig(std::string key, std::string base, std::string model_name)
    : api_key(std::move(key)), base_url(std::move(base)), model(std::move(model_name)),
      supports_vision(model_suggests_vision(model)) {}

// A base of "host/v1//" and one of "host/v1" both give "host/v1/chat/completions".
std::string chat_completions_endpoint(std::string_view base_url) {
  return std::string(text::without_trailing_slashes(base_url)) + std::string(kChatCompletionsPath);
}

Result<std::shared_ptr<OpenAiCompatProvider>, ProviderError>
OpenAiCompatProvider::create(OpenAiCompatConfig config) {
  // Copied out of `config` before it is moved into the provider below; later rebuilds need the
  // same values.
  const HttpClientSettings settings{.user_agent = config.user_agent,
                                    .connect_timeout = config.connect_timeout};
  const std::string endpoint = chat_completions_endpoint(config.base_url);
  // Building the first client here turns a failed build into an error of `create` instead of a
  // failure of the first request.
  auto first = build_http_client(settings, config::should_cap_url(endpoint));
  if (!first) return Err(std::move(first).error());
  // The rebuild function outlives this call, so it holds `settings` by value. Whether to cap TLS
  // is decided anew at each rebuild by whoever asks for it.
  auto client = std::make_shared<SwappableClient>(
      std::move(*first), [settings](bool cap_tls) { return build_http_client(settings, cap_tls); });
  return std::make_shared<OpenAiCompatProvider>(std::move(config), std::move(client));
}

// `config_` is declared first and so is filled first: the endpoint and the derived policy read it,
// not the moved-from parameter. A policy set in the configuration wins over the derived one.
OpenAiCompatProvider::OpenAiCompatProvider(OpenAiCompatConfig config,
                                           std::shared_ptr<SwappableClient> client)
    : config_(std::move(config)), endpoint_(chat_completions_endpoint(config_.base_url)),
      client_(std::move(client)), reasoning_policy_(config_.reasoning_policy.value_or(
                                      derive_reasoning_policy(config_.model, config_.base_url))) {}

std::string OpenAiCompatProvider::model_name() const {
  return config_.model;
}

std::uint32_t OpenAiCompatProvider::context_window() const {
  return config_.context_window;
}

bool OpenAiCompatProvider::supports_vision() const {
  return config_.supports_vision;
}

std::vector<std::string> OpenAiCompatProvider::effort_levels() const {
  return config_.effort_levels;
}

void OpenAiCompatProvider::bind_session_id(std::string_view session_id) {
  (void)session_id_.bind(session_id);
}

Result<ProviderStream, ProviderError>
OpenAiCompatProvider::chat_stream(std::span<const Message> messages, std::span<const ToolDef> tools,
                                  const ChatOptions& options, const CancellationToken& cancel) {
  // Read once per request, so that the body and the check after a failed open agree even if a
  // parallel request raises the flag in between.
  const bool disabled = reasoning_effort_disabled();
  ChatOptions effective = options;
  if (disabled) effective.reasoning_effort.reset();

  // The heard field is read afresh for each request, so a name recorded by an earlier stream
  // shapes this body.
  const Json body = build_request_body(config_.model, messages, tools, effective, config_,
                                       reasoning_policy_, heard_reasoning_field_->get());
  wire_dump_to(config_.wire_dump_dir, config_.model, body);
  // The kernel's writer replaces invalid UTF-8 instead of failing, so serializing cannot fail.
  std::string bytes = json::dump(body);

  Latency latency(*config_.clock);
  latency.mark("request_start");
  // The effort and thinking values are taken from the finished body, not from the options, so the
  // log shows what is really sent.
  diag::event(diag::Level::Info, "provider request parameters",
              {{"request_id", std::to_string(latency.request_id())},
               {"model", config_.model},
               {"reasoning_effort", text_or_omitted(body, "reasoning_effort")},
               {"thinking_type", thinking_type_of(body)},
               {"request_bytes", std::to_string(bytes.size())},
               {"messages", std::to_string(messages.size())},
               {"tools", std::to_string(tools.size())}});

  // `bytes` is moved from here on, which is why its size is logged above. The provider keeps its
  // own client, clock and signer by sharing them with the arguments.
  OpenArgs args{.response_header_timeout = config_.response_header_timeout,
                .client = client_,
                .endpoint = endpoint_,
                .body = std::move(bytes),
                .signer = config_.signer,
                .api_key = config_.api_key,
                .session_id = session_id_.get().value_or(""),
                .retry = config_.retry,
                .leave_rate_limits_to_caller = options.leave_rate_limits_to_caller,
                .clock = config_.clock,
                .secrets = std::make_shared<SecretList>(config_.api_key)};

  Result<HttpResponse, ProviderError> opened = open_under_caller_cancel(
      cancel, [&](const CancellationToken& token) { return open_stream(args, token); });
  if (!opened) {
    latency.set_outcome("open_error");
    // With the parameter already switched off, a 400 that still names it is passed on unchanged.
    if (!disabled && refuses_reasoning_effort(opened.error())) {
      // The refused request is not sent again: its caller gets the error, and the next
      // `chat_stream` call leaves the parameter out. The release store pairs with the acquire load
      // in `reasoning_effort_disabled`.
      reasoning_effort_disabled_.store(true, std::memory_order_release);
      return Err(ProviderError{.message = std::string(kReasoningEffortRefusedText),
                               .http_status = 400,
                               .attempts = 0,
                               .retryable = false});
    }
    return Err(std::move(opened).error());
  }
  latency.mark("response_headers");
  // `args` may be moved only now, after the open that refers to it has returned.
  return start_compat_stream(CompatStreamSetup{.response = std::move(*opened),
                                               .open = std::move(args),
                                               .idle_timeout = config_.idle_timeout,
                                               .first_chunk_timeout = config_.first_chunk_timeout,
                                               .heard = heard_reasoning_field_,
                                               .latency = std::move(latency)});
}

}  // namespace vintrel::provider
