#include "engine/capabilities/provider/error_diagnosis.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"
#include "tests/support/scoped_locale.h"

namespace vintrel::provider {
namespace {

using http::HttpRequest;
using json::Json;
using kernel::StreamEvent;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

TEST(TruncateMsgTest, CutsLongTextsAtACharacterBoundary) {
  EXPECT_EQ(truncate_msg("short"), "short");
  const std::string exact(kMaxErrorMessageBytes, 'a');
  EXPECT_EQ(truncate_msg(exact), exact);

  for (const std::string_view character : {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(std::string(character));
    std::string long_text;
    while (long_text.size() < 5000) long_text += character;
    const std::string cut = truncate_msg(long_text);
    ASSERT_TRUE(cut.ends_with(kEllipsis));
    const std::string_view kept = std::string_view(cut).substr(0, cut.size() - kEllipsis.size());
    EXPECT_LE(kept.size(), kMaxErrorMessageBytes);
    EXPECT_GT(kept.size(), kMaxErrorMessageBytes - character.size());
    EXPECT_TRUE(long_text.starts_with(kept));
    EXPECT_TRUE(utf8::is_valid(cut));
  }
}

TEST(FormatErrorObjectTest, PrefixesTypeAndCode) {
  struct Case {
    const char* name;
    const char* object;
    const char* expected;
  };
  const Case cases[] = {
      {"type and code",
       R"({"type":"invalid_request_error","code":"context_length_exceeded","message":"  too long  "})",
       "[invalid_request_error/context_length_exceeded] too long"},
      {"type only", R"({"type":"server_error","message":"boom"})", "[server_error] boom"},
      {"code only", R"({"code":"rate_limited","message":"slow"})", "[rate_limited] slow"},
      {"numeric code", R"({"code":429,"message":"slow"})", "[429] slow"},
      {"empty type and code", R"({"type":"","code":"","message":"plain"})", "plain"},
      {"no message", R"({"type":"t"})", "[t] "},
      {"message not text", R"({"message":5})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_object(Json::parse(c.object)), c.expected);
  }
}

TEST(ErrorCodeTest, PrefersCodeThenType) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> error_code;
    std::optional<std::string> provider_code;
  };
  const Case cases[] = {
      {"error code", R"({"error":{"code":"model_not_found","type":"x"}})", std::nullopt,
       "model_not_found"},
      {"error type", R"({"error":{"type":"invalid_request_error"}})", std::nullopt,
       "invalid_request_error"},
      {"error numeric code", R"({"error":{"code":1234}})", std::nullopt, "1234"},
      {"empty code falls to type", R"({"error":{"code":"","type":"t"}})", std::nullopt, "t"},
      {"detail object", R"({"error":"text","detail":{"code":"c"}})", std::nullopt, "c"},
      {"top-level code", R"({"error":{},"code":"top"})", "top", "top"},
      {"top-level numeric code", R"({"code":500})", "500", "500"},
      {"nothing", R"({"message":"m"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = Json::parse(c.body);
    EXPECT_EQ(provider_error_code(body), c.provider_code);
    if (c.error_code) {
      EXPECT_EQ(error_code_of(body), c.error_code);
    }
  }
  EXPECT_EQ(error_code_of(Json("text")), std::nullopt);
}

TEST(ExtractErrorDetailTest, FindsTheMostUsefulMessage) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"detail text", R"({"detail":"  Not Found "})", "Not Found"},
      {"detail object", R"({"detail":{"type":"t","message":"m"},"error":"ignored"})", "[t] m"},
      {"error object", R"({"error":{"code":"c","message":"bad key"}})", "[c] bad key"},
      {"error text", R"( {"error":" model missing "} )", "model missing"},
      {"top-level message", R"({"message":"overloaded","type":"server"})", "[server] overloaded"},
      {"other object", R"({"status":"bad"})", R"({"status":"bad"})"},
      {"array", R"([{"error":"x"}])", R"([{"error":"x"}])"},
      {"html", "<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
      {"long text is cut", std::string(3000, 'x'),
       std::string(kMaxErrorMessageBytes, 'x') + std::string(kEllipsis)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_error_detail(c.body), c.expected);
  }
}

TEST(ContentBlockMessageTest, NamesTheBlockedSide) {
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string_view> blocked;  // how the English text names what was blocked
  };
  const Case cases[] = {
      {"output side", R"({"error":{"code":"Content_Filter","message":"Output data may contain"}})",
       "blocked this reply"},
      {"input side", "data_inspection_failed: Input data may contain inappropriate content",
       "blocked this request"},
      {"Chinese output side", "检测到不安全或敏感内容（生成内容）", "blocked this reply"},
      {"Chinese input side", "输入内容包含不安全或敏感内容", "blocked this request"},
      {"side unclear", "content_policy_violation", "blocked this exchange"},
      {"no moderation", R"({"error":"rate limited"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> text = content_block_message(c.body);
    ASSERT_EQ(text.has_value(), c.blocked.has_value());
    if (!text) continue;
    EXPECT_NE(text->find(*c.blocked), std::string::npos) << *text;
    EXPECT_TRUE(text->ends_with("Original error: " + std::string(c.body))) << *text;
  }
}

TEST(FriendlyHttpErrorTest, ExplainsEachStatus) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"403 without a CodingPlan", 403, "Error: User Has No CodingPlan",
       "CodingPlan 未领取或已失效（HTTP 403）。请运行 /login 重新登录并领取 CodingPlan。"},
      {"403 otherwise", 403, " forbidden ", "HTTP 403:  forbidden "},
      {"401 with a body", 401, "  invalid key \n",
       "API key 未授权或已失效（HTTP 401）：invalid key"},
      {"401 with a blank body", 401, " \n", "API key 未授权或已失效（HTTP 401）"},
      {"402 hides its body", 402, "balance: -3.20 USD", "账户余额不足（HTTP 402）"},
      {"other status", 500, "upstream died", "HTTP 500: upstream died"},
      {"other status, empty body", 404, "", "HTTP 404: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(friendly_http_error(c.status, c.body), c.expected);
  }
  // The same statuses in English.
  {
    const kelvane::testing::ScopedLocale english(i18n::Locale::English);
    EXPECT_EQ(friendly_http_error(401, "  invalid key \n"),
              "The API key is not authorised or no longer valid (HTTP 401): invalid key");
    EXPECT_EQ(friendly_http_error(402, "balance: -3.20 USD"),
              "Insufficient account balance (HTTP 402)");
  }
  // Moderation wins over the status.
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  const std::string blocked = friendly_http_error(400, "content_filter: output data flagged");
  EXPECT_NE(blocked.find("blocked this reply"), std::string::npos) << blocked;
  EXPECT_FALSE(blocked.starts_with("HTTP"));
}

