#include "engine/capabilities/provider/anthropic_open.h"

#include <utility>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/failed_answer.h"
#include "engine/toolkit/json.h"

namespace vintrel::provider::anthropic {

using http::HttpRequest;
using http::HttpResponse;

namespace {

using json::Json;

// The text of a final failed answer: the message and type of the body's `error` object; a body
// of another shape (an `error` text from a gateway in front of the service, a `detail`, a plain
// page) is read as for any provider, so that its message is not lost.
FailedAnswerText read_anthropic_failure(const FailedAnswer& answer) {
  FailedAnswerText text;
  const Json parsed = json::parse_or_discarded(answer.body);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    text.message = parse_error_obj(parsed["error"]);
    text.code = error_type(parsed["error"]);
  } else {
    text.message = extract_error_detail(answer.body);
  }
  text.message = friendly_http_error(answer.status, text.message);
  return text;
}

}  // namespace

HttpRequest build_request(const AnthropicOpenArgs& args) {
  HttpRequest request = HttpRequest::post(args.endpoint, args.body);
  request.sensitive_header("x-api-key", args.api_key);
  request.header("anthropic-version", args.anthropic_version);
  request.header("Content-Type", "application/json");
  return with_session_headers(std::move(request), args.endpoint, args.session_id);
}

Result<HttpResponse, ProviderError> open_stream(const AnthropicOpenArgs& args,
                                                const CancellationToken& cancel) {
  OpenSetup setup = watched_open_setup(args, kAnthropicClientPolicy);
  setup.make_attempt = [&args]() -> Result<OpenAttempt, ProviderError> {
    return OpenAttempt{.request = build_request(args)};
  };
  setup.read_failure = read_anthropic_failure;
  return open_with_retries(setup, cancel);
}

}  // namespace vintrel::provider::anthropic
