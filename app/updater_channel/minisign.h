// Minisign signatures of update packages, verified with Ed25519 (libsodium).
//
// The public key is the text of a minisign public-key file, the signature the text of a
// ".minisig" file; the application configuration and the feed carry both as base64 of those
// texts. Both the legacy form ("Ed", the package signed as it is) and the pre-hashed form ("ED",
// its BLAKE2b-512 digest signed) are accepted. The signature's key id must be the key's, and the
// global signature over the trusted comment must verify too, as the minisign tool demands. The
// errors are in the interface language. What verifies is the trusted comment: the caller decides
// what it must say, since the signature alone binds the bytes to nothing but the key.
//
//   auto verified = minisign::verify(config_pubkey_base64, feed_signature_base64, package);
//   if (!verified) return Err(verified.error());  // "signature verification failed: ..."
//   const std::string& comment = verified->trusted_comment;  // "kelvane version:2.5.0 ..."
#pragma once

#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::updater_channel::minisign {

// What a signature that verifies vouches for besides the bytes.
struct Verified {
  std::string trusted_comment;
};

// Verifies `message` against the signature file text `signature` and the key file text `key`:
// the trusted comment the signature vouches for, or why not.
[[nodiscard]] vintrel::Result<Verified, std::string>
verify_texts(std::string_view key, std::string_view signature, std::string_view message);

// Whether `key_base64` is base64 of a minisign public-key file: nothing, or why not.
[[nodiscard]] vintrel::Result<void, std::string> check_public_key(std::string_view key_base64);

// `verify_texts` for both texts given as base64.
[[nodiscard]] vintrel::Result<Verified, std::string>
verify(std::string_view key_base64, std::string_view signature_base64, std::string_view message);

}  // namespace kelvane::updater_channel::minisign