TEST(DisplayEndpointTest, ShowsNoCredentialsQueryOrFragment) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat/completions",
       "https://api.example.com/v1/chat/completions"},
      {"https://user:secret@api.example.com/v1?key=sk-1#frag", "https://api.example.com/v1"},
      {"https://api.example.com", "https://api.example.com/"},
      {"http://127.0.0.1:11434/api/chat?x=1", "http://127.0.0.1:11434/api/chat"},
      {"not a url?key=secret", "not a url"},
      {"user:secret@api.example.com/v1?key=1", "api.example.com/v1"},
      {"bad url://user:pw@host:x/p#f", "bad url://host:x/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(display_endpoint(c.url), c.expected);
  }
}

TEST(VersionSuggestionTest, AddsV1OnlyWithoutAVersion) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
      {"https://api.example.com/", "https://api.example.com/v1"},
      {"https://api.example.com/chat/completions", "https://api.example.com/v1"},
      {"https://api.example.com/openai/responses", "https://api.example.com/openai/v1"},
      {"https://key:sk@api.example.com/?token=t", "https://api.example.com/v1"},
      {"https://api.example.com/v1/chat/completions", std::nullopt},
      {"https://open.example.com/api/paas/v4/chat/completions", std::nullopt},
      {"https://api.example.com/video", "https://api.example.com/video/v1"},
      {"no url at all", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(version_suggestion(c.url), c.expected);
  }
}

