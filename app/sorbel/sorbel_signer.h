// Request signing for the hosted model service (Sorbel).
//
// Every chat request to the hosted service carries, besides its bearer key, an HMAC-SHA-256
// signature made with the per-device key that the account service issued at login, and a fresh
// request id. `DesktopSorbelSigner` computes the six signature headers over the exact body bytes;
// `SbRequestIdTagger` is the `RequestSigner` the provider holds: it runs the signer when signing
// material exists, appends the request-id header and remembers the last id in a shared slot.
//
//   auto slot = std::make_shared<LastRequestIdSlot>();
//   auto signer = DesktopSorbelSigner(key_id, sign_key_base64, device_id, kSorbelChatPath);
//   config.signer = std::make_shared<SbRequestIdTagger>(std::move(signer), slot);
//   ... after a request: slot->get() is the id the service saw ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/sorbel_env/sorbel_env.h"
#include "engine/capabilities/provider/sign.h"
#include "engine/toolkit/clock.h"

namespace kelvane::kernel_host::signer {

// The request path every hosted-service chat request is signed for, whatever its base URL.
inline constexpr std::string_view kSorbelChatPath = "/coding/v1/chat/completions";
inline constexpr std::string_view kSignVersion = "v1";
inline constexpr std::string_view kRequestIdHeader = sorbel_env::kRequestIdHeader;
inline constexpr std::size_t kNonceBytes = 16;

// Lower-case hexadecimal SHA-256 of `bytes` (64 digits).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The text that is signed: "POST", path, timestamp, nonce, key id and body digest, each after a
// line feed, with no line feed at the end.
[[nodiscard]] std::string canonical_text(std::string_view path, std::string_view timestamp,
                                         std::string_view nonce, std::string_view key_id,
                                         std::string_view body_digest);

// The last request id a provider's tagger produced, shared with whoever created the tagger.
class LastRequestIdSlot {
 public:
  void set(std::string id);
  [[nodiscard]] std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

class DesktopSorbelSigner final : public vintrel::provider::RequestSigner {
 public:
  // Where the nonce's bytes come from; the default draws them from OpenSSL's generator.
  using NonceSource = std::function<std::optional<std::string>()>;

  // `signing_secret` is the key as base64 text; surrounding white space is ignored. The timestamp
  // is read from `clock`'s wall time.
  DesktopSorbelSigner(
      std::string key_id, std::string signing_secret, std::string device_id, std::string path,
      std::shared_ptr<const vintrel::Clock> clock = std::make_shared<const vintrel::RealClock>(),
      NonceSource nonce = {});

  [[nodiscard]] vintrel::Result<vintrel::provider::SignedAuth,
                                vintrel::provider::RequestSigningError>
  sign(std::string_view body) override;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string key_id_;
  std::string signing_secret_;
  std::string device_id_;
  std::string path_;
  std::shared_ptr<const vintrel::Clock> clock_;
  NonceSource nonce_;
};

class SbRequestIdTagger final : public vintrel::provider::RequestSigner {
 public:
  SbRequestIdTagger(std::optional<DesktopSorbelSigner> signer,
                    std::shared_ptr<LastRequestIdSlot> last_request_id);

  [[nodiscard]] vintrel::Result<vintrel::provider::SignedAuth,
                                vintrel::provider::RequestSigningError>
  sign(std::string_view body) override;

  // Never recovers: a hosted-service 401 is not retried with the same signing material, because
  // only a new login issues a new key.
  [[nodiscard]] vintrel::Result<vintrel::provider::UnauthorizedRecovery,
                                vintrel::provider::RequestSigningError>
  recover_unauthorized(const vintrel::provider::SignedAuth& auth,
                       const vintrel::CancellationToken& cancel) override;

  [[nodiscard]] bool has_signer() const { return signer_.has_value(); }

 private:
  std::optional<DesktopSorbelSigner> signer_;
  std::shared_ptr<LastRequestIdSlot> last_request_id_;
};

}  // namespace kelvane::kernel_host::signer
