#include "engine/capabilities/siphash/siphash.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace vintrel::siphash {
namespace {

constexpr std::size_t kSipOutputBytes = 8;

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

std::string openssl_failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += ": ";
    text += buffer.data();
  }
  return text;
}

// Fetching the algorithm searches OpenSSL's provider tables under a lock; a fetched algorithm is
// immutable and may be shared by threads, so it is fetched once. It is never freed: a background
// thread still hashing while the process exits would otherwise use it after the exit freed it.
EVP_MAC* sip_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

}  // namespace

Result<std::uint64_t, std::string> sip_hash(const SipKey& key, unsigned compression_rounds,
                                            unsigned finalization_rounds, std::string_view bytes) {
  EVP_MAC* mac = sip_mac();
  if (mac == nullptr) return Err(openssl_failure("SipHash unavailable"));
  const std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(mac));
  if (!context) return Err(openssl_failure("SipHash context"));
  std::size_t size = kSipOutputBytes;
  const std::array<OSSL_PARAM, 4> params = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization_rounds),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params.data()) != 1) {
    return Err(openssl_failure("SipHash init"));
  }
  if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return Err(openssl_failure("SipHash update"));
  }
  std::array<unsigned char, kSipOutputBytes> out{};
  std::size_t written = 0;
  if (EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 ||
      written != kSipOutputBytes) {
    return Err(openssl_failure("SipHash final"));
  }
  std::uint64_t value = 0;
  for (std::size_t i = kSipOutputBytes; i-- > 0;) value = (value << 8) | out[i];
  return value;
}

}  // namespace vintrel::siphash
