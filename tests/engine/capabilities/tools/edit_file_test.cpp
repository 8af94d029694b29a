/*
 * Runs the edit tool on files in a temporary folder and compares both its answer and the bytes
 * left on disk. The fixture's edit() builds the JSON arguments, makes a new tool and runs it with
 * that folder as working directory. The tests follow the path of an edit: checking the arguments,
 * decoding, finding the fragment exactly or by looser line matching, writing back, and showing a
 * diff. Two tests build their own tool, to slip in a second writer or a clock that moves in steps.
 * Edits of one path wait on a lock that is shared between tool instances.
 */
#include "engine/capabilities/tools/edit_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/capabilities/tools/encoding.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/json.h"
#include "tests/support/local_fs_decorator.h"
#include "tests/support/step_clock.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::StepClock;
using kelvane::testing::TempDir;
using kernel::ToolResult;

// Goes through the JSON library so that quotes, line breaks and tabs in the fragments are escaped.
// replace_all is written only when true, so the other calls also test its default.
std::string arguments(std::string_view path, std::string_view old_string,
                      std::string_view new_string, bool replace_all = false) {
  json::Json args = json::Json::object();
  args["file_path"] = path;
  args["old_string"] = old_string;
  args["new_string"] = new_string;
  if (replace_all) args["replace_all"] = true;
  return json::dump(args);
}

// The local disk, with a hook that runs once, right after the first read: another writer that
// changes the file while an edit is being computed.
class InterposingFs final : public kelvane::testing::LocalFsDecorator {
 public:
  // The hook runs inside read_bytes, on the thread of the edit, so the second write falls at a
  // known point without any timing.
  explicit InterposingFs(std::function<void()> after_first_read)
      : after_first_read_(std::move(after_first_read)) {}

  Result<std::string, world::FsError> read_bytes(const stdfs::path& path) const override {
    // The bytes are read before the hook runs, so the edit works from the old content while the
    // disk already holds the new one.
    auto bytes = local_.read_bytes(path);
    // The exchange empties the member before the hook is called. A later read, such as a check
    // before writing, therefore sees the changed file and does not change it again.
    if (after_first_read_) std::exchange(after_first_read_, nullptr)();
    return bytes;
  }

 private:
  // Mutable because read_bytes is const in the interface but has to use up the hook.
  mutable std::function<void()> after_first_read_;
};

class EditFileTest : public ::testing::Test {
 protected:
  // Takes raw JSON, for rows with broken arguments or the array form. The tool is new for each
  // call, so nothing can carry over in the instance from one edit to the next.
  ToolResult edit(std::string_view args) {
    EditFileTool tool;
    return tool.execute(args, context());
  }
  ToolResult edit(std::string_view path, std::string_view old_string, std::string_view new_string,
                  bool replace_all = false) {
    return edit(arguments(path, old_string, new_string, replace_all));
  }
  stdfs::path at(std::string_view relative) const { return dir_.path() / relative; }
  // The path as the answers print it: absolute, but not simplified, so "." shows up as the folder
  // followed by "/.".
  std::string shown(std::string_view relative) const { return at(relative).string(); }

  kernel::ToolContext context() const {
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    return context;
  }

  TempDir dir_;
};

// The rows also fix the order of the checks. Identical strings are reported before the missing
// file is noticed, and two empty strings count as identical, not as an empty old_string.
TEST_F(EditFileTest, RefusesBadArgumentsBeforeTouchingTheFile) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string expected;
  };
  // An empty expected text marks the row whose exact wording is left open; only the prefix and the
  // name of the repeated field are checked.
  const Case cases[] = {
      {"missing field", R"({"file_path":"a.txt","new_string":"x"})",
       "edit_file: invalid arguments: missing field `old_string` at $. Expected "
       R"({"file_path","old_string","new_string"}.)"},
      {"repeated field",
       R"({"file_path":"a.txt","file_path":"b","old_string":"a","new_string":"b"})", ""},
      {"identical strings, even for a missing file", arguments("missing.txt", "same", "same"),
       "edit_file: old_string and new_string are identical — nothing to change."},
      {"two empty strings", arguments("missing.txt", "", ""),
       "edit_file: old_string and new_string are identical — nothing to change."},
      {"empty old_string", arguments("missing.txt", "", "x"),
       "edit_file: old_string is empty — provide the exact text fragment to replace."},
      {"missing file", arguments("missing.txt", "a", "b"),
       "edit_file: cannot read " + shown("missing.txt") + ": " + shown("missing.txt") +
           " does not exist"},
      {"a directory", arguments(".", "a", "b"),
       "edit_file: cannot read " + shown(".") + ": " + shown(".") + " is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = edit(c.args);
    EXPECT_TRUE(result.is_error);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.output.starts_with("edit_file: invalid arguments: ")) << result.output;
      EXPECT_NE(result.output.find("file_path"), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.output, c.expected);
    }
  }
  // A refused edit must not create the file it was pointed at.
  EXPECT_FALSE(stdfs::exists(at("missing.txt")));
}

