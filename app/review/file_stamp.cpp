/*
 * Feeds a file block by block into an OpenSSL SHA-256 context and spells the digest as hexadecimal
 * text, with every failure ending in the empty text.
 */
#include "app/review/file_stamp.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string_view>

#include "app/git_ops/workspace_files.h"

namespace kelvane::review {

std::string file_stamp(const std::filesystem::path& file) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  // Recorded outside the callback so that a failed update is still seen after the read returns.
  bool hashed = true;
  auto read = git_ops::read_file_blocks(file, [&](std::string_view block) {
    hashed = EVP_DigestUpdate(context.get(), block.data(), block.size()) == 1;
    return hashed;
  });
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The order matters: the digest is finished only after a complete read, so a partly read file
  // gets no stamp.
  if (!read || !hashed || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return {};
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string stamp;
  stamp.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x9f becomes "9f".
    stamp += kHex[digest[i] >> 4];
    stamp += kHex[digest[i] & 0x0F];
  }
  return stamp;
}

}  // namespace kelvane::review
