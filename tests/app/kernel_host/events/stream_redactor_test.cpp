#include "app/kernel_host/events/stream_redactor.h"

#include <gtest/gtest.h>

#include "app/kernel_host/events/secret_redact.h"
#include "tests/app/kernel_host/events/secret_fixtures.h"

namespace kelvane::secret_redact {
namespace {

using namespace testing;  // NOLINT: the fixtures

// Feeds `text` in pieces of `step` bytes; returns everything shown.
std::string stream(const std::string& text, std::size_t step) {
  StreamRedactor redactor;
  std::string shown;
  for (std::size_t at = 0; at < text.size(); at += step)
    shown += redactor.push(text.substr(at, step));
  return shown;
}

TEST(StreamRedactorTest, WhatIsShownIsThePrefixOfTheWholeTextMasked) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"tokens", "a=" + anthropic_key() + " b=" + aws_key_id() + "XYZ c=" + slack_token() + "\n"},
      {"key block", "cat id_rsa\n" + pem_block() + "\ndone\n"},
      {"blocks and tokens",
       pem_block("EC") + "\n" + github_token() + ";" + pem_block() + " " + google_key() + "\n"},
      {"dead begin markers",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----BEGIN FOO-----" + pem_block() + "\n"},
      {"end marker glued to a token", pem_block() + gitlab_token() + "\n"},
      // The marker's dashes and "BEGIN" are token bytes: with the run before them they make a
      // token once the marker turns out to be none.
      {"a token run into a begin marker", "xoxb------BEGIN CERTIFICATE-----\nMIIB\n"},
      {"a longer token run into a begin marker", "t=xoxb-12345678-----BEGIN X-----\n"},
      {"a token run into a key block", "id=xoxb-1234" + pem_block() + "\n"},
      {"a token run into a marker after a block", pem_block() + "xoxb------BEGIN X-----\n"},
      {"plain", "no secrets here, just words and {\"json\": [1, 2]}\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      const std::string whole = redact(c.text);
      const std::string shown = stream(c.text, step);
      EXPECT_EQ(whole.substr(0, shown.size()), shown);
      // Each case ends with a byte no secret holds, so everything has been shown.
      EXPECT_EQ(shown, whole);
    }
  }
}

// Texts whose blocks the stream must judge exactly as `redact` does: markers that share their
// dashes, misspelled end markers and bytes that are not UTF-8 inside or between blocks.
TEST(StreamRedactorTest, AtEverySplitWhatIsShownIsTheWholeTextMasked) {
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----";
  const std::string end = "-----END RSA PRIVATE KEY-----";
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"an open block, a stray byte, then a block whose first end marker is misspelled",
       begin + "\nMIIE\n\xff\n" + begin + "\nSECRET1\n-----END RSA PRIVTE KEY-----\nSECRET2\n" +
           end + "\ndone\n"},
      {"an open block, a stray byte, then a begin marker whose dashes open an end marker",
       begin + "MIIE\xff" + begin + "END PRIVATE KEY" + end + "\n."},
      {"a cut sequence inside a block", begin +
                                            "\nAB\xe2\x82"
                                            "CD\n" +
                                            end + "\n"},
      {"a stray byte before a block", "\xff\xff" + begin + "\nSECRET\n" + end + "\n"},
      {"a block inside an end marker's label",
       begin + "\nX\n-----END RSA " + begin + "\nY\n" + end + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = redact(c.text);
    ASSERT_EQ(whole.find("SECRET"), std::string::npos) << whole;
    for (std::size_t first = 0; first <= c.text.size(); ++first) {
      for (std::size_t second = first; second <= c.text.size(); ++second) {
        StreamRedactor redactor;
        std::string shown = redactor.push(c.text.substr(0, first));
        shown += redactor.push(c.text.substr(first, second - first));
        shown += redactor.push(c.text.substr(second));
        ASSERT_EQ(shown, whole) << "split at " << first << " and " << second;
      }
    }
  }
}

TEST(StreamRedactorTest, ASplitTokenIsNeverShownInTheClear) {
  const std::string key = anthropic_key();
  StreamRedactor redactor;
  EXPECT_EQ(redactor.push("key=" + key.substr(0, 10)), "key=");
  EXPECT_EQ(redactor.push(key.substr(10)), "");
  EXPECT_EQ(redactor.push("\n"),
            key.substr(0, 4) + "***REDACTED***" + key.substr(key.size() - 4) + "\n");
  EXPECT_EQ(redactor.held(), 0u);
}

TEST(StreamRedactorTest, ATokenRunningIntoABeginMarkerIsHeldWithIt) {
  StreamRedactor redactor;
  EXPECT_EQ(redactor.push("token xoxb-"), "token ");
  EXPECT_EQ(redactor.push("-----BEGIN "), "");
  EXPECT_EQ(redactor.push("X-----\n"), redact("xoxb------BEGIN X-----\n"));
  EXPECT_EQ(redactor.held(), 0u);
}

TEST(StreamRedactorTest, AnOpenKeyBlockIsHeldBackUntilItEnds) {
  StreamRedactor redactor;
  EXPECT_EQ(redactor.push("ok\n-----BEGIN RSA PRIVATE KEY-----\n"), "ok\n");
  EXPECT_EQ(redactor.push("MIIEowIBAAKCAQEA7abc\nQ2xvdWQ=\n"), "");
  EXPECT_EQ(redactor.push("-----END RSA PRIVATE"), "");
  EXPECT_EQ(redactor.push(" KEY-----\nnext "), "***PRIVATE KEY REDACTED***\nnext ");
}

TEST(StreamRedactorTest, ABeginMarkerThatTurnsOutOtherwiseIsReleased) {
  StreamRedactor redactor;
  EXPECT_EQ(redactor.push("-----BEGIN CERT"), "");
  EXPECT_EQ(redactor.push("IFICATE-----\nMIIB\n"), "-----BEGIN CERTIFICATE-----\nMIIB\n");
}

TEST(StreamRedactorTest, TooMuchHeldTextEndsTheStream) {
  StreamRedactor redactor;
  EXPECT_EQ(redactor.push("start\n-----BEGIN RSA PRIVATE KEY-----\n"), "start\n");
  const std::string filler(64 * 1024, 'Q');
  for (std::size_t sent = 0; sent <= StreamRedactor::kMaxHeldBytes; sent += filler.size()) {
    EXPECT_EQ(redactor.push(filler + "\n"), "");
  }
  EXPECT_EQ(redactor.held(), 0u);
  // Even the end of the block does not bring anything back.
  EXPECT_EQ(redactor.push("-----END RSA PRIVATE KEY-----\nafter\n"), "");
}

}  // namespace
}  // namespace kelvane::secret_redact