TEST_F(EditFileTest, TheDiffHeaderCountsOnlyTheLinesItShows) {
  // The blank context lines that end the diff are trimmed away with its trailing white space;
  // the header must not count them.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view old_string;
    std::string_view new_string;
    std::string_view diff;
  };
  // In the first row the change is followed by b and two blank lines, so the hunk would span four
  // lines. Trimming removes the two blank ones, and the header must say 1,2 for a and b. A count
  // of one is not written, which gives "-1 +1" in the second row. Blank lines before the change
  // are not at the end, so they stay and count.
  const Case cases[] = {
      {"blank lines after the change", "a\nb\n\n\n", "a", "A", "@@ -1,2 +1,2 @@\n-a\n+A\n b"},
      {"only blank lines after the change", "a\n\n \n\n", "a", "A", "@@ -1 +1 @@\n-a\n+A"},
      {"a line added before blank lines", "x\n\n\n", "x\n", "x\ny\n", "@@ -1 +1,2 @@\n x\n+y"},
      {"blank lines before the change stay", "\n\nq\n", "q", "r", "@@ -1,3 +1,3 @@\n \n \n-q\n+r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("f.txt", std::string(c.text));
    const ToolResult result = edit("f.txt", c.old_string, c.new_string);
    ASSERT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(result.output,
              "Edited " + shown("f.txt") + " (1 replacement)\n" + std::string(c.diff));
  }
}

// The diff ends without a line break, since its trailing white space is trimmed, but the file
// keeps its final one.
TEST_F(EditFileTest, ReplacesAUniqueFragmentAndAnswersWithTheDiff) {
  dir_.write("a.py", "def f():\n    x = 1\n    return x\n");
  const ToolResult result = edit("a.py", "x = 1", "x = 2");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "Edited " + shown("a.py") +
                               " (1 replacement)\n@@ -1,3 +1,3 @@\n def f():\n-    x = 1\n+    x = "
                               "2\n     return x");
  EXPECT_EQ(read_file(at("a.py")), "def f():\n    x = 2\n    return x\n");

  // The array form of the arguments, with an absolute path.
  const ToolResult again = edit(R"([")" + shown("a.py") + R"(", "return x", "return -x", false])");
  EXPECT_FALSE(again.is_error) << again.output;
  // Both edits are present, so the second one worked on the result of the first.
  EXPECT_EQ(read_file(at("a.py")), "def f():\n    x = 2\n    return -x\n");
}

// The error must leave the file alone, and the same call with replace_all then changes both
// places. The count in the answer is the number of places, not of lines in the diff.
TEST_F(EditFileTest, RefusesAnAmbiguousFragmentUnlessAllAreReplaced) {
  dir_.write("twice.txt", "item\nother\nitem\n");
  const ToolResult ambiguous = edit("twice.txt", "item", "thing");
  EXPECT_TRUE(ambiguous.is_error);
  EXPECT_EQ(ambiguous.output,
            "edit_file: old_string appears 2 times in " + shown("twice.txt") +
                " — it must be unique. Add surrounding context to disambiguate, or set "
                "replace_all=true. The file was NOT modified.");
  EXPECT_EQ(read_file(at("twice.txt")), "item\nother\nitem\n");

  const ToolResult all = edit("twice.txt", "item", "thing", true);
  EXPECT_FALSE(all.is_error);
  EXPECT_TRUE(all.output.starts_with("Edited " + shown("twice.txt") + " (2 replacements)\n"))
      << all.output;
  EXPECT_EQ(read_file(at("twice.txt")), "thing\nother\nthing\n");
}

