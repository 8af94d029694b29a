/*
 * Scripts the loopback server's replies and recomputes a batch's signature with the openssl
 * program. check_signature rebuilds the signed text from the recorded request and calls
 * openssl_digest twice: first for the body's plain SHA-256, then for the HMAC over the text that
 * holds that digest. An empty digest means failure, while an empty check result means the
 * signature matched.
 */
#include "tests/support/fake_collector.h"

#include <optional>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"

namespace kelvane::testing {

void FakeCollector::answer(int status, std::string_view body) {
  server_.push(ConnectionScript::respond(status, body));
}

std::string FakeCollector::openssl_digest(std::string_view input, std::string_view key_hex) {
  const std::optional<std::filesystem::path> openssl = find_program("openssl");
  if (!openssl) return {};
  std::vector<std::string> argv = {openssl->string(), "dgst", "-sha256"};
  if (!key_hex.empty()) {
    // The hexkey option makes openssl decode the digits, so the HMAC key is the bytes they spell,
    // not their text.
    argv.insert(argv.end(), {"-mac", "HMAC", "-macopt", "hexkey:" + std::string(key_hex)});
  }
  const TempDir dir;
  const ChildResult result = run_program(argv, {"HOME=" + dir.path().string()}, input, dir.path());
  if (result.exit_code != 0) return {};
  // "SHA2-256(stdin)= <hex>\n" or "HMAC-SHA2-256(stdin)= <hex>\n"
  const std::size_t at = result.out.rfind("= ");
  // The label before the digest has more than one form, so the cut goes by the last "= " instead
  // of a fixed offset.
  if (at == std::string::npos) return {};
  std::string digest = result.out.substr(at + 2);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

std::string FakeCollector::check_signature(const RecordedRequest& batch, std::string_view key_hex) {
  if (!find_program("openssl")) return "the openssl program is not installed (scripts/setup)";
  std::vector<std::string> values;
  for (const std::string_view name :
       {"X-Kelvane-KeyId", "X-Kelvane-Ts", "X-Kelvane-Nonce", "X-Kelvane-Sign",
        "X-Kelvane-Sign-Version", "X-Kelvane-Device-Id"}) {
    const std::optional<std::string> value = batch.header(name);
    if (!value) return "no " + std::string(name);
    // The indexes used below follow the order of the name list: 0 key id, 1 time stamp, 2 nonce, 3
    // signature, 4 version, 5 device id.
    values.push_back(*value);
  }
  if (values[4] != "v1") return "sign version " + values[4];
  const std::string canonical = "POST\n" + batch.target + "\n" + values[1] + "\n" + values[2] +
                                "\n" + values[0] + "\n" + values[5] + "\n" +
                                openssl_digest(batch.body);
  const std::string expected = openssl_digest(canonical, key_hex);
  if (expected.empty()) return "openssl could not compute the HMAC";
  if (expected != values[3]) return "signature " + values[3] + " is not " + expected;
  return {};
}

}  // namespace kelvane::testing
