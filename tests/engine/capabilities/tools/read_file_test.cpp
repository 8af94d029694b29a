/*
 * Checks the text that ReadFileTool returns for files, directories and refused paths, most of it
 * compared word for word because the model reads it. Each test writes files into a temporary
 * working directory and passes JSON arguments through helpers that create a new tool for the call.
 * The cases follow a read through its stages: parsing lenient arguments, resolving the path,
 * refusing what cannot be read, telling text from binary, decoding, and cutting windows to a size
 * budget. The last tests replace or use the outline source, which answers for large files when no
 * window is asked for.
 */
#include "engine/capabilities/tools/read_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::TempDir;
using kernel::ToolResult;

// A 1x1 RGBA PNG: small enough to be sent as it is.
const std::string kTinyPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx"
    "\x9c"
    "c\0\x01\0\0\x05\0\x01\r\n-\xb4\0\0\0\0IEND\xae"
    "B`\x82",
    67);

// "中文" in GBK (not valid UTF-8) and in UTF-8.
constexpr std::string_view kGbkLine = "\xD6\xD0\xCE\xC4";
constexpr std::string_view kUtf8Line = "\xE4\xB8\xAD\xE6\x96\x87";

// Follows the "Binary file (N bytes)" sentence when the extension has no recovery command of its
// own, even for a .txt file whose content looks binary.
constexpr std::string_view kGenericHint =
    "\n\n[Hint] The file is not UTF-8 and not a recognised text extension. If it's text in another "
    "encoding, ask the user; if it's a packaged format (archive, installer, media), there is no "
    "point reading it as text.";

// Each line ends with a line break, including the last, so `count` is also the total the tool
// reports.
std::string numbered_lines(int count, std::string_view stem = "line") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::string(stem) + std::to_string(i) + "\n";
  return text;
}

class ReadFileTest : public ::testing::Test {
 protected:
  // Creates a new tool for each call, so no read can depend on an earlier one.
  ToolResult read(std::string_view arguments, bool vision = false) const {
    ReadFileTool tool(vision);
    return tool.execute(arguments, context());
  }

  // The arguments {"file_path": path} plus `more` (members without braces).
  ToolResult read_path(std::string_view path, std::string_view more = "",
                       bool vision = false) const {
    // The path is pasted in without escaping, so it must not contain quotes or backslashes. `more`
    // is raw JSON, which lets a test send a number or a string for the same member.
    std::string arguments = R"({"file_path": ")" + std::string(path) + "\"";
    if (!more.empty()) arguments += ", " + std::string(more);
    arguments += "}";
    return read(arguments, vision);
  }

  kernel::ToolContext context() const {
    kernel::ToolContext context;
    context.working_dir = dir_.path();
    return context;
  }

  // Gives an absolute path in the display form the tool uses in its messages.
  std::string shown(std::string_view relative) const {
    return capabilities::pathnorm::to_display(dir_.path() / relative);
  }

  TempDir dir_;
};

TEST_F(ReadFileTest, DescribesItselfAsAReadOnlyParallelSafeTool) {
  ReadFileTool text_only(false);
  ReadFileTool vision(true);
  EXPECT_EQ(text_only.name(), "read_file");
  EXPECT_TRUE(text_only.read_only_hint());
  EXPECT_TRUE(text_only.self_bounds_output());
  EXPECT_TRUE(text_only.parallel_safe("{}"));
  EXPECT_FALSE(text_only.risk("{}"));
  // The grant scope is the argument text itself, so an approval for one file does not extend to
  // another.
  EXPECT_EQ(text_only.always_grant_scope(R"({"file_path":"a"})"), R"({"file_path":"a"})");

  const std::string common = "Returns the contents prefixed with 1-based line numbers "
                             "(`<n>\\t<content>`).";
  EXPECT_NE(text_only.description().find(common), std::string::npos);
  EXPECT_TRUE(text_only.description().starts_with("Read a file — or any slice of one — from the "
                                                  "filesystem."));
  // The two endings differ by the vision flag: a model without vision is told not to treat images
  // as text, the other is encouraged to open them.
  EXPECT_TRUE(text_only.description().ends_with(
      "Relative paths resolve against the working directory. This tool cannot display image "
      "contents in the current text-only mode; do not treat JPG, JPEG, PNG, GIF, or WebP files "
      "as readable text."));
  EXPECT_TRUE(vision.description().ends_with(
      "Relative paths resolve against the working directory. You can see images: whenever a "
      "relevant JPG, JPEG, PNG, GIF, or WebP path is present, proactively call this tool to "
      "inspect it. The image is returned as visual content."));

  const json::Json schema = text_only.parameters_schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], json::Json::array({"file_path"}));
  EXPECT_EQ(schema["properties"]["file_path"]["type"], "string");
  EXPECT_EQ(schema["properties"]["offset"]["minimum"], 1);
  EXPECT_EQ(schema["properties"]["limit"]["default"], 1500);
  EXPECT_EQ(schema["properties"]["ranges"]["type"], "array");
  EXPECT_EQ(schema["properties"]["ranges"]["items"]["required"], json::Json::array({"offset"}));
  EXPECT_EQ(schema["properties"]["ranges"]["items"]["properties"]["limit"]["description"],
            "Max lines for this window");
}

