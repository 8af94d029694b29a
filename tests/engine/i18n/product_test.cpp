/*
 * Compares the finished wording of product messages in both languages, and checks who owns the
 * characters of the result. A table pairs each message with its full English and Chinese text; one
 * test renders the rows through english_text and chinese_text, another uses the same rows to check
 * which texts are static. The remaining tests cover ownership: composed text must not depend on
 * the arguments it was made from, and into_string must copy fixed text but hand over an owned
 * buffer. Addresses are compared where equal characters would not reveal a copy.
 */
#include "engine/i18n/product.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::i18n {
namespace {

using Msg = ProductMsg;

// One row of the table. The views are bound to string literals, so they stay valid for the whole
// run; a row filled from a temporary string would be left with a dangling view.
struct Case {
  std::string_view name;
  // The designated initializers in the rows must follow the order in which the members are
  // declared, as C++ requires. A member may be left out: the upstream row without .retryable
  // expects the wording that advises another try, so leaving it out reads as retryable.
  ProductMsg msg;
  // Optional parts vanish together with their joining words. With no suggestion, the text goes
  // from "(such as /v1 or /v4)" straight to "; check this provider's base_url", with no "try" part
  // between them. A body made of blanks and line breaks alone drops the whole "The server said:"
  // sentence.
  std::string_view english;
  // Rendered from the same message as the English text, so a detail or a server answer appears
  // here untranslated, while the wording and punctuation around it differ.
  std::string_view chinese;
};

// Every kind, and for the kinds with optional parts both with and without them. The expected texts
// are written out whole so that a changed byte anywhere shows.
const std::vector<Case>& all_cases() {
  static const std::vector<Case> cases{
      {"authentication expired",
       {Msg::AuthenticationExpired{}},
       "Authentication expired — please run /login to sign in again",
       "认证已过期，请执行 /login 重新登录"},
      {"endpoint not found, no suggestion, blank body",
       {Msg::EndpointNotFound{.status = 404,
                              .suggestion = std::nullopt,
                              .endpoint = "https://api.example.com/v1/chat/completions",
                              .body = " \n\t\r\n "}},
       "The request address does not exist (HTTP 404): POST "
       "https://api.example.com/v1/chat/completions. The base_url is most likely wrong, usually "
       "missing its version path (such as /v1 or /v4); check this provider's base_url.",
       "请求地址不存在（HTTP 404）：POST "
       "https://api.example.com/v1/chat/completions。多半是 base_url 不对，常见是少了版本路径"
       "（如 /v1、/v4）；请检查这个 provider 的 base_url。"},
      {"endpoint not found, suggestion and body with blank lines",
       {Msg::EndpointNotFound{.status = 405,
                              .suggestion = "https://api.example.com/v1",
                              .endpoint = "https://api.example.com/chat/completions",
                              .body = "\n\n\u3000 404 page not found \n\n"}},
       "The request address does not exist (HTTP 405): POST "
       "https://api.example.com/chat/completions. The base_url is most likely wrong, usually "
       "missing its version path (such as /v1 or /v4) — try https://api.example.com/v1; check "
       "this provider's base_url. The server said: 404 page not found",
       "请求地址不存在（HTTP 405）：POST "
       "https://api.example.com/chat/completions。多半是 base_url 不对，常见是少了版本路径"
       "（如 /v1、/v4），可以试试 https://api.example.com/v1；请检查这个 provider 的 "
       "base_url。服务端返回：404 page not found"},
      {"model unavailable with body",
       {Msg::ModelUnavailable{.status = 404, .body = "  No endpoints found for some/model.\n"}},
       "This model cannot be used right now (HTTP 404): the server has no endpoint for it — most "
       "likely taken down, renamed or no longer free, or unable to serve what this request needs "
       "(such as tool calls). Switch with /model. The server said: No endpoints found for "
       "some/model.",
       "这个模型现在用不了（HTTP 404）：服务端没有能接它的端点——多半已下架、改了名或不再免费，"
       "也可能不支持这次请求要用的能力（如工具调用）。用 /model 换一个模型。服务端返回：No "
       "endpoints found for some/model."},
      {"model unavailable with empty body",
       {Msg::ModelUnavailable{.status = 503, .body = ""}},
       "This model cannot be used right now (HTTP 503): the server has no endpoint for it — most "
       "likely taken down, renamed or no longer free, or unable to serve what this request needs "
       "(such as tool calls). Switch with /model.",
       "这个模型现在用不了（HTTP 503）：服务端没有能接它的端点——多半已下架、改了名或不再免费，"
       "也可能不支持这次请求要用的能力（如工具调用）。用 /model 换一个模型。"},
      {"upstream error body",
       {Msg::UpstreamErrorBody{.endpoint = "https://gw.example.com/v1/chat/completions",
                               .detail = "[rate_limit_exceeded] slow down"}},
       "The upstream answered with an error instead of a stream: [rate_limit_exceeded] slow down "
       "(POST https://gw.example.com/v1/chat/completions). Most likely a temporary outage or rate "
       "limit; try again shortly.",
       "上游没有返回流式数据，而是回了一条错误：[rate_limit_exceeded] slow down（POST "
       "https://gw.example.com/v1/chat/completions）。多半是上游临时故障或限流，稍后再试。"},
      {"upstream error body that no retry mends",
       {Msg::UpstreamErrorBody{.endpoint = "https://gw.example.com/v1/chat/completions",
                               .detail = "[invalid_api_key] bad key",
                               .retryable = false}},
       "The upstream answered with an error instead of a stream: [invalid_api_key] bad key (POST "
       "https://gw.example.com/v1/chat/completions). Sending the request again will not help; "
       "check this provider's API key, account and settings.",
       "上游没有返回流式数据，而是回了一条错误：[invalid_api_key] bad key（POST "
       "https://gw.example.com/v1/chat/completions）。重发也不会成功，请检查这个 provider 的 API "
       "key、账户和配置。"},
      {"arguments holding holes are inserted as given",
       {Msg::UpstreamErrorBody{.endpoint = "E{}", .detail = "{}"}},
       "The upstream answered with an error instead of a stream: {} (POST E{}). Most likely a "
       "temporary outage or rate limit; try again shortly.",
       "上游没有返回流式数据，而是回了一条错误：{}（POST "
       "E{}）。多半是上游临时故障或限流，稍后再试。"},
      {"content blocked, input",
       {Msg::ContentBlocked{.side = ModerationSide::Input, .detail = "data_inspection_failed"}},
       "The model provider's content moderation blocked this request (it judged what was sent may "
       "contain inappropriate content) — the provider's call, not an vintrel error. You can: 1) "
       "simply send it again (the model words it differently each time, and it often passes); 2) "
       "remove or reword what may have been misjudged (long logs, sensitive terms) and send "
       "again; 3) use /model to switch to a model from another provider. Original error: "
       "data_inspection_failed",
       "模型服务商的内容审核拦截了这次请求（判定发送的内容可能包含不当内容），这是服务商那边的判定"
       "，"
       "不是 vintrel 出错。可以：① 直接重发一次（模型每次生成的内容不同，常能通过）；② "
       "去掉或改写可能被误判的内容（如大段日志、敏感字词）后再发；③ 用 /model "
       "换一个其他服务商的模型。原始错误：data_inspection_failed"},
      {"content blocked, output",
       {Msg::ContentBlocked{.side = ModerationSide::Output, .detail = "output data flagged"}},
       "The model provider's content moderation blocked this reply (it judged the model's output "
       "may contain inappropriate content) — the provider's call, not an vintrel error. You can: "
       "1) simply send it again (the model words it differently each time, and it often passes); "
       "2) rephrase, or ask it not to paste whole files, configs or logs; 3) use /model to switch "
       "to a model from another provider. Original error: output data flagged",
       "模型服务商的内容审核拦截了这次回复（判定模型的输出可能包含不当内容），这是服务商那边的判定"
       "，"
       "不是 vintrel 出错。可以：① 直接重发一次（模型每次生成的内容不同，常能通过）；② "
       "换个说法，或让它别整段贴出原文、配置、日志；③ 用 /model "
       "换一个其他服务商的模型。原始错误：output data flagged"},
      {"content blocked, unclear",
       {Msg::ContentBlocked{.side = ModerationSide::Unclear, .detail = "content_filter"}},
       "The model provider's content moderation blocked this exchange — the provider's call, not "
       "an vintrel error. You can: 1) simply send it again (the model words it differently each "
       "time, and it often passes); 2) rephrase, or remove what may have been misjudged and send "
       "again; 3) use /model to switch to a model from another provider. Original error: "
       "content_filter",
       "模型服务商的内容审核拦截了这次对话内容，这是服务商那边的判定，不是 vintrel "
       "出错。可以：① 直接重发一次（模型每次生成的内容不同，常能通过）；② "
       "换个说法，或去掉可能被误判的内容后再发；③ 用 /model "
       "换一个其他服务商的模型。原始错误：content_filter"},
      {"not an event stream, no suggestion",
       {Msg::NotAnEventStream{.suggestion = std::nullopt,
                              .endpoint = "https://api.example.com/v1/chat/completions",
                              .content_type = "text/html",
                              .head = "<!doctype html><html>"}},
       "The upstream did not answer with a stream: POST "
       "https://api.example.com/v1/chat/completions returned no streamed data (content-type: "
       "text/html); it began with: <!doctype html><html>. A base_url missing its version path "
       "(such as /v1 or /v4) lands the request on a gateway's web page or another endpoint; "
       "check this provider's base_url.",
       "上游返回的不是流式响应：POST https://api.example.com/v1/chat/completions "
       "没有返回任何流式数据（content-type：text/html），开头是：<!doctype html><html>。若 "
       "base_url 少了版本路径（如 /v1、/v4），请求会落到网关的网页或别的接口上；请检查这个 "
       "provider 的 base_url。"},
      {"not an event stream, suggestion",
       {Msg::NotAnEventStream{.suggestion = "https://gw.example.com/v1",
                              .endpoint = "https://gw.example.com/chat/completions",
                              .content_type = "?",
                              .head = "hello"}},
       "The upstream did not answer with a stream: POST https://gw.example.com/chat/completions "
       "returned no streamed data (content-type: ?); it began with: hello. A base_url missing its "
       "version path (such as /v1 or /v4) lands the request on a gateway's web page or another "
       "endpoint — try https://gw.example.com/v1; check this provider's base_url.",
       "上游返回的不是流式响应：POST https://gw.example.com/chat/completions "
       "没有返回任何流式数据（content-type：?），开头是：hello。若 base_url 少了版本路径（如 "
       "/v1、/v4），请求会落到网关的网页或别的接口上，可以试试 "
       "https://gw.example.com/v1；请检查这个 provider 的 base_url。"},
  };
  return cases;
}

TEST(ProductCatalogueTest, RendersEveryKindInBothLanguages) {
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(c.name);
    // The temporary ProductText lives until the comparison is done, so its view can be used here.
    // Keeping the view in a variable would leave it dangling for composed texts.
    EXPECT_EQ(english_text(c.msg).view(), c.english);
    EXPECT_EQ(chinese_text(c.msg).view(), c.chinese);
  }
}

