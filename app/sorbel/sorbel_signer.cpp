#include "app/sorbel/sorbel_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::kernel_host::signer {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::provider::RequestSigningError;
using vintrel::provider::SignedAuth;
using vintrel::provider::SigningErrorKind;
using vintrel::provider::UnauthorizedRecovery;

constexpr vintrel::i18n::UiText kBrokenKeyHead{vintrel::i18n::TextKey::BrokenSignKeyHead};
constexpr vintrel::i18n::UiText kBrokenKeyTail{vintrel::i18n::TextKey::BrokenSignKeyTail};

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<std::string> random_nonce_bytes() {
  std::string bytes(kNonceBytes, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  return bytes;
}

std::string timestamp_text(const vintrel::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::to_string(millis < 0 ? 0 : millis);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  ::EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, ::EVP_sha256(), nullptr);
  return hex(digest.data(), size);
}

std::string canonical_text(std::string_view path, std::string_view timestamp,
                           std::string_view nonce, std::string_view key_id,
                           std::string_view body_digest) {
  std::string text = "POST";
  for (std::string_view part : {path, timestamp, nonce, key_id, body_digest}) {
    text.push_back('\n');
    text.append(part);
  }
  return text;
}

void LastRequestIdSlot::set(std::string id) {
  const std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

std::optional<std::string> LastRequestIdSlot::get() const {
  const std::lock_guard lock(mutex_);
  return id_;
}

DesktopSorbelSigner::DesktopSorbelSigner(std::string key_id, std::string signing_secret,
                                         std::string device_id, std::string path,
                                         std::shared_ptr<const vintrel::Clock> clock,
                                         NonceSource nonce)
    : key_id_(std::move(key_id)), signing_secret_(std::move(signing_secret)),
      device_id_(std::move(device_id)), path_(std::move(path)), clock_(std::move(clock)),
      nonce_(nonce ? std::move(nonce) : NonceSource(random_nonce_bytes)) {}

Result<SignedAuth, RequestSigningError> DesktopSorbelSigner::sign(std::string_view body) {
  const std::string timestamp = timestamp_text(*clock_);
  const std::optional<std::string> nonce_bytes = nonce_();
  if (!nonce_bytes) {
    // Without fresh randomness a nonce could repeat, and a repeated nonce lets a captured request
    // be replayed: refuse to sign rather than send a weak signature.
    return Err(RequestSigningError{
        SigningErrorKind::RequestSigningFailed,
        std::string(vintrel::i18n::t(vintrel::i18n::TextKey::SignNoRandomness))});
  }
  const std::string nonce = vintrel::base64::encode(*nonce_bytes);

  auto key = vintrel::base64::decode(vintrel::utf8::trim(signing_secret_));
  if (!key) {
    return Err(RequestSigningError{SigningErrorKind::RequestSigningFailed,
                                   std::string(kBrokenKeyHead) + key.error().message +
                                       std::string(kBrokenKeyTail)});
  }

  const std::string canonical = canonical_text(path_, timestamp, nonce, key_id_, sha256_hex(body));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  const unsigned char* done = ::HMAC(::EVP_sha256(), key->data(), static_cast<int>(key->size()),
                                     reinterpret_cast<const unsigned char*>(canonical.data()),
                                     canonical.size(), mac.data(), &mac_size);
  if (done == nullptr) {
    return Err(
        RequestSigningError{SigningErrorKind::RequestSigningFailed,
                            std::string(vintrel::i18n::t(vintrel::i18n::TextKey::SignHmacFailed))});
  }

  SignedAuth auth;
  auth.headers = {
      {"X-Sb-KeyId", key_id_},
      {"X-Sb-Ts", timestamp},
      {"X-Sb-Nonce", nonce},
      {"X-Sb-Sign", hex(mac.data(), mac_size)},
      {"X-Sb-Sign-Version", std::string(kSignVersion)},
      {"X-Sb-Device-Id", device_id_},
  };
  return auth;
}

SbRequestIdTagger::SbRequestIdTagger(std::optional<DesktopSorbelSigner> signer,
                                     std::shared_ptr<LastRequestIdSlot> last_request_id)
    : signer_(std::move(signer)), last_request_id_(std::move(last_request_id)) {}

Result<SignedAuth, RequestSigningError> SbRequestIdTagger::sign(std::string_view body) {
  SignedAuth auth;
  if (signer_) {
    auto signed_auth = signer_->sign(body);
    if (!signed_auth) return Err(std::move(signed_auth).error());
    auth = std::move(*signed_auth);
  }
  std::string id = sorbel_env::new_sb_request_id();
  auth.headers.emplace_back(std::string(kRequestIdHeader), id);
  if (last_request_id_) last_request_id_->set(std::move(id));
  return auth;
}

Result<UnauthorizedRecovery, RequestSigningError>
SbRequestIdTagger::recover_unauthorized(const SignedAuth& /*auth*/,
                                        const vintrel::CancellationToken& /*cancel*/) {
  return UnauthorizedRecovery::NotRecovered;
}

}  // namespace kelvane::kernel_host::signer
