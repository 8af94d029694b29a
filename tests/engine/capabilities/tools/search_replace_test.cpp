#include "engine/capabilities/tools/search_replace.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/json.h"
#include "tests/support/local_fs_decorator.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using kernel::ToolResult;

// The local file system, except that writing the one file `failing` fails. Records the order in
// which files were written.
class FailingWriteFs final : public kelvane::testing::LocalFsDecorator {
 public:
  explicit FailingWriteFs(stdfs::path failing) : failing_(std::move(failing)) {}

  const std::vector<stdfs::path>& attempts() const { return attempts_; }

  Result<void, world::FsError> write_bytes(const stdfs::path& path,
                                           std::string_view bytes) const override {
    attempts_.push_back(path);
    if (path == failing_) return Err(world::FsError::io("disk full"));
    return local_.write_bytes(path, bytes);
  }

 private:
  stdfs::path failing_;
  mutable std::vector<stdfs::path> attempts_;
};

class SearchReplaceTest : public ::testing::Test {
 protected:
  ToolResult run(const json::Json& args, std::shared_ptr<const world::FileSystem> fs = nullptr) {
    SearchReplaceTool tool(capabilities::ProductDirs(dir_.path() / "home", ".vintrel"),
                           std::move(fs));
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    return tool.execute(json::dump(args), context);
  }
  std::string shown(std::string_view relative) const { return (dir_.path() / relative).string(); }
  // The per-file lines of a result (their order is the walk's), sorted.
  static std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream rest(text);
    for (std::string line; std::getline(rest, line);) lines.push_back(line);
    return sorted(std::move(lines));
  }
  static std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TempDir dir_;
};

