/*
 * Checks a provider entry by sending one real request and turns the outcome into a result the
 * settings screen can show. `provider_test` settles the key and base URL, asks `probe_url` for the
 * method and address, sends the request, and reads and parses the reply into a model list. For
 * Ollama a second request then adds the context lengths of running models. Every failure becomes a
 * `TestResult` with a message; the status is filled in once a reply has arrived. Apart from the
 * stored key that may be looked up, nothing is kept between calls.
 */
#include "app/providers/provider_test.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "app/errors/describe_error.h"
#include "app/providers/providers.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::provider_test {
namespace {

using sorbel::ModelInfo;
using vintrel::Err;
using vintrel::json::Json;
using vintrel::text::fill_text;

// Value of the version header that Anthropic's Messages API requires on each request.
constexpr std::string_view kAnthropicVersion = "2023-06-01";
// A models list is small; a body beyond this is not a list the test can show.
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// These constants hold only catalogue keys; the wording is produced where a message is made.
constexpr vintrel::i18n::UiText kNoBaseUrl{vintrel::i18n::TextKey::NoBaseUrl};
constexpr vintrel::i18n::UiText kUnreachable{vintrel::i18n::TextKey::ProviderUnreachable};
constexpr vintrel::i18n::UiText kBadKey{vintrel::i18n::TextKey::ProviderBadKey};
constexpr vintrel::i18n::UiText kNoBalance{vintrel::i18n::TextKey::ProviderNoBalance};
constexpr vintrel::i18n::UiText kServerFault{vintrel::i18n::TextKey::ProviderServerFault};
constexpr vintrel::i18n::UiText kOtherStatus{vintrel::i18n::TextKey::ProviderOtherStatus};
constexpr vintrel::i18n::UiText kListUnreadable{vintrel::i18n::TextKey::ModelListUnreadable};
constexpr vintrel::i18n::UiText kConnectedWithModels{vintrel::i18n::TextKey::ConnectedWithModels};
constexpr vintrel::i18n::UiText kConnected{vintrel::i18n::TextKey::Connected};
constexpr vintrel::i18n::UiText kNoModelsArray{vintrel::i18n::TextKey::NoModelsArray};

// The client's error chain as `describe_error` words it, every URL shown without credentials or
// query.
class TransportError final : public errors::ChainedError {
 public:
  // Stores a reference, so `error` must outlive this object and every link reached from it. `at`
  // must be a valid index into a chain that is not empty, which `send_failure_text` and
  // `read_body` check first.
  TransportError(const vintrel::http::HttpError& error, std::size_t at) : error_(error), at_(at) {}
  std::string display() const override {
    std::string text = error_.chain[at_].text;
    // Goes over the URLs of all links, not just the one at `at_`, because one link's text may
    // quote an address that another link carries.
    for (const auto& link : error_.chain) {
      if (!link.url) continue;
      const std::string cleaned = vintrel::provider::display_endpoint(*link.url);
      // An address that needs no cleaning is skipped, as replacing it with itself changes nothing.
      if (cleaned != *link.url) vintrel::text::replace_all(text, *link.url, cleaned);
    }
    return text;
  }
  const ChainedError* source() const override {
    if (at_ + 1 >= error_.chain.size()) return nullptr;
    // The next link is built on first request and owned here, so the returned pointer lives as
    // long as this object. A chain of 3 gives links 0, 1 and 2, then null.
    if (!next_) next_ = std::make_unique<TransportError>(error_, at_ + 1);
    return next_.get();
  }