// The fragment is fitted to the line endings of the file before the search, and the replacement is
// too. Otherwise an edit written with plain line feeds would miss the text or leave mixed endings
// behind.
TEST_F(EditFileTest, MatchesThroughTheFilesLineEndings) {
  dir_.write("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  const ToolResult result = edit("crlf.txt", "one\ntwo\n", "uno\ndos\n");
  EXPECT_FALSE(result.is_error) << result.output;
  EXPECT_TRUE(result.output.starts_with("Edited " + shown("crlf.txt") + " (1 replacement)\n"));
  EXPECT_EQ(read_file(at("crlf.txt")), "uno\r\ndos\r\nthree\r\n");

  // The strings differ as given, so the first comparison lets them through. In a file with plain
  // line feeds "one\r\ntwo" becomes "one\ntwo", and nothing is left to change.
  dir_.write("lf.txt", "one\ntwo\n");
  const ToolResult same = edit("lf.txt", "one\r\ntwo", "one\ntwo");
  EXPECT_TRUE(same.is_error);
  EXPECT_EQ(same.output,
            "edit_file: old_string and new_string are identical after line-ending normalization — "
            "nothing to change.");
}

// The line layers: each row edits a fresh file whose fragment the exact layers cannot find.
TEST_F(EditFileTest, LineLayersFindDriftedFragments) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string old_string;
    std::string new_string;
    bool replace_all;
    std::string layer;  // the success text's parenthesis, or the error text's start
    std::string expected_file;
  };
  // The if line is indented by four and its body by eight. The first two rows find it with smaller
  // indentation.
  const std::string kDef = "def f():\n    if ready:\n        go(1)\n    return\n";
  // A replaced block is shifted as a whole. In the first row the fragment starts at 0 and the file
  // at 4, so go(2), written at 4, lands at 8. In the second it starts at 2, and stop(), two less
  // than that, lands at 2. Fuzzy matching needs ten bytes, which "ab\ncd" with five does not
  // reach, and several loose matches are accepted only with replace_all. The anchored block
  // tolerates one changed inner line out of two, but not both, and not two candidate blocks.
  const Case cases[] = {
      {"re-indented block keeps relative indentation", kDef, "if ready:\n    go(1)",
       "if steady:\n    go(2)\n    go(3)", false, "(fuzzy whitespace match, 1 replacement)",
       "def f():\n    if steady:\n        go(2)\n        go(3)\n    return\n"},
      {"less indentation cuts the anchor's", kDef, "  if ready:\n      go(1)",
       "  if ready:\n      go(1)\nstop()", false, "(fuzzy whitespace match, 1 replacement)",
       "def f():\n    if ready:\n        go(1)\n  stop()\n    return\n"},
      {"carriage-return file keeps its endings", "a:\r\n  begin here\r\n  end here\r\nz\r\n",
       "begin here\nend here", "begin there\nend there", false,
       "(fuzzy whitespace match, 1 replacement)", "a:\r\n  begin there\r\n  end there\r\nz\r\n"},
      {"no final newline gains none", "  alpha_one\n  beta_two", "alpha_one\nbeta_two",
       "alpha_1\nbeta_2", false, "(fuzzy whitespace match, 1 replacement)", "  alpha_1\n  beta_2"},
      {"two fuzzy matches with replace_all", "  same line x\n\tsame line x\n", "   same line x",
       "new line x", true, "(fuzzy whitespace match, 2 replacements)",
       "  new line x\n\tnew line x\n"},
      {"two fuzzy matches without replace_all are not found", "  same line x\n\tsame line x\n",
       "   same line x", "new line x", false, "edit_file: old_string not found in ",
       "  same line x\n\tsame line x\n"},
      {"patterns under ten bytes never match loosely", "    ab\n    cd\n", "ab\ncd", "x", false,
       "edit_file: old_string not found in ", "    ab\n    cd\n"},
      {"spaces inside lines", "alpha = 1\nbeta = 2\n", "alpha=1\nbeta=2", "alpha=10\nbeta=20",
       false, "(whitespace-insensitive match, 1 replacement)", "alpha=10\nbeta=20\n"},
      {"block with one different inner line", "begin block\n  step one\n  step two\nend block\n",
       "begin block\n  step one\n  step 2\nend block",
       "begin block\n  step one\n  step three\nend block", false,
       "(anchored block match, 1 replacement)",
       "begin block\n  step one\n  step three\nend block\n"},
      {"block with two different inner lines", "begin block\n  step one\n  step two\nend block\n",
       "begin block\n  step 1\n  step 2\nend block", "x", false,
       "edit_file: old_string not found in ", "begin block\n  step one\n  step two\nend block\n"},
      {"two candidate blocks", "begin\n  a1\nend\nbegin\n  a2\nend\n", "begin\n  a3\nend", "x",
       false, "edit_file: old_string not found in ", "begin\n  a1\nend\nbegin\n  a2\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("layer.txt", c.file);
    const ToolResult result = edit("layer.txt", c.old_string, c.new_string, c.replace_all);
    // A layer starting with a parenthesis means success and names the layer that matched, so a row
    // fails if another layer finds the fragment first. Other texts are the start of an error.
    if (c.layer.starts_with("(")) {
      EXPECT_FALSE(result.is_error) << result.output;
      EXPECT_TRUE(result.output.starts_with("Edited " + shown("layer.txt") + " " + c.layer + "\n"))
          << result.output;
    } else {
      EXPECT_TRUE(result.is_error);
      EXPECT_TRUE(result.output.starts_with(c.layer)) << result.output;
    }
    // For the refused rows the expected file equals the input, so this also checks that nothing
    // was written.
    EXPECT_EQ(read_file(at("layer.txt")), c.expected_file);
  }
}