// Being static depends on the kind, not on how much is inserted: ModelUnavailable with status 503
// and an empty body still has to compose its text, because the status goes into it.
TEST(ProductCatalogueTest, OnlyAuthenticationExpiredIsStatic) {
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(c.name);
    const bool expect_static = std::holds_alternative<Msg::AuthenticationExpired>(c.msg.kind);
    EXPECT_EQ(english_text(c.msg).is_static(), expect_static);
    EXPECT_EQ(chinese_text(c.msg).is_static(), expect_static);
  }
  // A static text is the catalogue's own storage, the same on every lookup.
  const ProductMsg expired{Msg::AuthenticationExpired{}};
  // Compares pointers, not characters. Both temporaries exist at the same time during the
  // comparison, so two separate copies could not share an address.
  EXPECT_EQ(english_text(expired).view().data(), english_text(expired).view().data());
  EXPECT_EQ(chinese_text(expired).view().data(), chinese_text(expired).view().data());
}

TEST(ProductCatalogueTest, ResultOutlivesTheArguments) {
  // Only a starting value: the variable has to be declared outside the inner scope to be read
  // after the arguments are gone.
  ProductText text = ProductText::static_text("");
  {
    std::string detail = "temporary detail that goes away";
    std::string endpoint = "https://api.example.com/v1/chat/completions";
    text = english_text(ProductMsg{Msg::UpstreamErrorBody{.endpoint = endpoint, .detail = detail}});
    // Freed memory often keeps its old bytes, so a text that merely pointed at the arguments could
    // still pass by luck. Overwriting them with the same number of x's before the scope ends takes
    // that luck away.
    detail.assign(detail.size(), 'x');
    endpoint.assign(endpoint.size(), 'x');
  }
  // One search for each argument; the second includes the bracket and POST, so the endpoint must
  // also sit in its place in the sentence.
  EXPECT_NE(text.view().find("temporary detail that goes away"), std::string_view::npos);
  EXPECT_NE(text.view().find("(POST https://api.example.com/v1/chat/completions)"),
            std::string_view::npos);
}

TEST(ProductTextTest, IntoStringCopiesStaticAndHandsOverOwned) {
  static constexpr std::string_view kFixed = "fixed text";
  // Fixed storage cannot be given away, so the string is a copy and only its characters can be
  // compared.
  EXPECT_EQ(ProductText::static_text(kFixed).into_string(), kFixed);

  std::string built(64, 'b');  // past the small-string buffer, so the heap block can be tracked
  // Taken before the move, because built can no longer be relied on to show its buffer afterwards.
  const char* block = built.data();
  ProductText owned = ProductText::owned(std::move(built));
  EXPECT_FALSE(owned.is_static());
  // The text gives up its string here, so is_static is asked before this line and owned is not
  // read again.
  std::string kept = std::move(owned).into_string();
  // The block has passed through moves alone, into the text and out of it again. A copy on the way
  // would have allocated a block of its own.
  EXPECT_EQ(kept.data(), block);
}

}  // namespace
}  // namespace vintrel::i18n
