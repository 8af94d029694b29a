/*
 * Builds an AppError from a plain message, a std::error_code and a JSON error, and checks which
 * kind it reports and what text it shows. In each case display() returns the source's own words
 * with nothing added.
 */
#include "app/errors/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::errors {
namespace {

TEST(AppErrorTest, DisplaysTheMessageUnchanged) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"chinese", "会话不存在"},
      {"line feeds, quotes and the arrow", "a\n\"b\" \u2192 'c'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = AppError::msg(c.text);
    EXPECT_TRUE(error.is_msg());
    EXPECT_EQ(error.display(), c.text);
    // A second error is built for into_text(), so the check does not depend on the one already
    // displayed.
    EXPECT_EQ(AppError::msg(c.text).into_text(), c.text);
  }
}

TEST(AppErrorTest, AnIoErrorDisplaysTheSystemsDescriptionAlone) {
  kelvane::testing::TempDir dir;
  std::error_code failed;
  (void)std::filesystem::file_size(dir.path() / "missing", failed);
  ASSERT_TRUE(failed);
  const AppError error = failed;  // the implicit conversion of a failing file step
  EXPECT_TRUE(error.is_io());
  // ENOENT is what a missing file gives; neither the path nor the failed step appears in the text.
  EXPECT_EQ(error.display(), std::system_category().message(ENOENT));
  EXPECT_EQ(AppError(failed).into_text(), failed.message());
}

TEST(AppErrorTest, AJsonErrorDisplaysTheJsonLayersText) {
  // The repeated key makes the strict parse fail, which supplies a genuine JSON error to convert.
  auto parsed = vintrel::json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(parsed);
  const AppError error = parsed.error();
  EXPECT_TRUE(error.is_json());
  EXPECT_EQ(error.display(), parsed.error().message);
}

}  // namespace
}  // namespace kelvane::errors