// In both rows the two strings differ, so the early check for identical strings does not catch
// them. Only after the loose match is the result known to equal the file.
TEST_F(EditFileTest, LooseMatchesThatChangeNothingAreRefused) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string old_string;
    std::string new_string;
    std::string expected;
  };
  // In the first row the replacement is indented by two, but it is shifted to the four spaces of
  // the file and gives the same text again. In the second, new_string is already exactly what the
  // file holds.
  const Case cases[] = {
      {"fuzzy", "    alpha_beta\n    gamma_delta\n", "alpha_beta\ngamma_delta",
       "  alpha_beta\n  gamma_delta",
       "edit_file: the fuzzy (whitespace-normalized) match produced no change — old_string and "
       "new_string differ only in whitespace."},
      {"whitespace-insensitive", "alpha = 1\nbeta = 2\n", "alpha=1\nbeta=2", "alpha = 1\nbeta = 2",
       "edit_file: the whitespace-insensitive match produced no change — old_string and "
       "new_string differ only in whitespace."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("same.txt", c.file);
    const ToolResult result = edit("same.txt", c.old_string, c.new_string);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.expected);
    // Besides the error text, the file must be the same byte for byte.
    EXPECT_EQ(read_file(at("same.txt")), c.file);
  }
}

// A failed search helps the caller to retry by quoting what the file holds now, but only when some
// line is close enough to the first line of the fragment that is not blank.
TEST_F(EditFileTest, NotFoundShowsTheClosestCurrentText) {
  const std::string file =
      "first line\nsecond line\n\nint compute(int a) {\n  return a * 2;\n}\nlast line\n";
  // Common to the rows. It ends in a space so that the hint can follow directly.
  const std::string not_found =
      "edit_file: old_string not found in " + shown("hint.txt") + ". The file was NOT modified. ";
  // Long enough that quoting it would flood the answer. The hint must cut it to its first 160
  // characters and leave out the window of current lines.
  std::string long_line(2'500, 'q');
  struct Case {
    std::string_view name;
    std::string file;
    std::string old_string;
    std::string hint;
  };
  const Case cases[] = {
      {"a near miss shows the window", file, "\n  INT Compute(long a) {\n  return a;",
       "The closest current line starts at line 4: int compute(int a) {. The file's CURRENT text "
       "for lines 2-7 follows verbatim — build old_string from it rather than from memory:\n"
       "--- current lines 2-7 ---\nsecond line\n\nint compute(int a) {\n  return a * 2;\n}\n"
       "last line\n--- end current lines ---"},
      {"a short first line gives the generic hint", file, "  }  \nmore",
       "Re-read the file and copy the exact current text (including whitespace)."},
      {"nothing close gives the generic hint", file, "zzzz top",
       "Re-read the file and copy the exact current text (including whitespace)."},
      {"a very long closest line is not shown whole", "x\n" + long_line + "\n", "qqqqqq r",
       "The closest current line starts at line 2: " + long_line.substr(0, 160) +
           ". Re-read the surrounding block and retry with its exact current text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("hint.txt", c.file);
    const ToolResult result = edit("hint.txt", c.old_string, "replacement");
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, not_found + c.hint);
    EXPECT_EQ(read_file(at("hint.txt")), c.file);
  }
}

TEST_F(EditFileTest, KeepsAGb18030FileInGb18030) {
  const std::string text = "标题\n你好，世界\n第二行\n";
  // The encoding result is used unchecked, so this helper is only for text that has a GB18030
  // form.
  const auto gb = [](std::string_view utf8_text) {
    return *encoding::encode(utf8_text, TextEncoding::Gb18030);
  };
  dir_.write("notes.txt", gb(text));
  const ToolResult result = edit("notes.txt", "世界", "朋友");
  EXPECT_FALSE(result.is_error) << result.output;
  // The whole file is compared in its encoded form, so both the edit and the untouched lines must
  // have stayed in GB18030.
  EXPECT_EQ(read_file(at("notes.txt")), gb("标题\n你好，朋友\n第二行\n"));
  // The answer is UTF-8 whatever the encoding of the file, so the diff can be searched for the
  // plain text.
  EXPECT_NE(result.output.find("+你好，朋友"), std::string::npos) << result.output;

  // U+E5E5 has no GB18030 form.
  const ToolResult unencodable = edit("notes.txt", "朋友", "\xEE\x97\xA5");
  EXPECT_TRUE(unencodable.is_error);
  EXPECT_EQ(unencodable.output, "edit_file: cannot re-encode the edit to " + shown("notes.txt") +
                                    "'s original encoding; the file was NOT modified. Convert "
                                    "it to UTF-8 first.");
  // The earlier, successful edit is still there; the failed one must not have cut the file short
  // or replaced it.
  EXPECT_EQ(read_file(at("notes.txt")), gb("标题\n你好，朋友\n第二行\n"));

  // The same bytes in a file that is not named as text are not decoded.
  dir_.write("notes.bin", gb(text));
  const ToolResult binary = edit("notes.bin", "世界", "朋友");
  EXPECT_TRUE(binary.is_error);
  EXPECT_EQ(binary.output, "edit_file: cannot read " + shown("notes.bin") +
                               " as UTF-8 or a supported legacy text encoding (GBK/GB18030). "
                               "Convert it to UTF-8 first. The file was NOT modified.");
}

TEST_F(EditFileTest, KeepsAUtf8ByteOrderMarkAndRefusesUtf16Untouched) {
  // The literal is split after the mark because the f of "first" is a hex digit and would be taken
  // into the escape \xBF.
  dir_.write("bom.txt", "\xEF\xBB\xBF"
                        "first\nsecond\n");
  // The caller does not have to mention the mark, and it must still be the first three bytes
  // afterwards.
  const ToolResult kept = edit("bom.txt", "second", "2nd");
  EXPECT_FALSE(kept.is_error) << kept.output;
  EXPECT_EQ(read_file(at("bom.txt")), "\xEF\xBB\xBF"
                                      "first\n2nd\n");

  // "hi\n" in UTF-16 LE with its byte-order mark: read_file shows it, edit_file does not write it.
  const std::string utf16("\xFF\xFEh\0i\0\n\0", 8);
  // The string was given its length of 8 because it contains zero bytes, which would otherwise end
  // it early: two bytes for the mark and two for each of the three characters.
  dir_.write("wide.txt", utf16);
  const ToolResult refused = edit("wide.txt", "hi", "ho");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.output, "edit_file: cannot read " + shown("wide.txt") +
                                " as UTF-8 or a supported legacy text encoding (GBK/GB18030). "
                                "Convert it to UTF-8 first. The file was NOT modified.");
  // Refusing is only right if the bytes are untouched, so they are compared with the original.
  EXPECT_EQ(read_file(at("wide.txt")), utf16);
}

