#include "engine/capabilities/provider/anthropic.h"

#include <utility>

#include "engine/capabilities/provider/anthropic_body.h"
#include "engine/capabilities/provider/anthropic_open.h"
#include "engine/capabilities/provider/anthropic_stream.h"
#include "engine/capabilities/provider/client_build.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/gateway.h"
#include "engine/capabilities/provider/stream_reader.h"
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
using kernel::ToolDef;

const std::string* non_empty_type(const Json& error) {
  if (!error.is_object()) return nullptr;
  const auto type = error.find("type");
  if (type == error.end() || !type->is_string()) return nullptr;
  const std::string& text = type->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

}  // namespace

AnthropicConfig::AnthropicConfig(std::string key, std::string base, std::string model_name)
    : api_key(std::move(key)), base_url(std::move(base)), model(std::move(model_name)),
      supports_vision(model_suggests_vision(model)) {}

Result<std::shared_ptr<AnthropicProvider>, ProviderError>
AnthropicProvider::create(AnthropicConfig config) {
  const HttpClientSettings settings{.user_agent = config.user_agent,
                                    .connect_timeout = config.connect_timeout};
  auto first = build_anthropic_http_client(settings);
  if (!first) return Err(std::move(first).error());
  auto client = std::make_shared<SwappableClient>(
      std::move(*first), [settings](bool) { return build_anthropic_http_client(settings); });
  return std::make_shared<AnthropicProvider>(std::move(config), std::move(client));
}

AnthropicProvider::AnthropicProvider(AnthropicConfig config,
                                     std::shared_ptr<SwappableClient> client)
    : config_(std::move(config)), endpoint_(anthropic::messages_endpoint(config_.base_url)),
      client_(std::move(client)) {}

std::string AnthropicProvider::model_name() const {
  return config_.model;
}

std::uint32_t AnthropicProvider::context_window() const {
  return config_.context_window;
}

bool AnthropicProvider::supports_vision() const {
  return config_.supports_vision;
}

std::vector<std::string> AnthropicProvider::effort_levels() const {
  return config_.effort_levels;
}

void AnthropicProvider::bind_session_id(std::string_view session_id) {
  (void)session_id_.bind(session_id);
}

Result<ProviderStream, ProviderError>
AnthropicProvider::chat_stream(std::span<const Message> messages, std::span<const ToolDef> tools,
                               const ChatOptions& options, const CancellationToken& cancel) {
  const Json body = anthropic::build_request_body(config_, messages, tools, options);
  AnthropicOpenArgs args{.response_header_timeout = config_.response_header_timeout,
                         .client = client_,
                         .endpoint = endpoint_,
                         // The kernel's writer replaces invalid UTF-8 instead of failing.
                         .body = json::dump(body),
                         .api_key = config_.api_key,
                         .anthropic_version = config_.anthropic_version,
                         .session_id = session_id_.get().value_or(""),
                         .retry = config_.retry,
                         .leave_rate_limits_to_caller = options.leave_rate_limits_to_caller,
                         .clock = config_.clock,
                         .secrets = std::make_shared<SecretList>(config_.api_key)};

  Result<HttpResponse, ProviderError> opened = open_under_caller_cancel(
      cancel, [&](const CancellationToken& token) { return anthropic::open_stream(args, token); });
  if (!opened) return Err(std::move(opened).error());
  return start_anthropic_stream(
      AnthropicStreamSetup{.response = std::move(*opened),
                           .open = std::move(args),
                           .idle_timeout = config_.idle_timeout,
                           .first_chunk_timeout = config_.first_chunk_timeout});
}

namespace anthropic {

std::string messages_endpoint(std::string_view base_url) {
  return std::string(text::without_trailing_slashes(base_url)) + std::string(kMessagesPath);
}

HttpRequest with_session_headers(HttpRequest request, std::string_view endpoint,
                                 std::string_view session_id) {
  if (!session_id.empty()) {
    request.header(std::string(kSessionIdHeader), std::string(session_id));
  }
  return apply_opencode_session(std::move(request), endpoint, session_id);
}

std::string parse_error_obj(const Json& error) {
  if (!error.is_object()) return std::string();
  std::string_view message;
  if (const auto found = error.find("message"); found != error.end() && found->is_string()) {
    message = utf8::trim(found->get_ref<const std::string&>());
  }
  std::string text;
  if (const std::string* type = non_empty_type(error)) text = "[" + *type + "] ";
  text.append(message);
  return truncate_msg(text);
}

std::optional<std::string> error_type(const Json& error) {
  if (const std::string* type = non_empty_type(error)) return *type;
  return std::nullopt;
}

}  // namespace anthropic
}  // namespace vintrel::provider
