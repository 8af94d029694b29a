#include "app/git_ops/diff_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/git_ops/git_diff.h"
#include "app/git_ops/workspace_files.h"
#include "engine/toolkit/json.h"

namespace kelvane::git_ops {
namespace {

using vintrel::json::dump;
using vintrel::json::Json;

TEST(DiffJsonTest, RecordsKeepTheKeysAndOrderTheViewReads) {
  struct Case {
    std::string_view name;
    Json json;
    std::string_view want;
  };
  const RepoDiff diff{
      .is_repo = true,
      .head_label = "main",
      .files = {FileDiff{.path = "b.txt",
                         .old_path = "a.txt",
                         .status = FileStatus::renamed,
                         .added = 1,
                         .removed = 2,
                         .diff_text = "@@"},
                FileDiff{.path = "x.png", .status = FileStatus::typechange, .binary = true}}};
  const Case cases[] = {
      {"a repository diff", to_json(diff),
       R"({"is_repo":true,"head_label":"main","files":[)"
       R"({"path":"b.txt","old_path":"a.txt","status":"renamed","added":1,"removed":2,)"
       R"("binary":false,"diff_text":"@@","truncated":false},)"
       R"({"path":"x.png","old_path":null,"status":"typechange","added":0,"removed":0,)"
       R"("binary":true,"diff_text":"","truncated":false}]})"},
      {"no repository", to_json(RepoDiff{}), R"({"is_repo":false,"head_label":null,"files":[]})"},
      {"a text preview", to_json(FilePreviewContent{.path = "big.txt", .too_large = true}),
       R"({"path":"big.txt","content":"","binary":false,"tooLarge":true,"isDir":false})"},
      {"an image preview",
       to_json(ImagePreviewContent{
           .path = "a.png", .media_type = "image/png", .data = "YWJj", .size = 3}),
       R"({"path":"a.png","mediaType":"image/png","data":"YWJj","size":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(c.json), c.want);
  }
}

TEST(DiffJsonTest, SessionFilesAreReadAsObjectsOrPairs) {
  struct Case {
    std::string_view json;
    std::optional<SessionFile> want;  // none: refused
  };
  const Case cases[] = {
      {R"({"relPath":"a.txt","kind":"created","extra":1})", SessionFile{"a.txt", "created"}},
      {R"(["src/b.rs","modified"])", SessionFile{"src/b.rs", "modified"}},
      {R"({"relPath":"a.txt"})", std::nullopt},
      {R"({"relPath":7,"kind":"created"})", std::nullopt},
      {R"(["a.txt"])", std::nullopt},
      {R"(["a.txt","created","x"])", std::nullopt},
      {R"("a.txt")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = vintrel::json::decode<SessionFile>(Json::parse(c.json), "sessionFiles[0]");
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

}  // namespace
}  // namespace kelvane::git_ops
