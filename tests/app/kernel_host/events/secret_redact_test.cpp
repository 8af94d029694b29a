#include "app/kernel_host/events/secret_redact.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/app/kernel_host/events/secret_fixtures.h"

namespace kelvane::secret_redact {
namespace {

using namespace testing;  // NOLINT: the fixtures

std::string masked(const std::string& token) {
  return token.substr(0, 4) + "***REDACTED***" + token.substr(token.size() - 4);
}

TEST(SecretRedactTest, EveryTokenFormIsMaskedInsideText) {
  struct Case {
    std::string_view name;
    std::string token;
  };
  const Case cases[] = {
      {"anthropic", anthropic_key()}, {"openai", openai_key()},   {"aws", aws_key_id()},
      {"github", github_token()},     {"gitlab", gitlab_token()}, {"slack", slack_token()},
      {"google", google_key()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact("export KEY=" + c.token + "\nok"), "export KEY=" + masked(c.token) + "\nok");
    // No word boundaries: a token glued to other text is found too.
    EXPECT_EQ(redact("x" + c.token + " y"), "x" + masked(c.token) + " y");
  }
}

TEST(SecretRedactTest, TokensAreMaskedOnceAndOnlyWhereTheFormHolds) {
  const std::string long_key = anthropic_key(93);  // 100 characters
  ASSERT_EQ(long_key.size(), 100u);
  EXPECT_EQ(redact(long_key), masked(long_key));  // row 2 leaves the masked form alone
  const std::string aws = aws_key_id();
  EXPECT_EQ(redact(aws + "XYZ123"), masked(aws) + "XYZ123");
  EXPECT_EQ(redaction_replacement("abcdefghijklmn"), "abcd***REDACTED***klmn");
  // Too short, wrong case, wrong type letter.
  for (const std::string& text :
       {std::string("sk-") + "short", std::string("ak") + "ia0123456789ABCDEF",
        std::string("gh") + "x_" + repeat('a', 40), std::string("AI") + "za" + repeat('S', 10)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact(text), text);
  }
}

TEST(SecretRedactTest, PrivateKeyBlocksAreReplacedWhole) {
  const std::string rsa = pem_block("RSA");
  EXPECT_EQ(redact("before\n" + rsa + "\nafter"), "before\n***PRIVATE KEY REDACTED***\nafter");
  EXPECT_EQ(redact(pem_block("OPENSSH") + " mid " + pem_block("EC")),
            "***PRIVATE KEY REDACTED*** mid ***PRIVATE KEY REDACTED***");
  const std::string pgp =
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQdGBF\n-----END PGP PRIVATE KEY BLOCK-----";
  EXPECT_EQ(redact(pgp), "***PRIVATE KEY REDACTED***");
  // Labels need not agree; an empty label is allowed.
  EXPECT_EQ(redact("-----BEGIN PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----"),
            "***PRIVATE KEY REDACTED***");
  // A begin marker without an end stays as it is; so does a certificate.
  const std::string open = "-----BEGIN RSA PRIVATE KEY-----\nMIIE";
  EXPECT_EQ(redact(open), open);
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  EXPECT_EQ(redact(cert), cert);
  // Whatever bytes a key's text holds, the block is one.
  EXPECT_EQ(redact("a " + std::string("-----BEGIN EC PRIVATE KEY-----\nMH\xff\xc3Q\n") +
                   "-----END EC PRIVATE KEY----- b"),
            "a ***PRIVATE KEY REDACTED*** b");
}

TEST(SecretRedactTest, OrdinaryTextComesBackUnchanged) {
  for (const std::string& text :
       {std::string(), std::string("plain words"), std::string(R"({"path":"src/main.cpp","n":3})"),
        std::string("int main() { return sk_count - 1; }"), std::string("日本語テキスト\n")}) {
    EXPECT_EQ(redact(text), text);
  }
}

TEST(SecretRedactTest, ManyThreadsRedactAtOnce) {
  const std::string input = "k=" + github_token() + "\n" + pem_block();
  const std::string expected = "k=" + masked(github_token()) + "\n***PRIVATE KEY REDACTED***";
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) wrong[t] += redact(input) != expected;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0);
}

}  // namespace
}  // namespace kelvane::secret_redact
