/*
 * Exercises a tool that acknowledges a list of files to be shown to the user: its fixed answers,
 * the text it returns for good and bad arguments, and the parser for those arguments. Arguments go
 * in as raw JSON text; parse_files yields a list or a named error, and execute yields one output
 * string with an error flag. The tests create no files, so the listed paths need not exist.
 */
#include "app/kernel_host/assembly/present_files_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "engine/kernel/tool_context.h"

namespace kelvane::host_tools {
namespace {

using vintrel::json::Json;
using vintrel::kernel::ToolContext;

TEST(PresentFilesToolTest, AnswersTheFixedIdentity) {
  PresentFilesTool tool;
  EXPECT_EQ(tool.name(), "present_files");
  // Pins the text by its byte count alone, so an edit that changes the length must update this
  // number too.
  EXPECT_EQ(tool.description().size(), 616u);
  EXPECT_FALSE(tool.risk(R"({"files":[{"path":"/a"}]})"));
  EXPECT_FALSE(tool.read_only_hint());
  EXPECT_FALSE(tool.self_bounds_output());
  EXPECT_FALSE(tool.parallel_safe("{}"));
  // The scope is the argument text itself, returned even for an empty list that execute refuses.
  EXPECT_EQ(tool.always_grant_scope(R"({"files":[]})"), R"({"files":[]})");
  EXPECT_EQ(tool.allow_all_group("{}"), std::nullopt);

  const Json schema = tool.parameters_schema();
  EXPECT_EQ(schema["required"], Json::array({"files"}));
  const Json& files = schema["properties"]["files"];
  EXPECT_EQ(files["type"], "array");
  // Agrees with execute, which answers an empty list with the invalid-arguments text.
  EXPECT_EQ(files["minItems"], 1);
  EXPECT_EQ(files["items"]["required"], Json::array({"path"}));
  EXPECT_EQ(files["items"]["properties"]["kind"]["enum"],
            Json::array({"document", "data", "web", "other"}));
  EXPECT_EQ(files["items"]["properties"]["primary"]["type"], "boolean");
}

// The number is the length of `files`, while the list names only entries that are objects with a
// string `path`. In the third case 7, a bare string and an object without `path` are counted but
// not named, so four entries give one path.
TEST(PresentFilesToolTest, ListsTheUsablePathsAndCountsEveryEntry) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view output;
    bool is_error;
  };
  const std::string_view kTail = ". The user will see these as the primary output of this turn.";
  const Case cases[] = {
      {"one file", R"({"files":[{"path":"/w/report.pdf","kind":"document","primary":true}]})",
       "Presented 1 deliverable(s): /w/report.pdf", false},
      {"array form, relative path listed like any other",
       R"([[{"path":"/w/a.csv"},{"path":"out/b.html","kind":"web"}]])",
       "Presented 2 deliverable(s): /w/a.csv, out/b.html", false},
      {"entries without a string path are counted, not listed",
       R"({"files":[{"path":7},"x",{"kind":"data"},{"path":"/w/c.txt"}]})",
       "Presented 4 deliverable(s): /w/c.txt", false},
      {"two unusable entries", R"({"files":[{},{"path":null}]})",
       "Presented 2 deliverable(s): ", false},
      {"other members ignored", R"({"note":1,"files":[{"path":"/w/d"}]})",
       "Presented 1 deliverable(s): /w/d", false},
      {"empty list", R"({"files":[]})", kPresentFilesInvalidArguments, true},
      {"not json", "files please", kPresentFilesInvalidArguments, true},
      {"missing files", R"({"paths":["/w/a"]})", kPresentFilesInvalidArguments, true},
      {"repeated files", R"({"files":[{"path":"/a"}],"files":[{"path":"/b"}]})",
       kPresentFilesInvalidArguments, true},
      {"files not a list", R"({"files":"/w/a"})", kPresentFilesInvalidArguments, true},
  };
  PresentFilesTool tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tool.execute(c.arguments, ToolContext{});
    EXPECT_EQ(result.is_error, c.is_error);
    // Success rows leave out the shared tail, which is added here; error rows must match the whole
    // output.
    EXPECT_EQ(result.output,
              c.is_error ? std::string(c.output) : std::string(c.output) + std::string(kTail));
    EXPECT_TRUE(result.images.empty());
  }
}

TEST(PresentFilesToolTest, ParseFilesNamesTheFailures) {
  EXPECT_EQ(present_files_tool::parse_files("{}").error().message, "missing field `files`");
  EXPECT_EQ(present_files_tool::parse_files(R"({"files":[],"files":[]})").error().message,
            "duplicate field `files`");
  // The outer array is the positional form, its one element being the `files` value. Entries are
  // not checked at this stage, so the bare 1 stays and the size is 2.
  const auto files = present_files_tool::parse_files(R"([[1,{"path":"/a"}]])");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
}

}  // namespace
}  // namespace kelvane::host_tools