TEST_F(ReadFileTest, RefusesUnreadableArgumentsAndAZeroLimit) {
  dir_.write("a.txt", "x\n");
  struct Case {
    std::string_view arguments;
    std::string_view output;
  };
  // Errors name the exact spot, such as $.ranges[0].limit for a bad value inside the first range.
  // The last case is refused because an empty list counts as no ranges, so the top-level limit
  // still applies and must be at least 1.
  const Case cases[] = {
      {R"({"offset": 1})", "read_file: invalid arguments: missing field `file_path` at $. "
                           R"(Expected {"file_path": "<path>"}.)"},
      {R"({"file_path": "a.txt", "offset": 12.5})",
       "read_file: invalid arguments: fractional value not allowed at $.offset. "
       R"(Expected {"file_path": "<path>"}.)"},
      {R"({"file_path": "a.txt", "offset": -1})",
       "read_file: invalid arguments: negative or non-finite value not allowed at $.offset. "
       R"(Expected {"file_path": "<path>"}.)"},
      {R"({"file_path": "a.txt", "ranges": [{"limit": true}]})",
       "read_file: invalid arguments: data did not match any variant of untagged enum Num at "
       R"($.ranges[0].limit. Expected {"file_path": "<path>"}.)"},
      {R"({"file_path": "a.txt", "limit": 0})", "read_file: `limit` must be at least 1."},
      {R"({"file_path": "a.txt", "limit": 0, "ranges": []})",
       "read_file: `limit` must be at least 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = read(c.arguments);
    EXPECT_EQ(result.output, c.output);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.images.empty());
  }

  // A repeated key and truncated JSON. Here the middle of the message is left unchecked, and just
  // the fixed start and end are compared.
  for (std::string_view arguments :
       {R"({"file_path": "a.txt", "file_path": "a.txt"})", R"({"file_path": )"}) {
    SCOPED_TRACE(arguments);
    const ToolResult result = read(arguments);
    EXPECT_TRUE(result.output.starts_with("read_file: invalid arguments: "));
    EXPECT_TRUE(result.output.ends_with(R"(. Expected {"file_path": "<path>"}.)"));
    EXPECT_TRUE(result.is_error);
  }
}

TEST_F(ReadFileTest, ReadsOffsetsWrittenInEveryLenientShape) {
  dir_.write("f.txt", numbered_lines(20));
  const std::string expected = "12\tline12\n13\tline13\n[Showing lines 12-13 of 20. Continue with "
                               R"(read_file({"file_path":"f.txt","limit":2,"offset":14})])";
  // A plus sign, surrounding spaces and a fraction of zero are all accepted, whereas 12.5 is
  // refused in the test above.
  for (std::string_view offset : {R"("+12")", "12.0", "12", R"(" 12 ")"}) {
    SCOPED_TRACE(offset);
    const ToolResult result =
        read_path("f.txt", "\"offset\": " + std::string(offset) + ", \"limit\": \"2\"");
    EXPECT_EQ(result.output, expected);
    EXPECT_FALSE(result.is_error);
  }
  // Arguments may also come as an array, read in the order file_path, offset, limit.
  EXPECT_EQ(read(R"(["f.txt", 12, 2])").output, expected);
  std::string whole;
  for (int i = 1; i <= 20; ++i) whole += std::to_string(i) + "\tline" + std::to_string(i) + "\n";
  // A null limit counts as absent, so all 20 lines are shown without a footer.
  EXPECT_EQ(read_path("f.txt", R"("offset": "", "limit": null)").output, whole);
}

