// The product text catalogue: the user-facing explanations of failed model requests, in English and
// Simplified Chinese.
//
// A `ProductMsg` names one explanation and carries its arguments as views of the caller's strings;
// the catalogue copies what it puts into the text. Use sites do not call the catalogue directly:
// they go through `t_with` (engine/i18n/runtime.h), which picks the language and fills
// placeholders.
//
//   ProductMsg msg{ProductMsg::ModelUnavailable{.status = 404, .body = body}};
//   std::string text = t_with(current_locale(), msg).into_string();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vintrel::i18n {

// A product text: either a view of text stored in the program for its whole run, or a string built
// for one lookup. Static texts travel without being copied until a caller decides to keep one.
class ProductText {
 public:
  // `text` must stay valid for the life of the process (a string literal or a constant table).
  [[nodiscard]] static ProductText static_text(std::string_view text) noexcept {
    return ProductText(text);
  }
  [[nodiscard]] static ProductText owned(std::string text) noexcept {
    return ProductText(std::move(text));
  }

  [[nodiscard]] std::string_view view() const noexcept {
    if (const auto* fixed = std::get_if<std::string_view>(&text_)) return *fixed;
    return std::get<std::string>(text_);
  }
  [[nodiscard]] bool is_static() const noexcept {
    return std::holds_alternative<std::string_view>(text_);
  }

  // The owned copy a caller keeps: a static text is copied, an owned one handed over.
  [[nodiscard]] std::string into_string() && {
    if (auto* built = std::get_if<std::string>(&text_)) return std::move(*built);
    return std::string(std::get<std::string_view>(text_));
  }

 private:
  explicit ProductText(std::string_view text) noexcept : text_(text) {}
  explicit ProductText(std::string text) noexcept : text_(std::move(text)) {}

  std::variant<std::string_view, std::string> text_;
};

// Which part of an exchange a provider's content moderation judged.
enum class ModerationSide : std::uint8_t {
  Input,    // what was sent
  Output,   // the model's output
  Unclear,  // the error does not say
};

// One product message. The text arguments are views that need to live only for the lookup.
struct ProductMsg {
  // The sign-in has expired.
  struct AuthenticationExpired {};

  // The request address does not exist on the server.
  struct EndpointNotFound {
    std::uint16_t status = 0;
    std::optional<std::string_view> suggestion;  // a corrected base address to try
    std::string_view endpoint;                   // the request address as shown to the user
    std::string_view body;
  };

  // The service cannot serve the requested model.
  struct ModelUnavailable {
    std::uint16_t status = 0;
    std::string_view body;
  };

  // An error answer where a stream was expected.
  struct UpstreamErrorBody {
    std::string_view endpoint;
    std::string_view detail;
    // False when the error says the request itself is wrong (a refused key, a used-up quota):
    // then the text does not tell the user to try again.
    bool retryable = true;
  };

  // A block by the provider's content moderation.
  struct ContentBlocked {
    ModerationSide side = ModerationSide::Unclear;
    std::string_view detail;
  };

  // An answer that is not an event stream at all.
  struct NotAnEventStream {
    std::optional<std::string_view> suggestion;
    std::string_view endpoint;
    std::string_view content_type;
    std::string_view head;  // the beginning of the answer body
  };

  using Kind = std::variant<AuthenticationExpired, EndpointNotFound, ModelUnavailable,
                            UpstreamErrorBody, ContentBlocked, NotAnEventStream>;

  Kind kind;
};

// The English text of a message: static for `AuthenticationExpired`, owned for every other kind.
[[nodiscard]] ProductText english_text(const ProductMsg& msg);

// The Simplified Chinese text of a message, static or owned as for `english_text`.
[[nodiscard]] ProductText chinese_text(const ProductMsg& msg);

}  // namespace vintrel::i18n
