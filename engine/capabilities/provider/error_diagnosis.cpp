/*
 * Turns failed or unexpected model answers into user messages, error codes and retry hints. Bodies
 * are parsed leniently and searched for known fields and lowercased marker phrases, with the plain
 * text as the fallback. Request URLs go through display_endpoint before they enter a message, and
 * version_suggestion builds on that same shortened form. For a stream without events, NonEventText
 * gathers the stray lines, and its diagnose step hands them to diagnose_non_event_body, which
 * tells a JSON error from a body of another kind. NonEventText is the one type here that keeps
 * state between calls.
 */
#include "engine/capabilities/provider/error_diagnosis.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "engine/capabilities/provider/retry.h"
#include "engine/config/endpoints.h"
#include "engine/i18n/runtime.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

#ifndef VINTREL_OPENROUTER_DOMAIN
#error "VINTREL_OPENROUTER_DOMAIN must name the OpenRouter gateway's domain"
#endif
#ifndef VINTREL_HOME_PAGE_URL
#error "VINTREL_HOME_PAGE_URL must name the product's home page"
#endif

namespace vintrel::provider {

using http::HttpRequest;

namespace {

using text::ascii_lower;

using i18n::ModerationSide;
using i18n::ProductMsg;
using json::Json;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Compared with a lowercased body, so this phrase must stay in lower case to match.
constexpr std::string_view kCodingPlanMissing = "user has no codingplan";
constexpr i18n::UiText kCodingPlanText{i18n::TextKey::ProviderCodingPlanMissing};

// Searched for in a body lowered by ascii_lower, so a new entry with ASCII capitals would never
// match. The same holds for the two side marker lists below.
constexpr std::array<std::string_view, 5> kModerationMarkers = {
    "data_inspection_failed", "content_filter", "content_policy_violation", "inappropriate content",
    "不安全或敏感内容"};
constexpr std::array<std::string_view, 2> kOutputSideMarkers = {"output data", "生成内容"};
constexpr std::array<std::string_view, 2> kInputSideMarkers = {"input data", "输入内容"};

constexpr std::array<std::string_view, 4> kMissingModelPhrases = {"not exist", "not found",
                                                                  "does not exist", "no such"};

// Fragments and families match anywhere in the model name, while the prefixes below match only at
// its start, after any "vendor/" part has been removed.
constexpr std::array<std::string_view, 6> kVisionFragments = {"vision", "-vl", "vl-",
                                                              "ocr",    "-4v", "-4.1v"};
constexpr std::array<std::string_view, 11> kVisionPrefixes = {
    "gpt-4o",   "gemini",        "claude-3",    "claude-4",     "claude-5", "claude-6",
    "claude-7", "claude-sonnet", "claude-opus", "claude-haiku", "pixtral"};
constexpr std::array<std::string_view, 2> kVisionFamilies = {"llava", "qvq"};

// Codes and types that say the request itself is wrong: sending it again cannot help.
constexpr std::array<std::string_view, 15> kFinalErrorMarkers = {
    "invalid_api_key", "authentication", "unauthorized",    "permission",      "forbidden",
    "quota",           "billing",        "balance",         "model_not_found", "not_found",
    "invalid_request", "context_length", "data_inspection", "content_filter",  "content_policy"};

constexpr std::size_t kNonEventHeadChars = 200;
constexpr std::string_view kAttributionTitle = "Vintrel";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Parses without throwing; a document that is no JSON reads as "discarded".
Json parse_lenient(std::string_view text) {
  return json::parse_or_discarded(text);
}

// A `code` value: a non-empty string, or a number written in decimal.
std::optional<std::string> code_text(const Json* code) {
  if (code == nullptr) return std::nullopt;
  if (code->is_string()) {
    const std::string& text = code->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  // A number keeps its JSON spelling, so 429 gives "429".
  if (code->is_number()) return code->dump();
  return std::nullopt;
}

// The HTTP status an error object's `code` names: an unsigned integer, or the text of one with
// an optional "+", from 100 to 599.
std::optional<std::uint16_t> status_code(const Json* code) {
  if (code == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  // Negative and fractional numbers are not unsigned and end in the last branch as no status.
  if (code->is_number_unsigned()) {
    value = code->get<std::uint64_t>();
  } else if (code->is_string()) {
    std::string_view text = code->get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    // The length limit is checked before the digits are added up, so value stays at or below 99999
    // and cannot overflow. "+429" loses its sign and gives 429; a lone "+" is empty by now and
    // gives none.
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
  } else {
    return std::nullopt;
  }
  // Service codes such as 1234 are numbers but no HTTP status. They give none here, and the caller
  // then judges by the code and type texts instead.
  if (value < 100 || value > 599) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Strings returned by curl_url_get belong to libcurl's allocator and must be released with
// curl_free, not delete or free.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The parsed URL, or null when `url` is none.
CurlUrl parse_url(std::string_view url) {
  CurlUrl handle(curl_url());
  if (!handle) return nullptr;
  // libcurl needs a null-terminated string, which a string_view does not promise, hence the copy.
  // CURLU_NON_SUPPORT_SCHEME lets schemes through that libcurl cannot transfer, but text with no
  // scheme at all is still refused.
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

std::optional<std::string> url_part(const CurlUrl& handle, CURLUPart part) {
  char* raw = nullptr;
  // A part the URL does not have is reported as an error code by libcurl, so it reads as none
  // here.
  if (curl_url_get(handle.get(), part, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(owned.get());
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view without_suffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::string product_text(const ProductMsg& msg) {
  return i18n::t_with(i18n::current_locale(), msg).into_string();
}

}  // namespace

// The limit counts bytes and leaves out the ellipsis: 2049 ASCII bytes become 2048 plus the 3
// bytes of "…", 2051 in all. Text of exactly 2048 bytes is returned whole.
std::string truncate_msg(std::string_view text) {
  if (text.size() <= kMaxErrorMessageBytes) return std::string(text);
  std::string out(utf8::truncate(text, kMaxErrorMessageBytes));
  out.append(kEllipsis);
  return out;
}

// Type "invalid_request_error", code 400 and message " bad model " give
// "[invalid_request_error/400] bad model". Without a message only the prefix remains, and the cut
// applies to prefix and message together.
std::string format_error_object(const Json& error) {
  const std::string* raw_message = json::string_member(error, "message");
  const std::string_view message =
      raw_message != nullptr ? utf8::trim(*raw_message) : std::string_view();
  const std::string* type = json::string_member(error, "type");
  const bool has_type = type != nullptr && !type->empty();
  const std::optional<std::string> code = code_text(json::member(error, "code"));

  std::string prefix;
  if (has_type && code) {
    prefix = "[" + *type + "/" + *code + "] ";
  } else if (has_type) {
    prefix = "[" + *type + "] ";
  } else if (code) {
    prefix = "[" + *code + "] ";
  }
  return truncate_msg(prefix + std::string(message));
}

std::optional<std::string> error_code_of(const Json& error) {
  // provider_error_code passes `error` and `detail` whatever their JSON type, so a plain string
  // has to yield none here for the search to go on.
  if (!error.is_object()) return std::nullopt;
  if (std::optional<std::string> code = code_text(json::member(error, "code"))) return code;
  const std::string* type = json::string_member(error, "type");
  if (type != nullptr && !type->empty()) return *type;
  return std::nullopt;
}

// The first place that yields a code wins. An `error` object without a usable code or type does
// not stop the search, so {"error":{"message":"x"},"code":"quota"} gives "quota".
std::optional<std::string> provider_error_code(const Json& body) {
  if (const Json* error = json::member(body, "error")) {
    if (std::optional<std::string> code = error_code_of(*error)) return code;
  }
  if (const Json* detail = json::member(body, "detail")) {
    if (std::optional<std::string> code = error_code_of(*detail)) return code;
  }
  return code_text(json::member(body, "code"));
}

std::string extract_error_detail(std::string_view body) {
  const Json parsed = parse_lenient(utf8::trim(body));
  if (parsed.is_object()) {
    // A `detail` that is neither text nor an object, such as an array, falls through to `error`
    // and then to `message`. A `detail` string ends the search even when it is empty.
    if (const Json* detail = json::member(parsed, "detail")) {
      if (detail->is_string())
        return truncate_msg(utf8::trim(detail->get_ref<const std::string&>()));
      if (detail->is_object()) return format_error_object(*detail);
    }
    if (const Json* error = json::member(parsed, "error")) {
      if (error->is_object()) return format_error_object(*error);
      if (error->is_string()) return truncate_msg(utf8::trim(error->get_ref<const std::string&>()));
    }
    if (json::string_member(parsed, "message") != nullptr) return format_error_object(parsed);
  }
  // Reached for text that is no JSON object and for objects without a usable field; the body is
  // then shown as received, cut but not trimmed.
  return truncate_msg(body);
}

std::optional<std::string> content_block_message(std::string_view body) {
  const std::string lower = ascii_lower(body);
  if (!text::contains_any(lower, kModerationMarkers)) return std::nullopt;
  ModerationSide side = ModerationSide::Unclear;
  // The output side is tested first, so a body that names both sides counts as output, and one
  // that names neither stays Unclear. The lowercased copy serves only the search; the message
  // carries the trimmed original.
  if (text::contains_any(lower, kOutputSideMarkers)) {
    side = ModerationSide::Output;
  } else if (text::contains_any(lower, kInputSideMarkers)) {
    side = ModerationSide::Input;
  }
  return product_text(ProductMsg{ProductMsg::ContentBlocked{side, utf8::trim(body)}});
}

std::string friendly_http_error(std::uint16_t status, std::string_view body) {
  // The moderation check comes before the status, so a refusal sent with 401 or 402 still gets the
  // content-blocked text.
  if (std::optional<std::string> blocked = content_block_message(body)) return std::move(*blocked);
  const std::string code = std::to_string(status);
  switch (status) {
  case 403:
    // Only a 403 with this phrase gets its own text. Another 403 leaves the switch and ends in the
    // general form, such as "HTTP 403: denied".
    if (contains(ascii_lower(body), kCodingPlanMissing)) return std::string(kCodingPlanText);
    break;
  case 401: {
    const std::string_view trimmed = utf8::trim(body);
    std::string text = i18n::t_format(i18n::TextKey::ProviderUnauthorized, {code});
    if (!trimmed.empty()) text += i18n::t_format(i18n::TextKey::DetailSuffix, {trimmed});
    return text;
  }
  case 402: return i18n::t_format(i18n::TextKey::ProviderPaymentRequired, {code});
  default: break;
  }
  return "HTTP " + code + ": " + std::string(body);
}

std::string display_endpoint(std::string_view url) {
  if (const CurlUrl handle = parse_url(url)) {
    // Setting a part to null removes it from the handle, so the URL read back below is put
    // together without it.
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (std::optional<std::string> shown = url_part(handle, CURLUPART_URL)) return *shown;
  }
  // Not a URL the parser takes: credentials may still sit before an "@" of the authority.
  std::string out(url.substr(0, url.find_first_of("?#")));
  // Example: "user:pw@host/v1?k=1" has no scheme and is refused by the parser. The cut at "?"
  // leaves "user:pw@host/v1", the search starts at 0, the first "/" is at 12 and the "@" at 7, so
  // the first 8 characters go and "host/v1" remains.
  const std::size_t scheme_end = out.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t path = out.find('/', start);
  // Searching backwards from the first "/" of the path keeps an "@" that belongs to the path:
  // "host/@org" stays as it is.
  const std::size_t at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  return out;
}

std::optional<std::string> version_suggestion(std::string_view url) {
  const std::string shown = display_endpoint(url);
  // base is a view into shown, so shown must stay alive and unchanged until the result is built.
  std::string_view base = shown;
  if (base.ends_with("/chat/completions")) {
    base = without_suffix(base, "/chat/completions");
  } else {
    base = without_suffix(base, "/responses");
  }
  base = text::without_trailing_slashes(base);

  const CurlUrl handle = parse_url(base);
  if (!handle) return std::nullopt;
  const std::string path = url_part(handle, CURLUPART_PATH).value_or("");
  std::size_t pos = 0;
  // Walks the segments between slashes; for "/api" these are "" and "api". Equality with the
  // path's size is allowed so that the empty segment after a final slash is visited too, and pos
  // then moves past the end and stops the loop.
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view segment = std::string_view(path).substr(pos, slash - pos);
    // Only "v" and one digit are checked, so "v1beta" counts as a version while "vision" does not.
    if (segment.size() >= 2 && segment[0] == 'v' && segment[1] >= '0' && segment[1] <= '9') {
      return std::nullopt;
    }
    pos = slash + 1;
  }
  return std::string(base) + "/v1";
}

// The code is compared as given and the message in lower case. "Model x does not exist" matches,
// but "Resource not found" does not, because the word "model" is required beside the phrase.
bool names_a_missing_model(std::string_view message, std::optional<std::string_view> code) {
  if (code && contains(*code, "model_not_found")) return true;
  const std::string lower = ascii_lower(message);
  if (contains(lower, "no endpoints found")) return true;
  return contains(lower, "model") && text::contains_any(lower, kMissingModelPhrases);
}

// Narrower than names_a_missing_model: a "no endpoints found" message that also mentions "data
// policy" is accepted there but refused here.
bool no_endpoint_for_the_model(std::string_view message) {
  const std::string lower = ascii_lower(message);
  return contains(lower, "no endpoints found") && !contains(lower, "data policy");
}

std::string model_unavailable_message(std::uint16_t status, std::string_view body) {
  return product_text(ProductMsg{ProductMsg::ModelUnavailable{status, body}});
}

std::string endpoint_not_found_message(std::uint16_t status, std::string_view request_url,
                                       std::string_view body) {
  // The message fields only view these two strings, so both are kept as locals until product_text
  // has built its text.
  const std::optional<std::string> suggestion = version_suggestion(request_url);
  const std::string endpoint = display_endpoint(request_url);
  return product_text(ProductMsg{ProductMsg::EndpointNotFound{
      .status = status,
      .suggestion = suggestion ? std::optional<std::string_view>(*suggestion) : std::nullopt,
      .endpoint = endpoint,
      .body = body}});
}

ProviderError authentication_expired_error(std::uint16_t status) {
  return ProviderError{.message = product_text(ProductMsg{ProductMsg::AuthenticationExpired{}}),
                       .code = "authentication_expired",
                       .http_status = status,
                       .retry_after = std::nullopt,
                       .attempts = 0,
                       .retryable = false};
}

bool model_suggests_vision(std::string_view model) {
  const std::string lower = ascii_lower(model);
  std::string_view name = lower;
  // Drops everything up to the last slash, so a vendor name cannot cause a match:
  // "openai/gpt-4o-mini" is tested as "gpt-4o-mini" and matches the "gpt-4o" prefix.
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (text::contains_any(name, kVisionFragments) || text::contains_any(name, kVisionFamilies)) {
    return true;
  }
  for (const std::string_view prefix : kVisionPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view openrouter_domain() {
  return VINTREL_OPENROUTER_DOMAIN;
}

std::string_view product_home_page() {
  return VINTREL_HOME_PAGE_URL;
}

// The host itself is compared, not the URL's text, so the domain appearing in a path or query adds
// no headers. A base URL that cannot be parsed or has no host returns the request unchanged.
HttpRequest apply_openrouter_attribution(std::string_view base_url, HttpRequest request) {
  const CurlUrl handle = parse_url(base_url);
  if (!handle) return request;
  const std::optional<std::string> host = url_part(handle, CURLUPART_HOST);
  if (!host || !config::host_matches_domain(*host, openrouter_domain())) return request;
  request.sensitive_header("HTTP-Referer", std::string(product_home_page()));
  request.sensitive_header("X-Title", std::string(kAttributionTitle));
  return request;
}

void NonEventText::add_line(std::string_view line) {
  const std::string_view trimmed = utf8::trim(line);
  if (trimmed.empty() || trimmed.starts_with(':') || trimmed.starts_with("event:") ||
      trimmed.starts_with("id:") || trimmed.starts_with("retry:")) {
    return;
  }
  // The limit is tested before a line is added, not after. With 1999 characters gathered, one more
  // line may add a space and 2000 characters, 4000 in all; after that, further lines are dropped.
  if (utf8::char_count(text_) >= kMaxNonEventLineChars) return;
  if (!text_.empty()) text_ += ' ';
  text_ += utf8::take_chars(trimmed, kMaxNonEventLineChars);
}

// Meant to run once, after the last line was added: text_ is kept, so a second call would append
// the diagnosis again. A false result leaves out untouched.
bool NonEventText::diagnose(LineSplitter& lines, std::string_view request_url,
                            std::string_view content_type, std::vector<kernel::StreamEvent>& out) {
  // The body may have ended in the middle of a character, so the pending bytes are decoded
  // leniently. They must be read before clear() empties the splitter.
  add_line(utf8::decode_lossy(lines.pending()));
  lines.clear();
  if (text_.empty()) return false;
  for (kernel::StreamEvent& event : diagnose_non_event_body(
           NonEventBody{.text = text_, .request_url = request_url, .content_type = content_type})) {
    out.push_back(std::move(event));
  }
  return true;
}

std::vector<kernel::StreamEvent> diagnose_non_event_body(const NonEventBody& body) {
  const std::string endpoint = display_endpoint(body.request_url);
  const std::string_view start = utf8::trim_start(body.text);
  // The first character decides the branch. Gathered lines are joined with spaces, which JSON
  // allows between tokens, so an error object spread over several lines can still be parsed.
  if (start.starts_with('{') || start.starts_with('[')) {
    const std::string detail = extract_error_detail(body.text);
    const Json parsed = parse_lenient(utf8::trim(body.text));
    const Json* error = json::member(parsed, "error");
    // Some services wrap the error in `error` and others send its fields at the top level; err
    // refers to whichever is present and lives inside parsed.
    const Json& err = error != nullptr ? *error : parsed;

    std::optional<std::uint16_t> status = status_code(json::member(err, "code"));
    // Retrying is the default. JSON that was cut short yields neither status nor code and so stays
    // retryable.
    bool retryable = true;
    if (status) {
      retryable = is_retryable_status(*status);
    } else {
      // Code and type are both tested because provider_error_code returns the type only when there
      // is no code. With code 1234 and type "authentication_error", the code matches no marker but
      // the type does, so the error is final.
      const std::string code = ascii_lower(provider_error_code(parsed).value_or(""));
      const std::string* type = json::string_member(err, "type");
      const std::string type_lower = type != nullptr ? ascii_lower(*type) : std::string();
      retryable = !text::contains_any(code, kFinalErrorMarkers) &&
                  !text::contains_any(type_lower, kFinalErrorMarkers);
    }
    // A moderation refusal replaces only the message; the error code, status and retry flag stay
    // those of an upstream error.
    std::string message = content_block_message(detail).value_or("");
    if (message.empty()) {
      message = product_text(ProductMsg{ProductMsg::UpstreamErrorBody{
          .endpoint = endpoint, .detail = detail, .retryable = retryable}});
    }
    return {kernel::StreamEvent::Error{ProviderError{.message = std::move(message),
                                                     .code = "upstream_error_body",
                                                     .http_status = status,
                                                     .attempts = 0,
                                                     .retryable = retryable}}};
  }

  // A body that does not start like JSON, such as a web page, points to a wrong address, so the
  // message offers the "/v1" form when there is one and the error is not retryable.
  const std::optional<std::string> suggestion = version_suggestion(body.request_url);
  const std::string_view content_type = body.content_type.empty() ? "?" : body.content_type;
  std::string message = product_text(ProductMsg{ProductMsg::NotAnEventStream{
      .suggestion = suggestion ? std::optional<std::string_view>(*suggestion) : std::nullopt,
      .endpoint = endpoint,
      .content_type = content_type,
      .head = utf8::take_chars(body.text, kNonEventHeadChars)}});
  return {kernel::StreamEvent::Error{ProviderError{.message = std::move(message),
                                                   .code = "not_an_event_stream",
                                                   .attempts = 0,
                                                   .retryable = false}}};
}

}  // namespace vintrel::provider