TEST_F(ReadFileTest, ShowsWindowsWithTheirFooters) {
  dir_.write("three.txt", "a\nb\nc\n");
  dir_.write("empty.txt", "");
  dir_.write("big.txt", numbered_lines(3000));
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string_view more;
    std::string output;
  };
  std::string first_1500;
  for (int i = 1; i <= 1500; ++i)
    first_1500 += std::to_string(i) + "\tline" + std::to_string(i) + "\n";
  // The footer depends on what was left out. Showing the whole file gives none, a window that
  // starts later and reaches the last line is marked "(end)", and one that stops earlier names the
  // call that continues it. Starting past the end is answered with a notice and is not an error.
  const Case cases[] = {
      {"whole file, no footer", "three.txt", "", "1\ta\n2\tb\n3\tc\n"},
      {"from line 2 to the end", "three.txt", R"("offset": 2)",
       "2\tb\n3\tc\n[Showing lines 2-3 of 3 (end)]"},
      {"offset 0 counts as 1", "three.txt", R"("offset": 0)", "1\ta\n2\tb\n3\tc\n"},
      {"a window in the middle", "three.txt", R"("offset": 2, "limit": 1)",
       "2\tb\n[Showing lines 2-2 of 3. Continue with "
       R"(read_file({"file_path":"three.txt","limit":1,"offset":3})])"},
      {"a limit past the end", "three.txt", R"("limit": 99)", "1\ta\n2\tb\n3\tc\n"},
      {"beyond the end", "three.txt", R"("offset": 4)",
       "[no lines in requested range (start=4, total=3)]"},
      {"an empty file", "empty.txt", "", "[no lines in requested range (start=1, total=0)]"},
      {"the default window of a large file", "big.txt", "",
       first_1500 + "[Showing lines 1-1500 of 3000. Continue with "
                    R"(read_file({"file_path":"big.txt","limit":1500,"offset":1501})])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = read_path(c.path, c.more);
    EXPECT_EQ(result.output, c.output);
    EXPECT_FALSE(result.is_error);
  }
}

TEST_F(ReadFileTest, StopsBeforeTheLineWhoseFooterWouldPassTheBudget) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::string(100, 'x') + "\n";
  // 2000 lines is more than the default limit of 1500, but the byte budget is reached long before
  // that.
  dir_.write("wide.txt", text);

  const ToolResult result = read_path("wide.txt");
  // Lines 1-487 take 51,027 bytes; line 488 (105 bytes) and its 106-byte footer would pass
  // 51,200.
  const std::string footer = "[Showing lines 1-487 of 2000. Continue with "
                             R"(read_file({"file_path":"wide.txt","limit":1500,"offset":488})])";
  // The footer keeps the limit of 1500 although 487 lines were shown, and just the offset moves on
  // to 488.
  EXPECT_TRUE(result.output.ends_with("\n487\t" + std::string(100, 'x') + "\n" + footer));
  // Line numbers grow with their digits: 9 lines of 103 bytes, 90 of 104 and 388 of 105 make 927 +
  // 9,360 + 40,740 = 51,027. The footer is counted before a line is accepted, so the result cannot
  // exceed the budget by the length of its footer.
  EXPECT_EQ(result.output.size(), 51'027 + footer.size());
}

TEST_F(ReadFileTest, CutsLongLinesAndDropsCarriageReturnsOfLineBreaks) {
  std::string long_line;
  for (int i = 0; i < 2500; ++i) long_line += "\xC3\xA9";  // é: two bytes, one character
  std::string kept;
  // The limit counts characters: 2000 of them are 4000 bytes here. A cut at 2000 bytes would keep
  // just half of this.
  for (int i = 0; i < 2000; ++i) kept += "\xC3\xA9";
  dir_.write("long.txt", "short\n" + long_line + "\n");
  // The last line ends in a carriage return without a line feed. That is not a line break, so the
  // character stays, and the output adds its own line feed after it.
  dir_.write("crlf.txt", "one\r\ntwo\r\n\r\nlast\r");

  EXPECT_EQ(read_path("long.txt").output,
            "1\tshort\n2\t" + kept + "... (line truncated to 2000 chars)\n");
  EXPECT_EQ(read_path("crlf.txt").output, "1\tone\n2\ttwo\n3\t\n4\tlast\r\n");
}

