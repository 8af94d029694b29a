// The plumbing every code-intelligence tool shares: how files are shown, the blocking job and
// its failures, and the schema key order.
#include "engine/capabilities/tools/codeintel/codeintel_tool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;

// Checks the shared helpers by calling them directly, with no language server and no files on
// disk. The two path tests run tables of literal paths, and the second sets HOME anew for each
// row. The job test passes one context through three calls and cancels it before the last, so the
// job that finishes and the one that throws have to come first. The schema test compares the whole
// serialized text, so a change in key order alone fails it.
TEST(DisplayPathTest, ShowsFilesRelativeToTheBaseOrByTheirLastThreeNames) {
  struct Case {
    std::string_view path;
    std::string_view base;
    std::string_view shown;
  };
  // Outside the base, the last three names stay behind ".../": "/x/y/z/w.rs" loses x, and "/a/b/c"
  // gets the mark though only its root is cut. With two names, "/a/b" comes back whole. The byte
  // FF is not valid UTF-8 and shows as U+FFFD.
  const Case cases[] = {
      {"/p/src/a.rs", "/p", "src/a.rs"},
      {"/p/a.rs", "/p/", "a.rs"},
      {"/p", "/p", ""},
      {"/pq/a.rs", "/p", "/pq/a.rs"},  // components, not bytes
      {"/a/b", "/p", "/a/b"},
      {"/a/b/c", "/p", ".../a/b/c"},
      {"/x/y/z/w.rs", "/p", ".../y/z/w.rs"},
      {"/p/\xFF.rs", "/p", "\xEF\xBF\xBD.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(display_path(c.path, c.base), c.shown);
  }
}

TEST(ResolveToolPathTest, TildeGoesHomeAbsoluteStaysAndTheRestJoinsTheWorkingDirectory) {
  struct Case {
    std::optional<std::string> home;
    std::string_view text;
    fs::path resolved;
  };
  // "~" means home only when it stands alone or before a slash, and an empty HOME counts like an
  // unset one. ".." stays in the result because paths compare by their names, without being
  // normalised.
  const Case cases[] = {
      {"/home/u", "~", "/home/u"},
      {"/home/u", "~/src/a.rs", "/home/u/src/a.rs"},
      {"/home/u", "~//src", "/home/u/src"},
      {"/home/u", "~bob/a", "/w/~bob/a"},
      {"/home/u", "a/~/b", "/w/a/~/b"},
      {"", "~/a", "/w/~/a"},
      {std::nullopt, "~/a", "/w/~/a"},
      {"/home/u", "/abs/x.py", "/abs/x.py"},
      {"/home/u", "../x.py", "/w/../x.py"},
      // Only a leading "/" is absolute here: drive and network forms are names in the folder.
      {"/home/u", "C:/x", "/w/C:/x"},
      {"/home/u", "C:\\x", "/w/C:\\x"},
      {"/home/u", "\\\\server\\x", "/w/\\\\server\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with HOME " + c.home.value_or("unset"));
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(resolve_tool_path(c.text, "/w"), c.resolved);
  }
}

TEST(RunToolJobTest, AThrowingJobOrACancelledWaitGivesTheFailureText) {
  kernel::ToolContext context;
  const kernel::ToolResult done =
      run_tool_job(context, "t: task failed", [] { return answer("fine"); });
  EXPECT_EQ(done, answer("fine"));

  const kernel::ToolResult thrown = run_tool_job(
      context, "t: task failed", []() -> kernel::ToolResult { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.output, "t: task failed");
  EXPECT_TRUE(thrown.is_error);

  // The job holds until the wait has given up, so the cancellation is what ends the wait.
  const CancellationToken release;
  context.cancel.cancel();
  const kernel::ToolResult cancelled = run_tool_job(context, "t: task failed", [release] {
    release.wait();
    return answer("late");
  });
  // Lets the job return, since nothing else ends its wait.
  release.cancel();
  EXPECT_EQ(cancelled.output, "t: task failed");
  EXPECT_TRUE(cancelled.is_error);
}

TEST(ObjectSchemaTest, EveryObjectSerializesItsKeysInAscendingOrder) {
  const json::Json schema =
      object_schema({{"symbol", "string", "S"}, {"depth", "integer", "D"}}, {"symbol"});
  EXPECT_EQ(schema.dump(), R"({"properties":{"depth":{"description":"D","type":"integer"},)"
                           R"("symbol":{"description":"S","type":"string"}},"required":["symbol"],)"
                           R"("type":"object"})");
}

}  // namespace
}  // namespace vintrel::tools
