#include "app/workspace/project_ids.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <array>
#include <cstdint>

namespace kelvane::workspace {
namespace {

std::string unparse(const uuid_t bytes) {
  std::array<char, 37> text{};
  ::uuid_unparse_lower(bytes, text.data());
  return std::string(text.data());
}

}  // namespace

std::string random_id() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  return unparse(bytes);
}

std::optional<std::string> name_based_uuid(std::string_view name_space, std::string_view name) {
  uuid_t space;
  if (::uuid_parse(std::string(name_space).c_str(), space) != 0) return std::nullopt;

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_MD_CTX* context = ::EVP_MD_CTX_new();
  const bool hashed = context != nullptr && ::EVP_DigestInit_ex(context, ::EVP_sha1(), nullptr) &&
                      ::EVP_DigestUpdate(context, space, sizeof space) &&
                      ::EVP_DigestUpdate(context, name.data(), name.size()) &&
                      ::EVP_DigestFinal_ex(context, digest.data(), &digest_size);
  ::EVP_MD_CTX_free(context);
  if (!hashed || digest_size < 16) return std::nullopt;

  uuid_t bytes;
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = digest[i];
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x50);  // version 5
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return unparse(bytes);
}

std::string path_project_id(std::string_view normalized_path) {
  // The id only decides which id a new project gets (stored ids are never recomputed), so a
  // failure, which would take a broken constant or an OpenSSL without SHA-1, falls back to a
  // random id rather than stopping the program.
  if (std::optional<std::string> id = name_based_uuid(kProjectIdNamespace, normalized_path)) {
    return *id;
  }
  return random_id();
}

}  // namespace kelvane::workspace