TEST_F(EditFileTest, RefusesAFileChangedAfterItWasRead) {
  const stdfs::path path = dir_.write("shared.txt", "value = 1\n");
  // The other writer keeps "value = 1" in the file, so the fragment could still be found there.
  // The refusal must therefore come from noticing the change, not from a failed search.
  auto fs = std::make_shared<InterposingFs>(
      [&] { std::ofstream(path, std::ios::binary) << "value = 1\nadded by someone else\n"; });
  // Made here and not through edit(), because the fixture's tool works on the plain disk without
  // the hook.
  EditFileTool tool(fs);
  const ToolResult result =
      tool.execute(arguments("shared.txt", "value = 1", "value = 2"), context());
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output, "edit_file: " + shown("shared.txt") +
                               " changed after it was read. The file was NOT modified. Re-read "
                               "it and retry the edit against the current content.");
  // The other writer's line must survive; writing the result computed from the old content would
  // have lost it.
  EXPECT_EQ(read_file(path), "value = 1\nadded by someone else\n");
}

TEST_F(EditFileTest, KeepsTheFilesModeAndLeavesNoTemporaryFile) {
  const stdfs::path path = dir_.write("run.sh", "echo one\n");
  // Owner-only with the execute bit is unlike the usual mode of a new file, so a rewrite that did
  // not carry the mode over would be noticed.
  stdfs::permissions(path, stdfs::perms::owner_all);
  ASSERT_FALSE(edit("run.sh", "one", "two").is_error);
  EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms::owner_all);
  // Counts the entries of the folder. One means that only run.sh is there and nothing used for the
  // write was left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator()), 1);
}