TEST(MissingModelTest, ReadsMessagesAndCodes) {
  EXPECT_TRUE(names_a_missing_model("anything", "model_not_found"));
  EXPECT_TRUE(names_a_missing_model("No endpoints found for foo/bar.", std::nullopt));
  EXPECT_TRUE(names_a_missing_model("The Model `x` does not exist", std::nullopt));
  EXPECT_TRUE(names_a_missing_model("model 'x' not found, try pulling it first", std::nullopt));
  EXPECT_TRUE(names_a_missing_model("no such model", std::nullopt));
  EXPECT_FALSE(names_a_missing_model("file not found", std::nullopt));
  EXPECT_FALSE(names_a_missing_model("model overloaded", "server_error"));

  EXPECT_TRUE(no_endpoint_for_the_model("No endpoints found for x/y."));
  EXPECT_FALSE(no_endpoint_for_the_model(
      "No endpoints found matching your data policy (Free model publication)"));
  EXPECT_FALSE(no_endpoint_for_the_model("model not found"));
}

TEST(CatalogueTextTest, FillsTheProductTexts) {
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  const std::string unavailable = model_unavailable_message(404, "no endpoint");
  EXPECT_NE(unavailable.find("(HTTP 404)"), std::string::npos) << unavailable;
  EXPECT_TRUE(unavailable.ends_with(" The server said: no endpoint")) << unavailable;

  const std::string missing =
      endpoint_not_found_message(404, "https://u:pw@api.example.com/chat/completions?k=s", "nope");
  EXPECT_NE(missing.find("POST https://api.example.com/chat/completions."), std::string::npos)
      << missing;
  EXPECT_NE(missing.find(" — try https://api.example.com/v1;"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("pw"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("k=s"), std::string::npos) << missing;

  const std::string versioned =
      endpoint_not_found_message(404, "https://api.example.com/v1/chat/completions", "");
  EXPECT_EQ(versioned.find(" — try "), std::string::npos) << versioned;

  EXPECT_EQ(authentication_expired_error(401),
            (ProviderError{.message = "Authentication expired — please run /login to sign in again",
                           .code = "authentication_expired",
                           .http_status = 401}));
}

TEST(ModelSuggestsVisionTest, GuessesFromTheName) {
  struct Case {
    const char* model;
    bool expected;
  };
  const Case cases[] = {
      {"qwen/Qwen2.5-VL-72B-Instruct", true},
      {"qwen/qwen2.5-72b-instruct", false},
      {"llama-3.2-11b-vision", true},
      {"glm-4", false},
      {"glm-4.1v-thinking", true},
      {"cogvlm-4v", true},
      {"deepseek-ocr", true},
      {"openai/gpt-4o-mini", true},
      {"gpt-4.1", false},
      {"google/gemini-2.5-pro", true},
      {"anthropic/claude-sonnet-4.5", true},
      {"claude-3-5-haiku", true},
      {"claude-2.1", false},
      {"vl-model/plain", false},  // only the last segment counts
      {"pixtral-large", true},
      {"llava:13b", true},
      {"qvq-72b-preview", true},
      {"llama3.1:8b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(model_suggests_vision(c.model), c.expected);
  }
}

TEST(OpenRouterAttributionTest, AddsSensitiveHeadersOnTheGatewayOnly) {
  struct Case {
    std::string base_url;
    bool attributed;
  };
  const std::string domain(openrouter_domain());
  const Case cases[] = {
      {"https://" + domain + "/api/v1", true},
      {"https://EU." + domain + "/api/v1", true},
      {"https://not" + domain + "/api/v1", false},
      {"https://api.example.com/v1", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    const HttpRequest request =
        apply_openrouter_attribution(c.base_url, HttpRequest::post(c.base_url, "{}"));
    if (!c.attributed) {
      EXPECT_TRUE(request.headers().empty());
      continue;
    }
    ASSERT_EQ(request.headers().size(), 2u);
    EXPECT_EQ(request.headers()[0].name, "HTTP-Referer");
    EXPECT_EQ(request.headers()[0].value, product_home_page());
    EXPECT_TRUE(request.headers()[0].sensitive);
    EXPECT_EQ(request.headers()[1].name, "X-Title");
    EXPECT_EQ(request.headers()[1].value, "Vintrel");
    EXPECT_TRUE(request.headers()[1].sensitive);
  }
}

ProviderError only_error(const std::vector<StreamEvent>& events) {
  EXPECT_EQ(events.size(), 1u);
  const auto* error = events.empty() ? nullptr : events.front().get_if<StreamEvent::Error>();
  EXPECT_NE(error, nullptr);
  return error != nullptr ? error->error : ProviderError{};
}

TEST(DiagnoseNonEventBodyTest, ReadsErrorBodies) {
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint16_t> status;
    bool retryable;
  };
  const Case cases[] = {
      {"numeric status code", R"({"error":{"code":429,"message":"slow down"}})", 429, true},
      {"status code as text", R"({"error":{"code":"+503","message":"busy"}})", 503, true},
      {"final status code", R"({"error":{"code":404,"message":"gone"}})", 404, false},
      {"used-up quota", R"({"error":{"code":"insufficient_quota","message":"pay"}})", std::nullopt,
       false},
      {"final type", R"({"error":{"type":"Authentication_Error","message":"bad"}})", std::nullopt,
       false},
      {"unknown code", R"({"error":{"code":"overloaded","message":"later"}})", std::nullopt, true},
      {"code out of range", R"({"error":{"code":600,"message":"odd"}})", std::nullopt, true},
      {"no error member", R"({"code":"502","message":"bad gateway"})", 502, true},
      {"array", R"(  [{"message":"x"}])", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderError error = only_error(diagnose_non_event_body(
        {.text = c.text, .request_url = "https://u:pw@api.example.com/v1/chat/completions?k=1"}));
    EXPECT_EQ(error.code, "upstream_error_body");
    EXPECT_EQ(error.http_status, c.status);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.attempts, 0u);
    EXPECT_TRUE(
        error.message.starts_with("The upstream answered with an error instead of a stream: "))
        << error.message;
    EXPECT_TRUE(error.message.find("(POST https://api.example.com/v1/chat/completions)") !=
                std::string::npos)
        << error.message;
    // Only an error that a retry may mend tells the user to try again.
    EXPECT_EQ(error.message.find("try again shortly") != std::string::npos, c.retryable)
        << error.message;
  }
}

TEST(DiagnoseNonEventBodyTest, ExplainsModerationAndNonStreams) {
  const kelvane::testing::ScopedLocale english(i18n::Locale::English);
  const ProviderError blocked = only_error(diagnose_non_event_body(
      {.text = R"({"error":{"code":"data_inspection_failed","message":"Output data may contain"}})",
       .request_url = "https://api.example.com/v1/chat/completions"}));
  EXPECT_NE(blocked.message.find("blocked this reply"), std::string::npos) << blocked.message;
  EXPECT_FALSE(blocked.retryable);

  const std::string page = "<!doctype html><title>Console</title>" + std::string(400, 'x');
  const ProviderError not_stream = only_error(diagnose_non_event_body(
      {.text = page, .request_url = "https://key:s3cr3t@gw.example.com/chat/completions?t=1"}));
  EXPECT_EQ(not_stream.code, "not_an_event_stream");
  EXPECT_EQ(not_stream.http_status, std::nullopt);
  EXPECT_FALSE(not_stream.retryable);
  EXPECT_NE(not_stream.message.find("POST https://gw.example.com/chat/completions returned"),
            std::string::npos)
      << not_stream.message;
  EXPECT_NE(not_stream.message.find("(content-type: ?)"), std::string::npos);
  EXPECT_NE(not_stream.message.find("it began with: " + page.substr(0, 200) + "."),
            std::string::npos);
  EXPECT_NE(not_stream.message.find(" — try https://gw.example.com/v1;"), std::string::npos)
      << not_stream.message;
  EXPECT_EQ(not_stream.message.find("s3cr3t"), std::string::npos);

  const ProviderError typed = only_error(
      diagnose_non_event_body({.text = "hello",
                               .request_url = "https://api.example.com/v1/chat/completions",
                               .content_type = "text/plain"}));
  EXPECT_NE(typed.message.find("(content-type: text/plain)"), std::string::npos);
  EXPECT_EQ(typed.message.find(" — try "), std::string::npos);
}

}  // namespace
}  // namespace vintrel::provider
