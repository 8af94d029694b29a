// The credentials of one provider request, kept so that no error message shows them.
//
// A service's error text may echo what the request carried: the configured API key, the bearer
// credential a signer put in its place, a signature header. Every error message a provider
// produces, whether from a failed answer, an error line inside the stream or a 200 body that
// holds an error, goes through `hide`, which replaces each known secret and the token after any
// "Bearer " with "***". Signers add their per-request material while the request is built, so
// the list is shared between the opening and the stream's thread.
//
//   auto secrets = std::make_shared<SecretList>(config.api_key);
//   secrets->add(signed_auth.bearer.value_or(""));
//   error.message = secrets->hide(std::move(error.message));   // "key sk-*** was refused" → "key
//   *** ..."
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::provider {

// What a hidden credential is shown as.
inline constexpr std::string_view kHiddenSecret = "***";

class SecretList {
 public:
  SecretList() = default;
  explicit SecretList(std::string_view secret) { add(secret); }

  // Remembers `secret`; an empty one, or one already known, changes nothing.
  void add(std::string_view secret);

  // `text` with every known secret and every bearer token replaced by "***".
  [[nodiscard]] std::string hide(std::string text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

// `text` with the token after each "Bearer " (any case) replaced by "***": a credential the
// service echoes that the request never held as such (a proxy's, an earlier one) is hidden too.
[[nodiscard]] std::string hide_bearer_tokens(std::string text);

}  // namespace vintrel::provider