TEST_F(SearchReplaceTest, RefusesBadCallsBeforeTouchingAnything) {
  dir_.write("a.txt", "keep");
  struct Case {
    std::string_view name;
    json::Json args;
    std::string expected;
  };
  const Case cases[] = {
      {"empty search",
       {{"search", ""}, {"replace", "x"}},
       "search_replace: search is empty — an empty pattern would corrupt every file."},
      {"missing replace",
       {{"search", "keep"}},
       "search_replace: invalid arguments: missing field `replace` at $. Expected "
       R"({"search":..., "replace":...}.)"},
      {"missing root is checked before the regex",
       {{"search", "("}, {"replace", "x"}, {"regex", true}, {"path", "nowhere"}},
       "search_replace: directory not found: " + shown("nowhere")},
      {"invalid regex on an existing root",
       {{"search", "("}, {"replace", "x"}, {"regex", true}},
       "search_replace: invalid regex '(': missing ): ("},
      {"invalid glob",
       {{"search", "keep"}, {"replace", "x"}, {"glob", "{a"}},
       "search_replace: invalid glob '{a': unclosed alternate group; missing '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(c.args);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
  }
  EXPECT_EQ(read_file(dir_.path() / "a.txt"), "keep");
}

TEST_F(SearchReplaceTest, ReplacesAcrossTheTreeAndCountsPerFile) {
  dir_.write("a.txt", "oldName and oldName\n");
  dir_.write("src/b.txt", "call oldName()\n");
  dir_.write("src/c.txt", "nothing here\n");
  const ToolResult result = run({{"search", "oldName"}, {"replace", "newName"}});
  EXPECT_FALSE(result.is_error);
  // The files come in walk order, which follows the directory listing.
  const std::string head = "Replaced 'oldName' → 'newName': 3 replacements across 2 files.\n";
  const std::string a_line = "  " + shown("a.txt") + " (2 replacements)";
  const std::string b_line = "  " + shown("src/b.txt") + " (1 replacements)";
  EXPECT_TRUE(result.output == head + a_line + "\n" + b_line ||
              result.output == head + b_line + "\n" + a_line)
      << result.output;
  EXPECT_EQ(read_file(dir_.path() / "a.txt"), "newName and newName\n");
  EXPECT_EQ(read_file(dir_.path() / "src/b.txt"), "call newName()\n");
  EXPECT_EQ(read_file(dir_.path() / "src/c.txt"), "nothing here\n");
}

TEST_F(SearchReplaceTest, ManyFilesAreScannedAndReplacedWhateverTheirMixAndOrder) {
  // More files than the tool reads at once, with binary, non-UTF-8, unmatched and glob-excluded
  // files among them; the counts show each file was taken once and judged by its own content.
  std::vector<std::string> expected_lines;
  std::vector<std::string> replaced;
  std::size_t text_files = 0;
  for (int i = 0; i < 230; ++i) {
    const std::string name = "many/" + std::to_string(i / 50) + "/f" + std::to_string(i);
    switch (i % 5) {
    case 0: dir_.write(name + ".txt", std::string("old\0bin", 7)); break;
    case 1: dir_.write(name + ".txt", "old caf\xe9\n"); break;
    case 2: dir_.write(name + ".md", "old\n"); break;
    case 3:
      dir_.write(name + ".txt", "nothing here\n");
      ++text_files;
      break;
    default:
      dir_.write(name + ".txt", "old " + std::to_string(i) + "\n");
      ++text_files;
      replaced.push_back(name + ".txt");
      expected_lines.push_back("  " + shown(name + ".txt") + " (1 replacements)");
    }
  }
  const ToolResult none = run({{"search", "absent"}, {"replace", "x"}, {"glob", "*.txt"}});
  EXPECT_NE(none.output.find("(" + std::to_string(text_files) + " files scanned)"),
            std::string::npos)
      << none.output;

  const ToolResult result = run({{"search", "old"}, {"replace", "new"}, {"glob", "*.txt"}});
  ASSERT_FALSE(result.is_error) << result.output;
  const std::string head = "Replaced 'old' → 'new': " + std::to_string(replaced.size()) +
                           " replacements across " + std::to_string(replaced.size()) + " files.\n";
  ASSERT_TRUE(result.output.starts_with(head)) << result.output;
  EXPECT_EQ(sorted_lines(result.output.substr(head.size())), sorted(expected_lines));
  for (const std::string& name : replaced) {
    EXPECT_TRUE(read_file(dir_.path() / name).starts_with("new ")) << name;
  }
  EXPECT_EQ(read_file(dir_.path() / "many/0/f2.md"), "old\n");
}

// The local file system, recording the bytes of each group of files read at once.
class WindowRecordingFs final : public kelvane::testing::LocalFsDecorator {
 public:
  const std::vector<std::vector<std::size_t>>& windows() const { return windows_; }

  std::vector<Result<std::string, world::FsError>>
  read_texts(std::span<const stdfs::path> paths) const override {
    auto texts = local_.read_texts(paths);
    std::vector<std::size_t>& sizes = windows_.emplace_back();
    for (const auto& text : texts) sizes.push_back(text ? text->size() : 0);
    return texts;
  }

 private:
  mutable std::vector<std::vector<std::size_t>> windows_;
};

TEST_F(SearchReplaceTest, FilesAreReadInWindowsBoundedByBytesAndAllReplaced) {
  constexpr std::size_t kBound = kSearchReplaceWindowBytes;
  struct Case {
    std::string_view name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"one file of the bound", {kBound}},
      {"one file over the bound, alone", {kBound + 1}},
      {"a file over the bound among small ones", {kBound / 2, kBound + 1, 100}},
      {"halves that fill the bound", {kBound / 2, kBound / 2, kBound / 2}},
      {"just under the bound, then small files", {kBound - 1, 1, 1}},
      {"small files before a file of the bound", {10, 20, kBound}},
  };
  const std::string_view word = "needle";
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    const std::string folder = "windows" + std::to_string(index);
    std::size_t total_bytes = 0;
    for (std::size_t file = 0; file < c.sizes.size(); ++file) {
      const std::size_t size = std::max(c.sizes[file], word.size());
      dir_.write(folder + "/f" + std::to_string(file) + ".txt",
                 std::string(size - word.size(), 'x') + std::string(word));
      total_bytes += size;
    }
    const auto fs = std::make_shared<WindowRecordingFs>();
    const ToolResult result =
        run({{"search", word}, {"replace", "pin"}, {"path", shown(folder)}}, fs);
    ASSERT_FALSE(result.is_error) << result.output;
    const std::string files = std::to_string(c.sizes.size());
    EXPECT_TRUE(result.output.starts_with("Replaced 'needle' → 'pin': " + files +
                                          " replacements across " + files + " files.\n"))
        << result.output;

    std::size_t read_bytes = 0;
    const auto& windows = fs->windows();
    for (std::size_t at = 0; at < windows.size(); ++at) {
      const std::vector<std::size_t>& window = windows[at];
      const std::size_t bytes = std::accumulate(window.begin(), window.end(), std::size_t{0});
      read_bytes += bytes;
      EXPECT_TRUE(bytes <= kBound || window.size() == 1) << "window " << at << ": " << bytes;
      // A window ends only where the next file would not fit beside it.
      if (at + 1 < windows.size() && !windows[at + 1].empty()) {
        EXPECT_GT(bytes + windows[at + 1].front(), kBound) << "window " << at;
      }
    }
    EXPECT_EQ(read_bytes, total_bytes);
    for (std::size_t file = 0; file < c.sizes.size(); ++file) {
      const std::size_t size = std::max(c.sizes[file], word.size());
      EXPECT_EQ(read_file(dir_.path() / folder / ("f" + std::to_string(file) + ".txt")),
                std::string(size - word.size(), 'x') + "pin")
          << file;
    }
  }
}

