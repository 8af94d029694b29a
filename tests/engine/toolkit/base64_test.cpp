/*
 * Checks base64 in both directions against known pairs, then checks that decoding refuses
 * malformed text.
 */
#include "engine/toolkit/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vintrel {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // RFC 4648, section 10, and bytes outside ASCII (a UTF-8 character cut after its first byte).
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xe4\xb8\xad\xe4", 4), "5Lit5A=="},
      {std::string_view("\0\xff\xfe", 3), "AP/+"},
  };
  // One leftover byte encodes to two characters and "==", two bytes to three and "=". The byte
  // cases with explicit lengths keep an embedded zero from ending the string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::optional<std::string>(std::string(c.bytes)));
  }
}

// Length must be a multiple of four, padding may only end the text, and whitespace and the
// URL-safe "-" and "_" are refused.
TEST(Base64Test, RefusesTextThatIsNotAPaddedEncoding) {
  for (std::string_view text :
       {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "=Zm9"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vintrel