 private:
  const vintrel::http::HttpError& error_;
  std::size_t at_;
  // Mutable because `source` is const yet has to keep the link it hands out.
  mutable std::unique_ptr<TransportError> next_;
};

std::string send_failure_text(const vintrel::http::SendError& error) {
  if (const auto* transport = error.get_if<vintrel::http::SendError::Transport>()) {
    // `display` would index an empty chain out of range, so a fixed text stands in.
    if (transport->error.chain.empty()) return "request failed";
    return errors::describe_error(TransportError(transport->error, 0));
  }
  if (error.get_if<vintrel::http::SendError::HeadersTimedOut>()) return "request timed out";
  // What remains after a transport error and a time-out is a cancelled request.
  return "request cancelled";
}

TestResult failure(std::optional<std::uint16_t> status, std::string message) {
  return TestResult{false, status, std::move(message), {}};
}

// Called for any status but 200. The order runs from causes the user can fix to general ones: 401
// and 403 blame the key, 402 the balance, 503 the server, and 404 or 429 fall to the general text.
// Each message includes the number.
TestResult status_failure(std::uint16_t status) {
  const std::string code = std::to_string(status);
  if (status == 401 || status == 403) return failure(status, fill_text(kBadKey, {code}));
  if (status == 402) return failure(status, fill_text(kNoBalance, {code}));
  if (status >= 500 && status <= 599) return failure(status, fill_text(kServerFault, {code}));
  return failure(status, fill_text(kOtherStatus, {code}));
}

// The element's name: "name" when that key exists (a non-text "name" skips the element), else
// "model".
const Json* ollama_name(const Json& element) {
  auto name = element.find("name");
  if (name == element.end()) name = element.find("model");
  if (name == element.end() || !name->is_string()) return nullptr;
  // Points into `element`, so it is valid only while the parsed document lives.
  return &*name;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A type of its own keeps the failure text from being confused with the body, which is a string as
// well.
struct ReadFailure {
  std::string message;
};

// The whole body of a reply within the probe's deadline.
vintrel::Result<std::string, ReadFailure> read_body(vintrel::http::HttpResponse& response,
                                                    const vintrel::Clock& clock,
                                                    vintrel::TimePoint deadline,
                                                    const vintrel::CancellationToken& cancel) {
  // Also used for successful replies, since this call takes both a size limit and a deadline.
  auto body = response.read_error_body(kMaxBodyBytes, clock, deadline, cancel);
  if (!body) {
    if (body.error().chain.empty()) return Err(ReadFailure{"body read failed"});
    return Err(ReadFailure{errors::describe_error(TransportError(body.error(), 0))});
  }
  return std::move(body).value();
}

// Best effort: a failed request or unreadable body leaves `models` as they were and is not
// reported. It has a time limit of its own, so a test of an Ollama service may last for both
// limits together.
void apply_running_models(const vintrel::http::HttpClient& client, std::string_view base,
                          std::vector<ModelInfo>& models, const vintrel::Clock& clock,
                          const vintrel::CancellationToken& cancel) {
  // Fixed before sending, so the time spent waiting for the headers is taken off what the body may
  // use.
  const vintrel::TimePoint deadline = clock.now() + kRunningModelsTimeout;
  auto request = vintrel::http::HttpRequest::get(std::string(base) + "/api/ps");
  auto response = client.send(std::move(request), kRunningModelsTimeout, clock, cancel);
  // The status is not checked; an error page simply fails to parse as a list of models.
  if (!response) return;
  auto body = read_body(*response, clock, deadline, cancel);
  if (!body) return;
  apply_ollama_runtime_windows(models, *body);
}

}  // namespace

// Trailing slashes go first to avoid a double one: a base ending in "/v1/" gives "/v1/models". Any
// protocol other than the two named is probed as an OpenAI-style service.
ProbeTarget probe_url(std::string_view protocol, std::string_view base_url) {
  const std::string base(vintrel::text::without_trailing_slashes(base_url));
  if (protocol == "claude") return {"POST", base + "/v1/messages"};
  if (protocol == "ollama") return {"GET", base + "/api/tags"};
  return {"GET", base + "/models"};
}

vintrel::Result<std::vector<ModelInfo>, std::string> parse_probe_models(std::string_view protocol,
                                                                        std::string_view body) {
  // The Claude probe is answered with a chat message, not a list, so its body is ignored and the
  // empty list stands for a working connection.
  if (protocol == "claude") return std::vector<ModelInfo>{};
  if (protocol == "ollama") return parse_ollama_models_body(body);
  return sorbel::parse_models_body(body);
}

// Only a body that is not JSON or has no "models" array is an error. Elements that are not objects
// or have no usable name are dropped, so an array of nothing else gives an empty list and still
// counts as success.
vintrel::Result<std::vector<ModelInfo>, std::string>
parse_ollama_models_body(std::string_view body) {
  auto doc = vintrel::json::parse_strict(body);
  if (!doc) return Err(std::move(doc).error().message);
  // The lookup runs only on an object; for any other value the end iterator is a placeholder, and
  // the next check rejects it.
  const auto list = doc->is_object() ? doc->find("models") : doc->end();
  if (!doc->is_object() || list == doc->end() || !list->is_array()) {
    return Err(std::string(kNoModelsArray));
  }
  std::vector<ModelInfo> models;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const Json* name = ollama_name(element);
    if (name == nullptr) continue;
    ModelInfo model;
    model.id = name->get<std::string>();
    model.display_name = model.id;
    const auto capabilities = element.find("capabilities");
    if (capabilities != element.end() && capabilities->is_array()) {
      std::vector<std::string> listed;
      for (const Json& item : *capabilities) {
        if (item.is_string()) listed.push_back(item.get<std::string>());
      }
      // A capabilities array, even an empty one, yields "text"; without one the modalities are
      // left alone. For example, ["completion","vision"] gives "text" and "image".
      model.modalities.emplace_back("text");
      if (contains(listed, "vision")) model.modalities.emplace_back("image");
      // A model that can also complete text stays usable for chat, so only ["embedding"] without
      // "completion" changes the type.
      if (contains(listed, "embedding") && !contains(listed, "completion")) {
        model.model_type = "embedding";
      }
    }
    models.push_back(std::move(model));
  }
  return models;
}

