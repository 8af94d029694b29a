// Readable explanations of failed model requests.
//
// Model services answer failures in many shapes: a bare status, a JSON body with `error`,
// `detail` or `message`, an HTML page, plain text where an event stream was expected, or a
// content-moderation refusal. These functions turn such answers into one message for the user and
// the few facts the providers act on (an error code, whether a retry may help, whether the
// endpoint or the model is wrong). Two rules hold for every text built here: a body is never shown
// beyond kMaxErrorMessageBytes, and a URL is always shown through `display_endpoint` (no user
// name, password, query or fragment).
//
//   std::string detail = extract_error_detail(body);     // "[invalid_request_error] bad model"
//   std::string message = friendly_http_error(401, detail);
//   if (names_a_missing_model(detail, provider_error_code(parsed))) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/line_splitter.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/provider_error.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {

using kernel::ProviderError;

// The most of an error answer's body that is read for its message.
inline constexpr std::size_t kMaxErrorBodyBytes = 1024 * 1024;
// The most of a body's text that a message shows.
inline constexpr std::size_t kMaxErrorMessageBytes = 2048;

// `text` cut to kMaxErrorMessageBytes at a character boundary; a cut text ends with "…".
[[nodiscard]] std::string truncate_msg(std::string_view text);

// "[type/code] message" of an error object ("[type] ", "[code] " or no prefix when one or both
// are missing), cut by `truncate_msg`.
[[nodiscard]] std::string format_error_object(const json::Json& error);

// An error object's `code` (a non-empty string, or a number in decimal), else its non-empty
// `type`, else none.
[[nodiscard]] std::optional<std::string> error_code_of(const json::Json& error);

// The machine code of a parsed error body: from `error`, else from `detail`, else the top-level
// `code`.
[[nodiscard]] std::optional<std::string> provider_error_code(const json::Json& body);

// The most useful message of a body: `detail` (text or error object), `error` (error object or
// text), a top-level `message`, else the body itself; always cut by `truncate_msg`.
[[nodiscard]] std::string extract_error_detail(std::string_view body);

// The content-blocked text when `body` is a content-moderation refusal.
[[nodiscard]] std::optional<std::string> content_block_message(std::string_view body);

// The message for a non-2xx answer with the given status and body text.
[[nodiscard]] std::string friendly_http_error(std::uint16_t status, std::string_view body);

// A URL as shown to the user: without user name, password, query and fragment. Text that is no
// URL is cut before its first "?" or "#" and loses anything that looks like credentials.
[[nodiscard]] std::string display_endpoint(std::string_view url);

// The same base URL with "/v1" when it (a base or a chat-completions URL) names no API version.
[[nodiscard]] std::optional<std::string> version_suggestion(std::string_view url);

// The message or code says the service does not know the requested model.
[[nodiscard]] bool names_a_missing_model(std::string_view message,
                                         std::optional<std::string_view> code);
// The message says a gateway has no backend serving the model (and not for data-policy reasons).
[[nodiscard]] bool no_endpoint_for_the_model(std::string_view message);

// The product texts for a model the service cannot serve, an address it does not have, and an
// expired sign-in.
[[nodiscard]] std::string model_unavailable_message(std::uint16_t status, std::string_view body);
[[nodiscard]] std::string endpoint_not_found_message(std::uint16_t status,
                                                     std::string_view request_url,
                                                     std::string_view body);
[[nodiscard]] ProviderError authentication_expired_error(std::uint16_t status);

// Whether a model name suggests that the model accepts images.
[[nodiscard]] bool model_suggests_vision(std::string_view model);

// The OpenRouter gateway's domain and the product's home page, fixed at build time.
[[nodiscard]] std::string_view openrouter_domain();
[[nodiscard]] std::string_view product_home_page();

// Adds the gateway's attribution headers (`HTTP-Referer`, `X-Title`) to requests whose base URL
// lies on the OpenRouter domain.
[[nodiscard]] http::HttpRequest apply_openrouter_attribution(std::string_view base_url,
                                                             http::HttpRequest request);

// The most characters one line adds to the text of a body without events.
inline constexpr std::size_t kMaxNonEventLineChars = 2000;

// The text of an event stream's lines that were no events, gathered while no data line has
// arrived, for the diagnosis of a body that is no event stream (a sign-in page, a JSON error
// with status 200). Comments and the "event:", "id:" and "retry:" fields are not gathered.
class NonEventText {
 public:
  // Adds the trimmed line, at most kMaxNonEventLineChars of it, after a space.
  void add_line(std::string_view line);
  [[nodiscard]] const std::string& text() const { return text_; }
  // At the end of a body that held no data line: adds the unfinished last line that `lines`
  // holds (and empties it) and, when any text was gathered, appends the diagnosis
  // (`diagnose_non_event_body`); true when it did.
  bool diagnose(LineSplitter& lines, std::string_view request_url, std::string_view content_type,
                std::vector<kernel::StreamEvent>& out);

 private:
  std::string text_;
};

// What a stream left behind when its body never produced an event.
struct NonEventBody {
  std::string_view text{};          // the body's text that was not part of an event
  std::string_view request_url{};   // as sent
  std::string_view content_type{};  // of the response; empty when it had none
};

// The error event for such a body: an error answer in JSON ("upstream_error_body", retryable
// when its status or code says a retry may help), or a body that is no event stream at all
// ("not_an_event_stream").
[[nodiscard]] std::vector<kernel::StreamEvent> diagnose_non_event_body(const NonEventBody& body);

}  // namespace vintrel::provider