TEST_F(EditFileTest, EditsOfOnePathWaitForEachOther) {
  const stdfs::path path = dir_.write("locked.txt", "start\n");
  const stdfs::path link = dir_.path() / "link.txt";
  stdfs::create_symlink(path, link);
  // Held in an optional so that reset() can release it in the middle of the test. The key is the
  // canonical path, which also resolves links in the temporary folder's own path.
  std::optional<EditPathLock> held(std::in_place, stdfs::canonical(path).native());
  EXPECT_EQ(edit_path_lock_count(), 1u);

  // The edit goes through the link, so it must find the same lock by the canonical path. While
  // the lock is held, it must not read the file: it sees the content written before the release.
  ToolResult result;
  // This edit uses its own tool instance, so it waits only if the lock is shared across instances.
  std::thread editor([&] { result = edit("link.txt", "second", "2nd"); });
  // The word "second" is in the file only from here on. An edit that had read the file while the
  // lock was held would answer that old_string was not found.
  std::ofstream(path, std::ios::binary) << "start\nsecond\n";
  held.reset();
  // The other thread writes to result, so it must have ended before the checks read it.
  editor.join();
  EXPECT_FALSE(result.is_error) << result.output;
  // Read through the real path, which shows that the edit reached the target of the link.
  EXPECT_EQ(read_file(path), "start\n2nd\n");
  // The table of locks drops a path once nobody holds or awaits it, so it does not grow with the
  // number of files edited.
  EXPECT_EQ(edit_path_lock_count(), 0u);
}

// Only the shown diff is cut; the edit itself covers the whole fragment.
TEST_F(EditFileTest, LongDiffsAreCutAtSixtyLines) {
  std::string before, after;
  for (int i = 0; i < 100; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  // The last line is not part of the fragment, which gives the diff its single context line.
  dir_.write("long.txt", before + "tail\n");
  // The sixty lines shown are the header and the removed lines "old 0" to "old 58", which is 1 +
  // 59. That leaves 202 - 60 = 142.
  const ToolResult result = edit("long.txt", before, after);
  EXPECT_FALSE(result.is_error);
  // One hunk header, 100 removed and 100 added lines, 1 context line: 202 lines, 60 shown.
  EXPECT_TRUE(result.output.ends_with("\n-old 58\n… (142 more diff lines)")) << result.output;
}

TEST_F(EditFileTest, TheDiffOfTwoLargeDifferentTextsStopsAtItsDeadline) {
  std::string before, after;
  // No line of one text occurs in the other, so a search for the smallest diff finds nothing in
  // common and would take very long.
  for (int i = 0; i < 20'000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  dir_.write("big.txt", before);
  // The clock moves on by one millisecond with each reading, so the deadline depends on how often
  // the tool looks at it and not on the speed of the machine.
  StepClock clock(std::chrono::milliseconds(1));
  EditFileTool tool(std::make_shared<world::LocalFs>(), clock);
  const ToolResult result = tool.execute(arguments("big.txt", before, after), context());
  EXPECT_FALSE(result.is_error);
  // Running out of time affects only the diff. The edit must still be written in full.
  EXPECT_EQ(read_file(at("big.txt")), after);
  EXPECT_LE(clock.reads(), 210u);  // the search stopped at 200 ms of this clock
  // After the deadline the diff is one plain hunk, with the old text removed and the new one
  // added: 1 + 20000 + 20000 = 40001 lines, of which 60 are shown and 39941 are counted.
  EXPECT_TRUE(result.output.starts_with("Edited " + shown("big.txt") +
                                        " (1 replacement)\n@@ -1,20000 +1,20000 @@\n-old 0\n"));
  EXPECT_TRUE(result.output.ends_with("\n-old 58\n… (39941 more diff lines)"))
      << result.output.substr(result.output.size() - 200);
}

}  // namespace
}  // namespace vintrel::tools