// Matches on the exact id and changes nothing but `context_len`; models that are not running, and
// running ones missing from the list, are passed over.
void apply_ollama_runtime_windows(std::vector<ModelInfo>& models, std::string_view body) {
  auto doc = vintrel::json::parse_strict(body);
  if (!doc || !doc->is_object()) return;
  const auto list = doc->find("models");
  if (list == doc->end() || !list->is_array()) return;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const Json* name = ollama_name(element);
    if (name == nullptr) continue;
    const auto length = element.find("context_length");
    // Negative, fractional and text lengths are not unsigned numbers, so they are skipped rather
    // than converted.
    if (length == element.end() || !length->is_number_unsigned()) continue;
    const auto value = length->get<std::uint64_t>();
    // The range check comes before the narrowing cast: 8192 is stored, while 4294967296 would wrap
    // to 0.
    if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) continue;
    // There is no early exit, so every entry with that id gets the length; if a name is reported
    // twice, the later value wins.
    for (ModelInfo& model : models) {
      if (model.id == name->get_ref<const std::string&>()) {
        model.context_len = static_cast<std::uint32_t>(value);
      }
    }
  }
}

TestResult provider_test(providers::ProviderDto dto, const std::optional<std::string>& name,
                         const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) {
  // What the settings screen shows of a stored key is bullets, never a key: it becomes the stored
  // key of the same provider while the endpoint is unchanged, else nothing is sent.
  if (providers::is_masked_or_empty(dto.api_key)) {
    // Without a stored name there is no key to look up, and the request goes out without one.
    dto.api_key =
        name ? providers::real_key_if_base_url_matches(*name, dto.base_url) : std::nullopt;
  }
  const std::string_view base_url =
      dto.base_url ? vintrel::utf8::trim(*dto.base_url) : std::string_view{};
  // Tested before any request is built, so this failure carries no status.
  if (base_url.empty()) return failure(std::nullopt, std::string(kNoBaseUrl));
  const std::string base(vintrel::text::without_trailing_slashes(base_url));
  // A key of blanks becomes empty here, and an empty key adds no authentication header, as a local
  // Ollama needs none.
  const std::string key(dto.api_key ? vintrel::utf8::trim(*dto.api_key) : std::string_view{});

  const ProbeTarget target = probe_url(dto.type, base);
  vintrel::http::HttpRequest request = target.method == "POST"
                                           ? vintrel::http::HttpRequest::post(target.url, {})
                                           : vintrel::http::HttpRequest::get(target.url);
  if (dto.type == "claude") {
    Json body = Json::object();
    body["model"] = dto.model;
    // This probe is a real chat request, so one output token keeps its cost and its reply as small
    // as possible.
    body["max_tokens"] = 1;
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", "ping"}}});
    // Replaces the request made above, whose body was empty; the headers must therefore be added
    // after this line.
    request = vintrel::http::HttpRequest::post(target.url, vintrel::json::dump(body));
    request.header("content-type", "application/json");
    request.header("anthropic-version", std::string(kAnthropicVersion));
    // Anthropic reads the key from this header, while the other protocols take a bearer token.
    if (!key.empty()) request.sensitive_header("x-api-key", key);
  } else if (!key.empty()) {
    request.bearer_auth(key);
  }

  auto client = vintrel::http::HttpClientBuilder{}.build();
  if (!client) {
    return failure(
        std::nullopt,
        fill_text(kUnreachable, {errors::describe_error(TransportError(client.error(), 0))}));
  }
  // One deadline covers headers and body together, which is why it is taken before the send.
  const vintrel::TimePoint deadline = clock.now() + kProbeTimeout;
  auto response = (*client)->send(std::move(request), kProbeTimeout, clock, cancel);
  if (!response) {
    return failure(std::nullopt, fill_text(kUnreachable, {send_failure_text(response.error())}));
  }
  const std::uint16_t status = response->status();
  // Only 200 passes; another success code such as 204 is reported as a failure with its number.
  if (status != 200) return status_failure(status);

  auto body = read_body(*response, clock, deadline, cancel);
  // The service did answer, so the status stays 200 although the test fails.
  if (!body) return failure(status, fill_text(kListUnreadable, {body.error().message}));
  auto models = parse_probe_models(dto.type, *body);
  if (!models) return failure(status, fill_text(kListUnreadable, {models.error()}));
  // Runs after the list has been parsed, so it can add context lengths but cannot turn a passed
  // test into a failed one.
  if (dto.type == "ollama") apply_running_models(**client, base, *models, clock, cancel);

  // The count must be taken before `models` is moved out in the return. An empty list, as after
  // each successful Claude probe, gets the text without a number.
  const std::string message =
      models->empty() ? std::string(kConnected)
                      : fill_text(kConnectedWithModels, {std::to_string(models->size())});
  return TestResult{true, status, message, std::move(models).value()};
}

Json to_json(const TestResult& result) {
  Json out = Json::object();
  out["ok"] = result.ok;
  // Null tells the screen that no reply arrived, as with a missing base URL or a time-out.
  out["status"] = vintrel::json::or_null(result.status);
  out["message"] = result.message;
  Json models = Json::array();
  for (const ModelInfo& model : result.models) models.push_back(sorbel::to_json(model));
  out["models"] = std::move(models);
  return out;
}

}  // namespace kelvane::provider_test