TEST_F(ReadFileTest, DecodesOtherTextEncodingsByExtension) {
  // Four bytes of text, two of "ok" and two line breaks of two bytes each make the 10 bytes
  // reported for data.bin.
  const std::string gbk = std::string(kGbkLine) + "\r\nok\r\n";
  // The upper-case extension must be recognised like .txt. The same bytes under .bin are reported
  // as binary, so the extension decides whether another encoding is tried.
  dir_.write("notes.TXT", gbk);
  dir_.write("data.bin", gbk);
  // The length is given explicitly because the text contains zero bytes, at which a plain literal
  // would end. The literal is split so that the letter after the byte-order mark is not read as
  // part of the hex escape.
  dir_.write("le.csv", std::string("\xFF\xFE"
                                   "a\0,\0b\0\n\0"
                                   "c\0",
                                   12));
  dir_.write("be.md", std::string("\xFE\xFF\0x\0\n\0y", 8));
  // Has the same byte-order mark as le.csv, but the mark alone is not enough without a known text
  // extension.
  dir_.write("le.bin", std::string("\xFF\xFE"
                                   "a\0",
                                   4));
  dir_.write("bom.txt", "\xEF\xBB\xBFhi\n");
  struct Case {
    std::string_view path;
    std::string output;
  };
  const Case cases[] = {
      {"notes.TXT", "1\t" + std::string(kUtf8Line) + "\n2\tok\n"},
      {"data.bin", "Binary file (10 bytes), cannot display as text." + std::string(kGenericHint)},
      {"le.csv", "1\ta,b\n2\tc\n"},
      {"be.md", "1\tx\n2\ty\n"},
      {"le.bin", "Binary file (4 bytes), cannot display as text." + std::string(kGenericHint)},
      // Valid UTF-8 is shown as it is, mark and all.
      {"bom.txt", "1\t\xEF\xBB\xBFhi\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolResult result = read_path(c.path);
    EXPECT_EQ(result.output, c.output);
    EXPECT_FALSE(result.is_error);
  }
}

TEST_F(ReadFileTest, ReportsBinaryFilesFromTheirFirst8KiB) {
  // 100 lines of 100 bytes, then a zero byte at offset 10,000.
  std::string late_zero;
  // 100 lines of 100 bytes fill 10,000 bytes, which puts the zero byte beyond the 8,192 that are
  // inspected.
  for (int i = 0; i < 100; ++i) late_zero += std::string(99, 'a') + "\n";
  late_zero += std::string("\0\n", 2);
  std::string early_zero(10'000, 'a');
  // Offset 8,191 is the last byte inside the first 8 KiB, so this zero still has to be noticed.
  early_zero[8'191] = '\0';
  // 31 and 30 control bytes in 100.
  const std::string many_controls = std::string(31, '\x01') + std::string(69, 'a');
  // The two strings sit on either side of the limit: 30 control bytes in 100 still pass as text,
  // 31 do not.
  const std::string fewer_controls = std::string(30, '\x01') + std::string(70, 'a');
  dir_.write("late.txt", late_zero);
  dir_.write("early.txt", early_zero);
  dir_.write("many.txt", many_controls);
  dir_.write("fewer.txt", fewer_controls);

  EXPECT_EQ(read_path("early.txt").output,
            "Binary file (10000 bytes), cannot display as text." + std::string(kGenericHint));
  const ToolResult late = read_path("late.txt");
  EXPECT_TRUE(late.output.starts_with("1\t" + std::string(99, 'a') + "\n2\t"));
  EXPECT_TRUE(late.output.ends_with(std::string("\n101\t\0\n", 7)));
  EXPECT_EQ(read_path("many.txt").output,
            "Binary file (100 bytes), cannot display as text." + std::string(kGenericHint));
  EXPECT_EQ(read_path("fewer.txt").output, "1\t" + fewer_controls + "\n");
}

TEST_F(ReadFileTest, NamesRecoveryCommandsForOfficeAndDocumentFiles) {
  struct Case {
    std::string_view path;
    std::string_view hint;
  };
  // File names are quoted for the shell, so the apostrophe in "it's report.DOCX" turns into '\''.
  // The name "{}.pdf" checks that braces in a file name come through literally in both commands.
  // Old and new formats of one program get different commands, apart from PowerPoint.
  const Case cases[] = {
      {"old.doc", "\n\n[Recovery] This is a legacy Word (.doc) binary. Run one of:\n- bash: "
                  "`antiword 'old.doc'`\n- bash: `pandoc 'old.doc' -t plain`\n- bash: `catdoc "
                  "'old.doc'`"},
      {"it's report.DOCX",
       "\n\n[Recovery] This is a modern Word (.docx) — a zip containing XML. Run:\n- bash: `unzip "
       "-p 'it'\\''s report.DOCX' word/document.xml | sed 's/<[^>]*>//g'`\n- or: `pandoc "
       "'it'\\''s report.DOCX' -t plain`"},
      {"t.xls", "\n\n[Recovery] Legacy Excel (.xls). Run:\n- bash: `libreoffice --headless "
                "--convert-to csv --outdir /tmp 't.xls' && cat /tmp/*.csv`"},
      {"t.xlsx", "\n\n[Recovery] Modern Excel (.xlsx). Run:\n- bash: `libreoffice --headless "
                 "--convert-to csv --outdir /tmp 't.xlsx' && cat /tmp/*.csv`\n- or: `unzip -p "
                 "'t.xlsx' xl/sharedStrings.xml` (raw string table)"},
      {"s.ppt", "\n\n[Recovery] PowerPoint. Run:\n- bash: `pandoc 's.ppt' -t plain`"},
      {"s.pptx", "\n\n[Recovery] PowerPoint. Run:\n- bash: `pandoc 's.pptx' -t plain`"},
      {"{}.pdf", "\n\n[Recovery] PDF. Run:\n- bash: `pdftotext '{}.pdf' -` (poppler)\n- or: "
                 "`mutool draw -F txt '{}.pdf'`"},
      {"n.rtf", "\n\n[Recovery] RTF. Run:\n- bash: `pandoc 'n.rtf' -t plain`\n- or: `unrtf "
                "--text 'n.rtf'`"},
      {"archive.zip", kGenericHint},
      {"noextension", kGenericHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // All files receive the same seven bytes, so the hint can come from the extension alone.
    dir_.write(c.path, std::string("PK\x03\x04\0\0\xFF", 7));
    // A binary file is an answer with advice, not a failure, hence no error flag below.
    const ToolResult result = read(json::dump(json::Json{{"file_path", std::string(c.path)}}));
    EXPECT_EQ(result.output,
              "Binary file (7 bytes), cannot display as text." + std::string(c.hint));
    EXPECT_FALSE(result.is_error);
  }
}

TEST_F(ReadFileTest, AttachesImagesOnlyForAVisionModel) {
  dir_.write("pic.PNG", kTinyPng);
  std::string huge = kTinyPng;
  // The file still starts like the small image, so its size is what rules it out: 4,194,305 is one
  // byte more than 4 MiB.
  huge.resize(4'194'305, '\0');
  dir_.write("huge.png", huge);

  const ToolResult text_only = read_path("pic.PNG");
  EXPECT_EQ(text_only.output,
            "Binary file (67 bytes), cannot display as text." + std::string(kGenericHint));
  EXPECT_TRUE(text_only.images.empty());

  const ToolResult seen = read_path("pic.PNG", "", /*vision=*/true);
  // The text mentions the image while the picture travels separately in `images`. The media type
  // is found despite the upper-case extension.
  EXPECT_EQ(seen.output, "[Image: pic.PNG (67 bytes) — attached below for the vision model]");
  EXPECT_FALSE(seen.is_error);
  ASSERT_EQ(seen.images.size(), 1u);
  EXPECT_EQ(seen.images[0].media_type, "image/png");
  // The file's 67 bytes in Base64, unchanged. 67 leaves a remainder of 1 when divided by 3, hence
  // the two padding signs.
  EXPECT_EQ(
      seen.images[0].data,
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGMAAQAABQABDQottAAAAABJRU5ErkJg"
      "gg==");

  // An image over the limit is treated like any other binary file, even for a vision model, and
  // nothing is attached.
  const ToolResult too_big = read_path("huge.png", "", /*vision=*/true);
  EXPECT_EQ(too_big.output,
            "Binary file (4194305 bytes), cannot display as text." + std::string(kGenericHint));
  EXPECT_TRUE(too_big.images.empty());
}

TEST_F(ReadFileTest, ListsADirectorySortedWithDirectoriesMarked) {
  // Creates src with a file inside. The listing shows src/ but not main.cpp, since it covers one
  // level.
  dir_.write("tree/src/main.cpp", "");
  dir_.write("tree/README.md", "");
  dir_.write("tree/b.txt", "");
  std::filesystem::create_directory(dir_.path() / "tree" / "a_dir");
  std::filesystem::create_directory(dir_.path() / "tree" / "empty");

  const ToolResult listing = read_path("tree");
  // Names are sorted by byte value, so the upper-case README.md comes before a_dir/. Directories
  // are mixed in with the files and recognised by their slash.
  EXPECT_EQ(listing.output, "[NOTE: " + shown("tree") +
                                " is a directory. Its contents:]\nREADME.md\na_dir/\nb.txt\nempty/"
                                "\nsrc/");
  EXPECT_FALSE(listing.is_error);
  // An empty directory gives the heading with its line break and nothing after it.
  EXPECT_EQ(read_path("tree/empty").output,
            "[NOTE: " + shown("tree/empty") + " is a directory. Its contents:]\n");
}

TEST_F(ReadFileTest, ReportsMissingFilesWithTheNearestDirectory) {
  dir_.write("docs/README.md", "");
  std::filesystem::create_directory(dir_.path() / "docs" / "src");

  const ToolResult missing = read_path("docs/nope.txt");
  EXPECT_TRUE(missing.is_error);
  const std::string head =
      "Error: no such file: docs/nope.txt (resolved to " + shown("docs/nope.txt") + ")";
  EXPECT_TRUE(missing.output.starts_with(head + "\nNearest existing directory: "))
      << missing.output;
  // Unlike a directory listing, this hint puts directories before files: src/ precedes README.md.
  EXPECT_TRUE(missing.output.ends_with(" — contains: src/, README.md")) << missing.output;

  // A missing path outside the working directory gets the plain error, with no view of the
  // directories around it.
  const TempDir elsewhere;
  const std::string outside = (elsewhere.path() / "gone.txt").string();
  const ToolResult no_hint = read_path(outside);
  EXPECT_EQ(no_hint.output, "Error: no such file: " + outside + " (resolved to " + outside + ")");
  EXPECT_TRUE(no_hint.is_error);
}

TEST_F(ReadFileTest, RefusesFilesAbove64MiBBeforeReadingThem) {
  struct Case {
    std::uintmax_t size;
    std::string_view shown;
  };
  // 64 MiB is 67,108,864 bytes, so the first size is one byte over and still displays as 64.0. The
  // last is 2 to the power of 32, which would become 0 if the size were kept in 32 bits and the
  // file would then seem empty.
  const Case cases[] = {{67'108'865, "67108865 bytes (64.0 MB"},
                        {104'857'600, "104857600 bytes (100.0 MB"},
                        {4'294'967'296, "4294967296 bytes (4096.0 MB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto path = dir_.write("huge.log", "");
    std::filesystem::resize_file(path, c.size);  // sparse: costs no disk
    const ToolResult result = read_path("huge.log");
    EXPECT_EQ(
        result.output,
        "File too large for read_file's in-memory decoder: " + std::string(c.shown) +
            "; limit is 64 MB). Use grep/list_symbols to locate the relevant content first; "
            "ONLY for a file this oversized is `bash sed -n`/`rg` an acceptable way to read a "
            "bounded range (for normal-sized files always use read_file with offset/limit).");
    EXPECT_TRUE(result.is_error);
  }
}

TEST_F(ReadFileTest, RefusesPipesAndDevicesInsteadOfWaitingOnThem) {
  // Opening a fifo for reading normally blocks until a writer appears, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::string path;
  };
  // /dev/zero has no end, so reading until the end of the file would not return. Both paths are
  // absolute, which makes the message repeat them unchanged.
  const Case cases[] = {{"fifo without a writer", (dir_.path() / "pipe").string()},
                        {"endless device", "/dev/zero"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = read_path(c.path);
    EXPECT_EQ(result.output,
              "read_file: failed to read " + c.path + ": " + c.path + " is not a regular file");
    EXPECT_TRUE(result.is_error);
  }
}

TEST_F(ReadFileTest, ACancelledCallDoesNotReadTheFile) {
  dir_.write("a.txt", "text\n");
  ReadFileTool tool(false);
  kernel::ToolContext cancelled = context();
  cancelled.cancel = CancellationToken();
  // Cancelled before the call starts. The file exists and is readable, so the error can come from
  // the token alone.
  cancelled.cancel.cancel();
  const ToolResult result = tool.execute(R"({"file_path": "a.txt"})", cancelled);
  EXPECT_EQ(result.output, "read_file: failed to read " + shown("a.txt") + ": cancelled");
  EXPECT_TRUE(result.is_error);
}

TEST_F(ReadFileTest, ReportsPathsTheFileSystemRefuses) {
  const TempDir root;
  dir_.write("secret.txt", "x\n");
  // The file system is limited to `root` while the working directory remains dir_. The relative
  // path therefore resolves to a file that exists but lies outside the permitted tree.
  ReadFileTool fenced(
      false, std::make_shared<world::LocalFs>(world::LocalFs::Options{.root = root.path()}),
      std::make_shared<SkeletonSource>());
  const ToolResult result = fenced.execute(R"({"file_path": "secret.txt"})", context());
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.output.starts_with("read_file: "));
  EXPECT_NE(result.output.find(" is outside the world's root "), std::string::npos)
      << result.output;
}

TEST_F(ReadFileTest, ReadsSeveralWindowsInOneCall) {
  dir_.write("hundred.txt", numbered_lines(100));
  std::string wide;
  // With its number each line takes over 100 bytes, so 1000 of them are roughly twice what one
  // result may hold.
  for (int i = 0; i < 1000; ++i) wide += std::string(100, 'w') + "\n";
  dir_.write("wide.txt", wide);
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::string_view output_start;
    std::string_view output_end;
  };
  // Ranges are answered in the order given and may repeat lines. The range at 5000 leaves a notice
  // in place of its lines. The top-level limit of 0 is harmless here, since it is refused just
  // when there are no ranges. When a range is cut and others follow, the closing notice tells how
  // many were shown; a cut in the last range gets no such notice.
  const Case cases[] = {
      {"a window and one beyond the end",
       R"({"file_path": "hundred.txt", "ranges": [{"offset": 10, "limit": 2}, {"offset": 5000}]})",
       "[Multi-range read of hundred.txt (100 lines total).]\n\n[Lines "
       "10-11]\n10\tline10\n11\tline11"
       "\n\n[Lines 5000-… : beyond end of file (100 lines total)]\n",
       ""},
      {"overlapping windows repeat lines; zeros count as 1; the top-level limit is ignored",
       R"({"file_path": "hundred.txt", "limit": 0, "ranges": [{"offset": 2, "limit": 2}, )"
       R"({"offset": 3, "limit": 0}, {"limit": 1}, {"offset": "99"}]})",
       "[Multi-range read of hundred.txt (100 lines total).]\n\n[Lines 2-3]\n2\tline2\n3\tline3\n"
       "\n[Lines 3-3]\n3\tline3\n\n[Lines 1-1]\n1\tline1\n\n[Lines 99-100]\n99\tline99\n100\t"
       "line100\n",
       ""},
      {"a cut window leaves the rest unshown",
       R"({"file_path": "wide.txt", "ranges": [{"offset": 1, "limit": 1000}, {"offset": 1}]})",
       "[Multi-range read of wide.txt (1000 lines total).]\n\n[Lines 1-1000]\n1\tw",
       "w\n\n[Output budget reached; 1 of 2 ranges shown. Re-request the remaining ranges.]\n"},
      {"a cut last window adds no notice",
       R"({"file_path": "wide.txt", "ranges": [{"offset": 5, "limit": 1}, {"offset": 1}]})",
       "[Multi-range read of wide.txt (1000 lines total).]\n\n[Lines 5-5]\n5\tw", "w\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = read(c.arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.output_start)) << result.output.substr(0, 300);
    EXPECT_TRUE(result.output.ends_with(c.output_end))
        << result.output.substr(result.output.size() - 200);
    // A case without an end text gives its complete output in output_start, so it is compared in
    // full.
    if (c.output_end.empty()) {
      EXPECT_EQ(result.output, c.output_start);
    }
    // The 200 bytes on top leave room for the headings and the closing notice.
    EXPECT_LE(result.output.size(), 51'040u + 200u);
  }
}

// Outlines every file it is asked about, and remembers what it was given.
class RecordingSkeletons final : public SkeletonSource {
 public:
  // Answers for any file, so a test can tell from the output whether the tool asked for an outline
  // at all.
  std::optional<std::string> skeleton(const std::filesystem::path& path, std::string_view text,
                                      std::string_view display_path) const override {
    const std::lock_guard lock(mutex_);
    // Keeps the text's size instead of the text, which is enough to see that the whole file was
    // passed.
    calls_.push_back(path.filename().string() + "|" + std::to_string(text.size()) + "|" +
                     std::string(display_path));
    return "[File skeleton of " + std::string(display_path) + "]";
  }

  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // The interface method is const, so the mutex and the list must be mutable for it to record
  // anything.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

TEST_F(ReadFileTest, OutlinesLargeFilesReadWithoutAWindow) {
  // 301 and 300 lines lie on either side of the limit: the first file is outlined, the second is
  // shown in full.
  const std::string large = numbered_lines(301);
  dir_.write("large.py", large);
  dir_.write("small.py", numbered_lines(300));
  const auto skeletons = std::make_shared<RecordingSkeletons>();
  ReadFileTool tool(false, std::make_shared<world::LocalFs>(), skeletons);

  const ToolResult outline = tool.execute(R"({"file_path": "large.py"})", context());
  EXPECT_EQ(outline.output, "[File skeleton of large.py]");
  EXPECT_FALSE(outline.is_error);
  EXPECT_EQ(skeletons->calls(),
            std::vector<std::string>{"large.py|" + std::to_string(large.size()) + "|large.py"});

  // Naming any window turns the outline off, even an offset of 1, which is where a read starts
  // anyway.
  for (std::string_view arguments :
       {R"({"file_path": "large.py", "offset": 1})", R"({"file_path": "large.py", "limit": 5})",
        R"({"file_path": "large.py", "ranges": [{"offset": 1, "limit": 1}]})",
        R"({"file_path": "small.py"})"}) {
    SCOPED_TRACE(arguments);
    EXPECT_TRUE(tool.execute(arguments, context()).output.find("1\tline1\n") != std::string::npos);
  }
  // Still the one call from the first read: for a window or a small file the source is not
  // consulted.
  EXPECT_EQ(skeletons->calls().size(), 1u);

  // The tool's own outlines come from code intelligence: a file that defines nothing has none,
  // and its lines are shown.
  EXPECT_TRUE(read_path("large.py").output.starts_with("1\tline1\n2\tline2\n"));
}

TEST_F(ReadFileTest, OutlinesALargeSourceFileWithItsSymbols) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string text;
    std::string_view output_start;  // empty: the output is the file's lines
  };
  // Indented assignments that define no function or class. They belong to `f` when a def line
  // comes before them, and yield no outline on their own.
  const std::string body = numbered_lines(400, "    x = ");
  const Case cases[] = {
      {"a large Python file", "big.py", "import os\n\ndef f():\n" + body,
       "[File skeleton: 403 lines, 1 symbols in big.py. "},
      {"a large text of no language", "big.txt", "def f():\n" + body, ""},
      {"a large source file without definitions", "flat.py", body, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    dir_.write(c.file, c.text);
    const ToolResult result = read_path(c.file);
    EXPECT_FALSE(result.is_error);
    // No expected start means that the lines themselves must appear, so the checks on the outline
    // below are skipped.
    if (c.output_start.empty()) {
      EXPECT_TRUE(result.output.starts_with("1\t")) << result.output.substr(0, 200);
      continue;
    }
    EXPECT_TRUE(result.output.starts_with(c.output_start)) << result.output.substr(0, 200);
    EXPECT_NE(result.output.find("     1| import os\n\n"), std::string::npos);
    EXPECT_NE(result.output.find("     3| def f():  // L3-403 \xE2\x86\x92 offset=3, limit=401\n"),
              std::string::npos)
        << result.output;
  }
}

}  // namespace
}  // namespace vintrel::tools
