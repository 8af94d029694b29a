/*
 * Checks the signer that turns a request body into signature headers, and the tagger that wraps it
 * and adds a request id. A fixed clock, secret and nonce make the result repeatable, so it can be
 * compared with an HMAC from the openssl program. The other tests cover fresh nonces, damaged
 * secrets and what the tagger does without a signer.
 */
#include "app/sorbel/sorbel_signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/base64.h"
#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"

namespace kelvane::kernel_host::signer {
namespace {

using vintrel::ManualClock;
using vintrel::WallTime;
using vintrel::provider::SignedAuth;

// 32 bytes 0x00..0x1f as the service would issue them.
constexpr std::string_view kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
// The same 32 bytes as kSecret, in the hex form that openssl's hexkey option takes. The two must
// change together.
constexpr std::string_view kSecretHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::int64_t kFixedMillis = 1'717'000'000'123;
// Sixteen raw bytes; the header carries their base64 form, which is 24 characters long.
const std::string kFixedNonceBytes = "0123456789abcdef";

std::shared_ptr<ManualClock> fixed_clock() {
  return std::make_shared<ManualClock>(WallTime(std::chrono::milliseconds(kFixedMillis)));
}

// Both sources of variation, the clock and the nonce, are pinned here, so two signers made with
// the same secret sign a body identically.
DesktopSorbelSigner fixed_signer(std::string secret = std::string(kSecret)) {
  return DesktopSorbelSigner("key-7", std::move(secret), "device-42", std::string(kSorbelChatPath),
                             fixed_clock(), [] { return std::optional(kFixedNonceBytes); });
}

// Gives an empty string for an absent header, so a missing one shows up as a failed comparison.
std::string header(const SignedAuth& auth, std::string_view name) {
  for (const auto& [key, value] : auth.headers) {
    if (key == name) return value;
  }
  return {};
}

// The HMAC that the openssl program computes over `input` with the hex key.
std::optional<std::string> openssl_hmac(std::string_view input, std::string_view key_hex) {
  // A missing program, a failed run and unexpected output all give nullopt, so the caller has to
  // check before comparing.
  const auto openssl = kelvane::testing::find_program("openssl");
  if (!openssl) return std::nullopt;
  const kelvane::testing::TempDir dir;
  const auto result =
      kelvane::testing::run_program({openssl->string(), "dgst", "-sha256", "-mac", "HMAC",
                                     "-macopt", "hexkey:" + std::string(key_hex)},
                                    {"HOME=" + dir.path().string()}, input, dir.path());
  if (result.exit_code != 0) return std::nullopt;
  // "HMAC-SHA2-256(stdin)= <hex>\n"
  const auto at = result.out.rfind("= ");
  if (at == std::string::npos) return std::nullopt;
  // Takes what follows the last "= ", so the wording of the label in front does not matter.
  std::string digest = result.out.substr(at + 2);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r')) digest.pop_back();
  return digest;
}

TEST(DesktopSorbelSigner, SignatureEqualsOpensslOverTheCanonicalText) {
  // Skips when the program is absent. Once it is found, a missing digest is a test failure.
  if (!kelvane::testing::find_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    std::string_view name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"json body", R"({"model":"m","messages":[{"role":"user","content":"你好"}]})"},
      {"empty body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = fixed_signer();
    auto auth = signer.sign(c.body);
    ASSERT_TRUE(auth) << auth.error().message;

    const std::string nonce = vintrel::base64::encode(kFixedNonceBytes);
    // Written out by hand, so that canonical_text is checked as well as the signature. The parts
    // are joined by line feeds with none at the end: method, path, milliseconds, base64 nonce, key
    // id and the hex digest of the body.
    const std::string canonical = "POST\n/coding/v1/chat/completions\n" +
                                  std::to_string(kFixedMillis) + "\n" + nonce + "\nkey-7\n" +
                                  sha256_hex(c.body);
    const auto expected = openssl_hmac(canonical, kSecretHex);
    ASSERT_TRUE(expected);
    EXPECT_EQ(header(*auth, "X-Sb-Sign"), *expected);
    EXPECT_EQ(canonical_text(kSorbelChatPath, std::to_string(kFixedMillis), nonce, "key-7",
                             sha256_hex(c.body)),
              canonical);
  }
}

TEST(DesktopSorbelSigner, GivesTheSixHeadersInOrderWithoutOverrides) {
  auto signer = fixed_signer();
  auto auth = signer.sign("{}");
  ASSERT_TRUE(auth);
  std::vector<std::string> names;
  for (const auto& [name, value] : auth->headers) names.push_back(name);
  // The whole list is compared, so an extra, missing or reordered header fails.
  EXPECT_EQ(names, (std::vector<std::string>{"X-Sb-KeyId", "X-Sb-Ts", "X-Sb-Nonce", "X-Sb-Sign",
                                             "X-Sb-Sign-Version", "X-Sb-Device-Id"}));
  EXPECT_EQ(header(*auth, "X-Sb-KeyId"), "key-7");
  EXPECT_EQ(header(*auth, "X-Sb-Ts"), "1717000000123");
  EXPECT_EQ(header(*auth, "X-Sb-Nonce"), "MDEyMzQ1Njc4OWFiY2RlZg==");
  EXPECT_EQ(header(*auth, "X-Sb-Sign-Version"), "v1");
  EXPECT_EQ(header(*auth, "X-Sb-Device-Id"), "device-42");
  // HMAC-SHA256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(header(*auth, "X-Sb-Sign").size(), 64U);
  EXPECT_FALSE(auth->bearer);
  EXPECT_FALSE(auth->opaque);
}

TEST(DesktopSorbelSigner, EmptyBodyDigestIsTheSha256OfNothing) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DesktopSorbelSigner, SameBodyTwiceGetsFreshNoncesAndSignatures) {
  // No clock or nonce source is passed, so this signer uses its defaults.
  DesktopSorbelSigner signer("key-7", std::string(kSecret), "device-42",
                             std::string(kSorbelChatPath));
  auto first = signer.sign("same body");
  auto second = signer.sign("same body");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(header(*first, "X-Sb-Nonce").size(), 24U);
  EXPECT_NE(header(*first, "X-Sb-Nonce"), header(*second, "X-Sb-Nonce"));
  // The nonce is part of the signed text, so the signatures differ even if both calls fall in the
  // same millisecond.
  EXPECT_NE(header(*first, "X-Sb-Sign"), header(*second, "X-Sb-Sign"));
}

TEST(DesktopSorbelSigner, SurroundingWhiteSpaceOfTheSecretIsIgnored) {
  auto plain = fixed_signer().sign("body");
  auto padded = fixed_signer(" " + std::string(kSecret) + "\n").sign("body");
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(*plain, *padded);
}

TEST(DesktopSorbelSigner, UndecodableSecretFailsWithTheReloginText) {
  struct Case {
    std::string_view name;
    std::string secret;
  };
  // The rows break base64 in different ways: a symbol outside the alphabet, five characters where
  // groups of four are needed, and a valid length with symbols after the padding.
  const std::vector<Case> cases = {
      {"foreign symbol", "not*base64=="},
      {"bad length", "abcde"},
      {"symbol after padding", "ab==cd=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad secret does not stop construction; the error appears when signing.
    auto auth = fixed_signer(c.secret).sign("body");
    ASSERT_FALSE(auth);
    const std::string& message = auth.error().message;
    // The start and end of the message are checked apart, leaving the decoder's reason between
    // them free to vary.
    EXPECT_EQ(message.rfind("Sorbel 签名密钥已损坏（base64 解码失败：", 0), 0U) << message;
    EXPECT_NE(message.find("），请重新登录以重新下发密钥"), std::string::npos) << message;
  }
}

TEST(SbRequestIdTagger, AppendsTheRequestIdAfterTheSignatureAndStoresIt) {
  auto slot = std::make_shared<LastRequestIdSlot>();
  SbRequestIdTagger tagger(fixed_signer(), slot);
  auto auth = tagger.sign("body");
  ASSERT_TRUE(auth);
  // The signer's six headers keep their places, and the request id comes last, at index 6. It is
  // not part of the signed text.
  ASSERT_EQ(auth->headers.size(), 7U);
  EXPECT_EQ(auth->headers[6].first, "x-kelvane-sb-request-id");
  const std::string& id = auth->headers[6].second;
  EXPECT_EQ(id.size(), 36U);
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 holds the version
  // digit.
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(slot->get(), id);
}

TEST(SbRequestIdTagger, WithoutSigningMaterialSendsOnlyTheRequestId) {
  // Both the signer and the slot may be absent; signing then still succeeds, with a new id for
  // each call.
  SbRequestIdTagger tagger(std::nullopt, nullptr);
  auto first = tagger.sign("body");
  auto second = tagger.sign("body");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->headers.size(), 1U);
  EXPECT_EQ(first->headers[0].first, "x-kelvane-sb-request-id");
  EXPECT_NE(first->headers[0].second, second->headers[0].second);
}

TEST(SbRequestIdTagger, PassesASigningFailureOnUnchangedAndStoresNoId) {
  auto slot = std::make_shared<LastRequestIdSlot>();
  SbRequestIdTagger tagger(fixed_signer("%%%%"), slot);
  auto auth = tagger.sign("body");
  ASSERT_FALSE(auth);
  EXPECT_NE(auth.error().message.find("请重新登录"), std::string::npos);
  // The slot stays empty after a failure, so it never names a request that got no headers.
  EXPECT_FALSE(slot->get());
}

TEST(SbRequestIdTagger, NeverRecoversAnUnauthorizedAnswer) {
  SbRequestIdTagger tagger(std::nullopt, nullptr);
  auto recovery = tagger.recover_unauthorized({}, vintrel::CancellationToken::never());
  // The call itself succeeds; the refusal is the value inside the result, not an error.
  ASSERT_TRUE(recovery);
  EXPECT_EQ(*recovery, vintrel::provider::UnauthorizedRecovery::NotRecovered);
}

}  // namespace
}  // namespace kelvane::kernel_host::signer
