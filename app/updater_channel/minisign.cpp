/*
 * Checks minisign signatures by splitting the key and signature files into lines, decoding their
 * base64 lines to fixed binary layouts and giving the parts to libsodium. `verify` strips an outer
 * base64 layer and hands over to `verify_texts`, which makes two Ed25519 checks with the same key:
 * first the package, then the signature joined with its trusted comment. The comment is returned
 * only after both pass. `check_public_key` runs the same key parsing without a signature, so a
 * malformed key can be refused early.
 */
#include "app/updater_channel/minisign.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/toolkit/base64.h"

namespace kelvane::updater_channel::minisign {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// A two-byte algorithm mark, the key id, then the key or signature: 2 + 8 + 32 = 42 bytes for a
// key and 2 + 8 + 64 = 74 for a signature.
constexpr std::size_t kKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using vintrel::i18n::TextKey;

vintrel::Err<std::string> failed(TextKey why) {
  return vintrel::Err(
      vintrel::i18n::t_format(TextKey::SignatureCheckFailed, {vintrel::i18n::t(why)}));
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
  // line end adds no empty line, while an empty line in the middle is kept and counts as a
  // position.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit `end + 1` would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The key line's bytes of a minisign public-key file ("Ed", the key id and the Ed25519 key); none
// when `key` is not such a file.
std::optional<std::string> key_bytes_of(std::string_view key) {
  const std::vector<std::string_view> key_lines = lines_of(key);
  // The first line is a free comment and is not looked at; the key is on the second.
  if (key_lines.size() < 2) return std::nullopt;
  auto key_bytes = vintrel::base64::decode(key_lines[1]);
  if (!key_bytes || key_bytes->size() != kKeyBytes || !key_bytes->starts_with("Ed")) {
    return std::nullopt;
  }
  return std::move(*key_bytes);
}

}  // namespace

vintrel::Result<void, std::string> check_public_key(std::string_view key_base64) {
  auto key = vintrel::base64::decode(key_base64);
  if (!key) return failed(TextKey::SignatureKeyNotBase64);
  if (!key_bytes_of(*key)) return failed(TextKey::SignatureKeyNotMinisign);
  return {};
}

vintrel::Result<Verified, std::string>
verify_texts(std::string_view key, std::string_view signature, std::string_view message) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return failed(TextKey::SignatureLibraryFailed);
  const std::optional<std::string> key_bytes = key_bytes_of(key);
  if (!key_bytes) return failed(TextKey::SignatureKeyNotMinisign);

  const std::vector<std::string_view> lines = lines_of(signature);
  // The four lines are a free comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) {
    return failed(TextKey::SignatureNotMinisign);
  }
  auto sig_bytes = vintrel::base64::decode(lines[1]);
  auto global = vintrel::base64::decode(lines[3]);
  if (!sig_bytes || sig_bytes->size() != kSignatureBytes || !global ||
      global->size() != crypto_sign_BYTES) {
    return failed(TextKey::SignatureNotMinisign);
  }
  // The marks differ only in case, and the case decides below whether the package or its digest
  // was signed.
  const std::string_view algorithm = std::string_view(*sig_bytes).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return failed(TextKey::SignatureUnknownAlgorithm);
  // Comparing the ids first lets a signature made with another key be reported as that, not as a
  // damaged package.
  if (std::string_view(*sig_bytes).substr(2, kKeyIdBytes) !=
      std::string_view(*key_bytes).substr(2, kKeyIdBytes)) {
    return failed(TextKey::SignatureOtherKey);
  }
  const unsigned char* public_key = bytes(*key_bytes) + 2 + kKeyIdBytes;
  const std::string_view sig = std::string_view(*sig_bytes).substr(2 + kKeyIdBytes);

  // Declared outside the branch because `signed_bytes` may view it until the verification below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  std::string_view signed_bytes = message;
  if (algorithm == "ED") {
    crypto_generichash(digest.data(), digest.size(), bytes(message), message.size(), nullptr, 0);
    signed_bytes = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (crypto_sign_verify_detached(bytes(sig), bytes(signed_bytes), signed_bytes.size(),
                                  public_key) != 0) {
    return failed(TextKey::SignaturePackageMismatch);
  }
  // The trusted comment is signed together with the signature, so it cannot be swapped.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 bare signature bytes followed by the comment without its
  // prefix; the algorithm mark and key id are not part of it.
  std::string global_message(sig);
  global_message += comment;
  if (crypto_sign_verify_detached(bytes(*global), bytes(global_message), global_message.size(),
                                  public_key) != 0) {
    return failed(TextKey::SignatureCommentMismatch);
  }
  return Verified{.trusted_comment = std::string(comment)};
}

vintrel::Result<Verified, std::string>
verify(std::string_view key_base64, std::string_view signature_base64, std::string_view message) {
  auto key = vintrel::base64::decode(key_base64);
  if (!key) return failed(TextKey::SignatureKeyNotBase64);
  auto signature = vintrel::base64::decode(signature_base64);
  if (!signature) return failed(TextKey::SignatureNotBase64);
  return verify_texts(*key, *signature, message);
}

}  // namespace kelvane::updater_channel::minisign
