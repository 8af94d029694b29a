/*
 * Pins the exact text and error flag of the results that tools return on failure, since the
 * expected strings are compared whole.
 */
#include "engine/capabilities/tools/tool_errors.h"

#include <gtest/gtest.h>

namespace vintrel::tools {
namespace {

TEST(ToolErrorsTest, ErrSetsTheFlagAndNothingElse) {
  const kernel::ToolResult result = err("read_file: `limit` must be at least 1.");
  // Comparing the whole struct also catches a change to a field not named here, which must keep
  // its default.
  EXPECT_EQ(result, (kernel::ToolResult{.output = "read_file: `limit` must be at least 1.",
                                        .is_error = true}));
}

TEST(ToolErrorsTest, InvalidArgumentsAddsTheReaderMessageAndTheExample) {
  EXPECT_EQ(
      invalid_arguments("read_file", "missing field `file_path` at $",
                        R"({"file_path": "<path>"}.)")
          .output,
      R"(read_file: invalid arguments: missing field `file_path` at $. Expected {"file_path": "<path>"}.)");
  // The period after the message is added, while the example brings its own ending, so callers
  // must punctuate the example themselves.
  EXPECT_EQ(
      invalid_arguments("list_directory", "m", R"({"path":"<dir>","depth":<int>} (both optional).)")
          .output,
      R"(list_directory: invalid arguments: m. Expected {"path":"<dir>","depth":<int>} (both optional).)");
  EXPECT_TRUE(invalid_arguments("grep", "m", "x").is_error);
}

}  // namespace
}  // namespace vintrel::tools
