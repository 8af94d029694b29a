// Made-up secrets of each recognised form, assembled at run time so that no literal token sits in
// the sources.
#pragma once

#include <string>

namespace kelvane::secret_redact::testing {

inline std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

inline std::string anthropic_key(std::size_t rest = 40) {
  return std::string("sk-") + "ant-" + repeat('A', rest / 2) + repeat('b', rest - rest / 2);
}
inline std::string openai_key() {
  return std::string("sk-") + "proj" + repeat('Z', 32);
}
inline std::string aws_key_id() {
  return std::string("AK") + "IA" + "0123456789ABCDEF";
}
inline std::string github_token() {
  return std::string("gh") + "p_" + repeat('a', 18) + repeat('9', 18);
}
inline std::string gitlab_token() {
  return std::string("gl") + "pat-" + repeat('x', 20);
}
inline std::string slack_token() {
  return std::string("xo") + "xb-" + "1234-5678-ab";
}
inline std::string google_key() {
  return std::string("AI") + "za" + repeat('S', 35);
}

inline std::string pem_block(const std::string& label = "RSA") {
  return "-----BEGIN " + label + " PRIVATE KEY-----\nMIIEowIBAAKCAQEA7abc\nQ2xvdWQ=\n-----END " +
         label + " PRIVATE KEY-----";
}

}  // namespace kelvane::secret_redact::testing