TEST_F(SearchReplaceTest, ReplacesEveryFileOfEveryFolder) {
  struct File {
    std::string_view relative;
    std::string_view before;
    std::string_view after;
    std::size_t count;
  };
  // Several files in one folder, a subfolder between them, and files in other folders.
  const File files[] = {
      {"one/a.txt", "old\n", "new\n", 1},         {"one/b.txt", "old old\n", "new new\n", 2},
      {"one/two/c.txt", "x old\n", "x new\n", 1}, {"one/d.txt", "old\nold\n", "new\nnew\n", 2},
      {"three/e.txt", "(old)\n", "(new)\n", 1},   {"f.txt", "old!\n", "new!\n", 1},
  };
  std::vector<std::string> expected_lines;
  for (const File& file : files) {
    dir_.write(file.relative, file.before);
    expected_lines.push_back("  " + shown(file.relative) + " (" + std::to_string(file.count) +
                             " replacements)");
  }
  const ToolResult result = run({{"search", "old"}, {"replace", "new"}});
  ASSERT_FALSE(result.is_error) << result.output;
  const std::string head = "Replaced 'old' → 'new': 8 replacements across 6 files.\n";
  ASSERT_TRUE(result.output.starts_with(head)) << result.output;
  EXPECT_EQ(sorted_lines(result.output.substr(head.size())), sorted(expected_lines));
  for (const File& file : files) EXPECT_EQ(read_file(dir_.path() / file.relative), file.after);
}

TEST_F(SearchReplaceTest, AFileTheFileSystemRefusesEndsTheWritesThere) {
  const std::vector<stdfs::path> files = {
      dir_.write("open/a.txt", "old\n"), dir_.write("open/b.txt", "old\n"),
      dir_.write("shut/c.txt", "old\n"), dir_.write("open/sub/d.txt", "old\n")};
  const stdfs::path refused = dir_.path() / "shut" / "c.txt";
  const auto fs = std::make_shared<world::LocalFs>(
      world::LocalFs::Options{.root = dir_.path() / "open", .fence_writes_only = true});
  const std::string denial = fs->write_bytes(refused, "x").error().message;
  const auto walked = world::LocalFs().walk(dir_.path(), nullptr, CancellationToken());
  ASSERT_TRUE(walked);
  const auto refused_at = std::find(walked->begin(), walked->end(), refused);
  ASSERT_NE(refused_at, walked->end());

  const ToolResult result = run({{"search", "old"}, {"replace", "new"}}, fs);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "search_replace: failed to write " + refused.string() + ": " + denial);
  // The files before the refused one in walk order keep their change; the rest are untouched.
  for (const stdfs::path& file : files) {
    const bool before = std::find(walked->begin(), refused_at, file) != refused_at;
    EXPECT_EQ(read_file(file), before ? "new\n" : "old\n") << file;
  }
}

