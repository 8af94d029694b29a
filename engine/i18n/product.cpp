/*
 * Turns a message about a failed model request into finished text in one of two languages. Each
 * language is one constant table of templates, and a single renderer serves both: it picks the
 * template for the message's kind and fills its slots in a fixed order. Optional parts, such as a
 * suggested address or the server's answer, are rendered first and become an empty string when
 * there is nothing to show, so the sentence around them reads well either way.
 */
#include "engine/i18n/product.h"

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace vintrel::i18n {
namespace {

// One language's texts. The templates take their arguments in the order noted beside each; every
// "{}" is filled left to right.
struct Catalogue {
  std::string_view authentication_expired;
  std::string_view endpoint_not_found;         // status, endpoint, suggestion part, body part
  std::string_view model_unavailable;          // status, body part
  std::string_view upstream_error_body;        // detail, endpoint
  std::string_view upstream_final_error_body;  // detail, endpoint
  std::string_view content_blocked;            // what was blocked, second remedy, detail
  std::string_view not_an_event_stream;        // endpoint, content type, head, suggestion part
  // Carries its own leading separator, since the templates put none before the slot; an absent
  // suggestion then leaves no stray punctuation.
  std::string_view suggestion_part;            // suggestion
  std::string_view body_part;                  // trimmed body
  // Indexed by ModerationSide.
  std::array<std::string_view, 3> blocked;
  // Uses the same index as blocked, so entry n here must suit entry n there.
  std::array<std::string_view, 3> second_remedy;
};

// Designated initialisers must follow the field order of Catalogue. A field left out would still
// compile and become an empty text, so a new field needs an entry in both tables.
constexpr Catalogue kEnglish{
    .authentication_expired = "Authentication expired — please run /login to sign in again",
    .endpoint_not_found =
        "The request address does not exist (HTTP {}): POST {}. The base_url is most likely wrong, "
        "usually missing its version path (such as /v1 or /v4){}; check this provider's "
        "base_url.{}",
    .model_unavailable =
        "This model cannot be used right now (HTTP {}): the server has no endpoint for it — most "
        "likely taken down, renamed or no longer free, or unable to serve what this request needs "
        "(such as tool calls). Switch with /model.{}",
    .upstream_error_body =
        "The upstream answered with an error instead of a stream: {} (POST {}). Most likely a "
        "temporary outage or rate limit; try again shortly.",
    .upstream_final_error_body =
        "The upstream answered with an error instead of a stream: {} (POST {}). Sending the "
        "request again will not help; check this provider's API key, account and settings.",
    // The engine names itself in lower case here; it is part of the text, not a placeholder.
    .content_blocked =
        "The model provider's content moderation blocked {} — the provider's call, not an vintrel "
        "error. You can: 1) simply send it again (the model words it differently each time, and it "
        "often passes); 2) {}; 3) use /model to switch to a model from another provider. Original "
        "error: {}",
    .not_an_event_stream =
        "The upstream did not answer with a stream: POST {} returned no streamed data "
        "(content-type: {}); it began with: {}. A base_url missing its version path (such as /v1 "
        "or /v4) lands the request on a gateway's web page or another endpoint{}; check this "
        "provider's base_url.",
    .suggestion_part = " — try {}",
    .body_part = " The server said: {}",
    .blocked = {"this request (it judged what was sent may contain inappropriate content)",
                "this reply (it judged the model's output may contain inappropriate content)",
                "this exchange"},
    .second_remedy = {"remove or reword what may have been misjudged (long logs, sensitive terms) "
                      "and send again",
                      "rephrase, or ask it not to paste whole files, configs or logs",
                      "rephrase, or remove what may have been misjudged and send again"},
};

// Slots are filled by position, so each translated template must take its arguments in the same
// order as the English one.
constexpr Catalogue kChinese{
    .authentication_expired = "认证已过期，请执行 /login 重新登录",
    .endpoint_not_found =
        "请求地址不存在（HTTP {}）：POST {}。多半是 base_url 不对，常见是少了版本路径"
        "（如 /v1、/v4）{}；请检查这个 provider 的 base_url。{}",
    .model_unavailable =
        "这个模型现在用不了（HTTP {}）：服务端没有能接它的端点——多半已下架、改了名或"
        "不再免费，也可能不支持这次请求要用的能力（如工具调用）。用 /model "
        "换一个模型。{}",
    .upstream_error_body = "上游没有返回流式数据，而是回了一条错误：{}（POST "
                           "{}）。多半是上游临时故障或限流，稍后再试。",
    .upstream_final_error_body =
        "上游没有返回流式数据，而是回了一条错误：{}（POST "
        "{}）。重发也不会成功，请检查这个 provider 的 API key、账户和配置。",
    .content_blocked = "模型服务商的内容审核拦截了{}，这是服务商那边的判定，不是 vintrel "
                       "出错。可以：① 直接重发一次（模型每次生成的内容不同，常能通过）；② {}；③ 用 "
                       "/model 换一个其他服务商的模型。原始错误：{}",
    .not_an_event_stream =
        "上游返回的不是流式响应：POST {} 没有返回任何流式数据（content-type：{}），"
        "开头是：{}。若 base_url 少了版本路径（如 "
        "/v1、/v4），请求会落到网关的网页或别的接口上{}；请检查这个 provider 的 "
        "base_url。",
    .suggestion_part = "，可以试试 {}",
    .body_part = "服务端返回：{}",
    .blocked = {"这次请求（判定发送的内容可能包含不当内容）",
                "这次回复（判定模型的输出可能包含不当内容）", "这次对话内容"},
    .second_remedy = {"去掉或改写可能被误判的内容（如大段日志、敏感字词）后再发",
                      "换个说法，或让它别整段贴出原文、配置、日志",
                      "换个说法，或去掉可能被误判的内容后再发"},
};

std::string suggestion_part(const Catalogue& c, const std::optional<std::string_view>& suggestion) {
  if (!suggestion) return {};
  return text::fill_text(c.suggestion_part, {*suggestion});
}

// A body that is empty after trimming drops the whole part, lead-in included. In English, "  gone
// " becomes " The server said: gone".
std::string body_part(const Catalogue& c, std::string_view body) {
  const std::string_view trimmed = utf8::trim(body);
  if (trimmed.empty()) return {};
  return text::fill_text(c.body_part, {trimmed});
}

// Spelling the mapping out keeps the table order independent of the enumerators' numeric values.
std::size_t side_index(ModerationSide side) {
  switch (side) {
  case ModerationSide::Input: return 0;
  case ModerationSide::Output: return 1;
  case ModerationSide::Unclear: return 2;
  }
  // Reached only by a value outside the enumerators; 2 keeps the index inside the three-entry
  // arrays and picks the neutral wording.
  return 2;
}

// Merges several lambdas into one callable. The using declaration puts their call operators into
// one overload set; without it the call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets the base types be deduced from the lambdas in the braces.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The visitor needs a lambda for each alternative of ProductMsg::Kind, all returning ProductText,
// so a new kind without one fails to compile.
ProductText render(const Catalogue& c, const ProductMsg& msg) {
  return std::visit(
      Overloaded{
          [&](const ProductMsg::AuthenticationExpired&) {
            // The view points at a string literal, so it stays valid after the call and needs no
            // copy.
            return ProductText::static_text(c.authentication_expired);
          },
          [&](const ProductMsg::EndpointNotFound& m) {
            // The strings built inside the argument list live until this full expression ends,
            // long enough for fill_text to read them.
            return ProductText::owned(text::fill_text(
                c.endpoint_not_found, {std::to_string(m.status), m.endpoint,
                                       suggestion_part(c, m.suggestion), body_part(c, m.body)}));
          },
          [&](const ProductMsg::ModelUnavailable& m) {
            // With status 404 and an empty body, the English text has "(HTTP 404)" and ends at
            // "Switch with /model."
            return ProductText::owned(text::fill_text(
                c.model_unavailable, {std::to_string(m.status), body_part(c, m.body)}));
          },
          [&](const ProductMsg::UpstreamErrorBody& m) {
            // Both templates take the detail before the endpoint, the reverse of the struct's
            // field order, so the choice between them never changes the arguments.
            return ProductText::owned(
                text::fill_text(m.retryable ? c.upstream_error_body : c.upstream_final_error_body,
                                {m.detail, m.endpoint}));
          },
          [&](const ProductMsg::ContentBlocked& m) {
            // One index picks both phrases, so the remedy fits what was blocked: Output gives 1,
            // "this reply" together with the advice to rephrase.
            const std::size_t side = side_index(m.side);
            return ProductText::owned(text::fill_text(
                c.content_blocked, {c.blocked[side], c.second_remedy[side], m.detail}));
          },
          [&](const ProductMsg::NotAnEventStream& m) {
            // Here the suggestion comes last, after the head, unlike in endpoint_not_found, where
            // the body part follows it.
            return ProductText::owned(
                text::fill_text(c.not_an_event_stream, {m.endpoint, m.content_type, m.head,
                                                        suggestion_part(c, m.suggestion)}));
          },
      },
      msg.kind);
}

}  // namespace

ProductText english_text(const ProductMsg& msg) {
  return render(kEnglish, msg);
}

ProductText chinese_text(const ProductMsg& msg) {
  return render(kChinese, msg);
}

}  // namespace vintrel::i18n
