// The SHA-256 digest of a text, as lowercase hexadecimal: the hash that content and descriptor
// identities are named by. `Sha256` takes the bytes in pieces, for content that is streamed.
//
//   const std::string hash = sha256_hex(bytes);  // 64 digits; empty only when OpenSSL fails
//   Sha256 digest;
//   digest.update(piece);  // as often as there are pieces
//   const std::string same = digest.finish_hex();
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vintrel::capabilities {

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of every byte given so far; empty only when OpenSSL fails. Call once.
  [[nodiscard]] std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vintrel::capabilities
