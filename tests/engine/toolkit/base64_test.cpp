#include "engine/toolkit/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::base64 {
namespace {

TEST(Base64Test, EncodesTheStandardVectorsAndDecodesThemBack) {
  // RFC 4648's test vectors, and bytes outside ASCII.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\x10", 3), "AP8Q"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(encode(c.bytes), c.text);
    auto decoded = decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, RefusesWhatIsNotStrictBase64) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"not*base64==", "invalid byte 42 at offset 3"},
      {"ab==cd==", "invalid byte 99 at offset 4"},
      {"Zm9v\n", "invalid byte 10 at offset 4"},
      {"Zm9-", "invalid byte 45 at offset 3"},
      {"abcde", "invalid length 5"},
      {"a===", "invalid length 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.error);
  }
}

}  // namespace
}  // namespace vintrel::base64
