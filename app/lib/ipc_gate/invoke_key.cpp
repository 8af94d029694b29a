#include "app/lib/ipc_gate/invoke_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace kelvane::ipc_gate {

vintrel::Result<InvokeKey, std::string> InvokeKey::generate() {
  std::array<unsigned char, kInvokeKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return vintrel::Err(std::string("no random bytes for the IPC invoke key"));
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return InvokeKey(std::move(text));
}

bool InvokeKey::matches(std::optional<std::string_view> presented) const {
  // The length is not secret (every key has the same one); only the bytes are compared in
  // constant time.
  if (!presented || presented->size() != value_.size() || value_.empty()) return false;
  return CRYPTO_memcmp(presented->data(), value_.data(), value_.size()) == 0;
}

}  // namespace kelvane::ipc_gate