TEST_F(SearchReplaceTest, ReportsNoMatchesWithTheFilesScanned) {
  dir_.write("a.txt", "same\n");
  dir_.write("b.txt", "other\n");
  struct Case {
    std::string_view name;
    json::Json args;
  };
  const Case cases[] = {
      {"absent text", {{"search", "missing"}, {"replace", "x"}}},
      {"replaced by itself", {{"search", "same"}, {"replace", "same"}}},
      {"regex replaced by its own match",
       {{"search", "s(a)me"}, {"replace", "s${1}me"}, {"regex", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(c.args);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, "No matches for '" + c.args["search"].get<std::string>() + "' in " +
                                 dir_.path().string() + " (2 files scanned).");
  }
  EXPECT_EQ(read_file(dir_.path() / "a.txt"), "same\n");
}

TEST_F(SearchReplaceTest, GlobsMatchNamesWithoutASlashAndRootPathsWithOne) {
  const std::vector<std::string> files = {"main.rs",          "deep/x/lib.rs", "src/a.ts",
                                          "src/ui/deep/b.ts", "lib/c.ts",      "src/d.js"};
  struct Case {
    std::string_view glob;
    std::vector<std::string> changed;
  };
  const Case cases[] = {
      {"*.rs", {"main.rs", "deep/x/lib.rs"}},
      {"src/**/*.ts", {"src/a.ts", "src/ui/deep/b.ts"}},
      {"src/*.ts", {"src/a.ts", "src/ui/deep/b.ts"}},  // "*" crosses "/"
      {"src\\*.js", {"src/d.js"}},
      {"*.{ts,js}", {"src/a.ts", "src/ui/deep/b.ts", "lib/c.ts", "src/d.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glob);
    for (const std::string& file : files) dir_.write(file, "token\n");
    const ToolResult result = run({{"search", "token"}, {"replace", "done"}, {"glob", c.glob}});
    EXPECT_FALSE(result.is_error) << result.output;
    for (const std::string& file : files) {
      const bool changed = std::find(c.changed.begin(), c.changed.end(), file) != c.changed.end();
      EXPECT_EQ(read_file(dir_.path() / file), changed ? "done\n" : "token\n") << file;
    }
  }
}

TEST_F(SearchReplaceTest, LeavesBinaryUndecodableAndNoiseFilesAloneUncounted) {
  const std::string binary("token\xFF\xFE", 7);
  const std::string nul_text("token\0token", 11);
  const std::string gbk = "token \xC4\xE3\xBA\xC3";  // "你好" in GBK
  dir_.write("blob.bin", binary);
  dir_.write("nul.dat", nul_text);
  dir_.write("gbk.txt", gbk);
  dir_.write("node_modules/m/index.js", "token");
  dir_.write(".git/config", "token");
  dir_.write(".vintrel/memory.md", "token");
  const ToolResult result = run({{"search", "token"}, {"replace", "x"}});
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output,
            "No matches for 'token' in " + dir_.path().string() + " (0 files scanned).");
  EXPECT_EQ(read_file(dir_.path() / "blob.bin"), binary);
  EXPECT_EQ(read_file(dir_.path() / "nul.dat"), nul_text);
  EXPECT_EQ(read_file(dir_.path() / "gbk.txt"), gbk);
  EXPECT_EQ(read_file(dir_.path() / "node_modules/m/index.js"), "token");
  EXPECT_EQ(read_file(dir_.path() / ".vintrel/memory.md"), "token");
}

TEST_F(SearchReplaceTest, SearchesBelowAGivenPathAndKeepsTheFileMode) {
  const stdfs::path script = dir_.write("sub/run.sh", "echo old\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  dir_.write("outside.txt", "old\n");
  const ToolResult result = run({{"search", "old"}, {"replace", "new"}, {"path", "sub"}});
  EXPECT_FALSE(result.is_error) << result.output;
  EXPECT_EQ(read_file(script), "echo new\n");
  EXPECT_EQ(stdfs::status(script).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(read_file(dir_.path() / "outside.txt"), "old\n");
}

TEST_F(SearchReplaceTest, AWriteFailureStopsAfterTheFilesAlreadyWritten) {
  const stdfs::path first = dir_.write("a.txt", "old\n");
  const stdfs::path second = dir_.write("b.txt", "old\n");
  const stdfs::path third = dir_.write("c.txt", "old\n");
  const auto fs = std::make_shared<FailingWriteFs>(second);
  const ToolResult result = run({{"search", "old"}, {"replace", "new"}}, fs);
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "search_replace: failed to write " + second.string() + ": disk full");
  // Files written before the failure keep their change; the rest are not tried.
  ASSERT_FALSE(fs->attempts().empty());
  EXPECT_EQ(fs->attempts().back(), second);
  for (const stdfs::path& file : {first, second, third}) {
    const bool written = std::find(fs->attempts().begin(), fs->attempts().end() - 1, file) !=
                         fs->attempts().end() - 1;
    EXPECT_EQ(read_file(file), written ? "new\n" : "old\n") << file;
  }
}

TEST(ReplaceInTest, LiteralReplacementAdaptsLineEndingsOnlyWhenNeeded) {
  struct Case {
    std::string_view name;
    std::string_view content;
    std::string_view search;
    std::string_view replace;
    std::optional<Replacement> expected;
  };
  const Case cases[] = {
      {"CRLF file, LF search", "one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\n2",
       Replacement{"1\r\n2\r\nthree\r\n", 1}},
      {"found as written in a mixed file", "a\nb\r\na\nb", "a\nb", "x\ny",
       Replacement{"x\ny\r\nx\ny", 2}},
      {"CRLF search in an LF file", "a\nb\n", "a\r\nb", "c\r\nd", Replacement{"c\nd\n", 1}},
      {"dollar is plain text", "price", "price", "$1", Replacement{"$1", 1}},
      {"non-overlapping", "aaaa", "aa", "b", Replacement{"bb", 2}},
      {"absent", "abc", "x", "y", std::nullopt},
      {"unchanged", "abc", "b", "b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_in(c.content, nullptr, c.search, c.replace), c.expected);
  }
}

TEST(ReplaceInTest, AReferenceToAGroupThePatternLacksIsRefused) {
  struct Case {
    std::string_view pattern;
    std::string_view replace;
    std::string_view group;  // empty: accepted
  };
  const Case cases[] = {
      {R"(\w+)", "$1_v2", "1"},
      {R"((\d+))", "$9", "9"},
      {R"((\d+))", "$nope", "nope"},
      {R"((\d+))", "${2}", "2"},
      {R"((?P<key>\w+))", "$key_x", "key_x"},
      {R"((?P<key>\w+))", "${key}_x", ""},
      {R"((\d+))", "$$9 $ ${", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " with " + std::string(c.replace));
    re2::RE2 regex(c.pattern);
    ASSERT_TRUE(regex.ok());
    const auto checked = check_replacement(regex, c.replace);
    if (c.group.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              "search_replace: `replace` refers to capture group `" + std::string(c.group) +
                  "`, which the pattern does not have (write ${1}_x to put text after a group, "
                  "$$ for a literal $).");
  }
}

TEST_F(SearchReplaceTest, AnUnknownGroupInTheReplacementLeavesEveryFileAlone) {
  dir_.write("a.txt", "old_name\n");
  const ToolResult result = run({{"search", R"(old_\w+)"}, {"replace", "$1_v2"}, {"regex", true}});
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.output.starts_with("search_replace: `replace` refers to capture group `1`"))
      << result.output;
  EXPECT_EQ(read_file(dir_.path() / "a.txt"), "old_name\n");
}

TEST(ReplaceInTest, RegexReplacementExpandsGroupReferences) {
  struct Case {
    std::string_view pattern;
    std::string_view content;
    std::string_view replace;
    std::optional<Replacement> expected;
  };
  const Case cases[] = {
      {R"((\w+)@old\.org)", "ann@old.org, bob@old.org", "$1@new.org",
       Replacement{"ann@new.org, bob@new.org", 2}},
      {R"((?P<key>\w+)=(?P<value>\w+))", "a=1 b=2", "${value}=${key}", Replacement{"1=a 2=b", 2}},
      {R"((?P<key>\w+)=1)", "a=1", "$key:", Replacement{"a:", 1}},
      {R"((\d+))", "cost 5", "$$$1", Replacement{"cost $5", 1}},
      {R"((\d+))", "cost 5", "$1a", Replacement{"cost 5a", 1}},  // digits only: group 1, "a"
      {R"((\w+))", "name", "$1_v2", Replacement{"name_v2", 1}},
      {R"((\d+))", "cost 5", "${1}a", Replacement{"cost 5a", 1}},
      {R"((\d+))", "cost 5", "$01|${", Replacement{"cost 5|${", 1}},
      {R"((\d+)|(x))", "5", "[$2]", Replacement{"[]", 1}},  // a group that took no part
      {R"(a|(b))", "ab", "$ ", Replacement{"$ $ ", 2}},
      {"a*", "baaa", "X", Replacement{"XbX", 2}},  // no empty match right after a match
      {"", "ab", "-", Replacement{"-a-b-", 3}},
      {"é", "éte", "e", Replacement{"ete", 1}},
      {"z", "abc", "y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.content));
    re2::RE2 regex(c.pattern);
    ASSERT_TRUE(regex.ok());
    EXPECT_EQ(replace_in(c.content, &regex, c.pattern, c.replace), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::tools
