// The file skeleton: its header, import block and symbol lines, byte for byte.
#include "engine/capabilities/codeintel/skeleton.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vintrel::codeintel {
namespace {

// The header for `lines` lines and `symbols` symbols of `path`.
std::string header(int lines, int symbols, std::string_view path) {
  // Copied into a string so that operator+ can join it in the three places below.
  const std::string p(path);
  // The counts are printed with no singular form, so one symbol still reads "1 symbols". The text
  // ends in a line break, so a case appends its first import or symbol line directly.
  return "[File skeleton: " + std::to_string(lines) + " lines, " + std::to_string(symbols) +
         " symbols in " + p + ". Jump to any symbol with read_file(file_path=\"" + p +
         "\", offset, limit) using the offset/limit shown on its line \xE2\x80\x94 do NOT guess "
         "ranges. Or read_symbol(file_path=\"" +
         p + "\", symbol=\"<name>\").]\n";
}

TEST(SkeletonTest, OutlinesImportsAndSymbolsWithTheirReadRanges) {
  const std::string text =
      "use std::io;\n\nfn main() {\n    let a = 1;\n    let b = 2;\n    let c = 3;\n"
      "    let d = 4;\n    let e = 5;\n    println!(\"{}\", a + b + c + d + e);\n}\n";
  // Written out once whole, dashes and arrows included, so the exact bytes are pinned.
  const std::string expected =
      "[File skeleton: 10 lines, 1 symbols in src/main.rs. Jump to any symbol with "
      "read_file(file_path=\"src/main.rs\", offset, limit) using the offset/limit shown on its "
      "line \xE2\x80\x94 do NOT guess ranges. Or read_symbol(file_path=\"src/main.rs\", "
      "symbol=\"<name>\").]\n"
      "     1| use std::io;\n"
      "\n"
      "     3| fn main() {  // L3-10 \xE2\x86\x92 offset=3, limit=8\n";
  // The first path selects the language and the last one is printed, so the absolute prefix must
  // not show up in the result.
  EXPECT_EQ(skeleton("/abs/src/main.rs", text, "src/main.rs"), expected);
}

TEST(SkeletonTest, FollowsTheOutlineRules) {
  // Up to and including the opening quote there are 17 one-byte characters, so with the 5000
  // two-byte ones and the closing quote the line has 5018 characters.
  const std::string long_line = "def f(): return '" + [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "\xC3\xA9";  // é: two bytes, one character
    return s;
  }() + "'";
  // The 2000 kept characters are the 17 of the prefix and 1983 accented ones, which take 17 + 2 *
  // 1983 = 3983 bytes. Counting bytes instead would stop after 1983 bytes of accented text, in the
  // middle of a character. The ellipsis comes on top of the 2000.
  const std::string long_cut = long_line.substr(0, 17 + 2 * 1983) + "\xE2\x80\xA6";

  // A row's path is used both to select the language and for display. An expected nullopt means no
  // skeleton at all, not even a header.
  struct Case {
    std::string_view name;
    std::string_view path;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a file without a language", "notes.txt", "fn main() {}\n", std::nullopt},
      {"a file without an extension", "Makefile", "fn main() {}\n", std::nullopt},
      {"a file without symbols", "c.py", "# only\n# comments\n", std::nullopt},
      {"the empty text", "e.rs", "", std::nullopt},
      {"a decorated function shows both of its lines", "d.py", "@cache\ndef f():\n    return 1\n",
       header(3, 2, "d.py") + "     1| @cache  // L1-3 \xE2\x86\x92 offset=1, limit=3\n"
                              "     2| def f():  // L2-3 \xE2\x86\x92 offset=2, limit=2\n"},
      {"a one-line export: two symbols on one line, each of limit 1", "e.js",
       "export function go() { return 1; }\n",
       header(1, 2, "e.js") +
           "     1| export function go() { return 1; }  // L1-1 \xE2\x86\x92 offset=1, limit=1\n"
           "     1| export function go() { return 1; }  // L1-1 \xE2\x86\x92 offset=1, limit=1\n"},
      {"import lines anywhere, indentation kept, trailing blanks dropped", "i.py",
       "import os   \ndef f():\n    from x import y\n    import\n    requirements = 1\n",
       header(5, 1, "i.py") + "     1| import os\n"
                              "     3|     from x import y\n"
                              "     5|     requirements = 1\n"
                              "\n"
                              "     2| def f():  // L2-5 \xE2\x86\x92 offset=2, limit=4\n"},
      {"every import prefix", "p.go",
       "package p\n#include\nuse x\nrequire\nfrom y\nfunc F() {}\nusex\nincludes\n",
       header(8, 1, "p.go") + "     1| package p\n"
                              "     2| #include\n"
                              "     3| use x\n"
                              "     4| require\n"
                              "     5| from y\n"
                              "\n"
                              "     6| func F() {}  // L6-6 \xE2\x86\x92 offset=6, limit=1\n"},
      {"no import line: no empty line after the header", "n.rs", "fn a() {}\n\nfn b() {}",
       header(3, 2, "n.rs") + "     1| fn a() {}  // L1-1 \xE2\x86\x92 offset=1, limit=1\n"
                              "     3| fn b() {}  // L3-3 \xE2\x86\x92 offset=3, limit=1\n"},
      {"carriage returns are line ends, not text", "r.rs", "use a;\r\n\r\nfn x() {\r\n}\r\n",
       header(4, 1, "r.rs") + "     1| use a;\n"
                              "\n"
                              "     3| fn x() {  // L3-4 \xE2\x86\x92 offset=3, limit=2\n"},
      {"a first line over 2000 characters is cut by characters", "l.py", long_line + "\n",
       header(1, 1, "l.py") + "     1| " + long_cut + "  // L1-1 \xE2\x86\x92 offset=1, limit=1\n"},
      {"line numbers of six digits and more fill the column", "big.rs",
       std::string(123456, '\n') + "fn far() {}\n",
       header(123457, 1, "big.rs") +
           "123457| fn far() {}  // L123457-123457 \xE2\x86\x92 offset=123457, limit=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Both sides are optionals, so one comparison covers the rows with text and the rows without a
    // skeleton.
    EXPECT_EQ(skeleton(std::string(c.path), c.text, c.path), c.expected);
  }
}

TEST(SkeletonTest, TheDisplayPathIsOnlyPrintedAndThePathOnlySelectsTheLanguage) {
  const std::string text = "fn a() {}\n";
  const std::optional<std::string> got = skeleton("/w/x.rs", text, "./shown as this.txt");
  // Stops the test here if there is no skeleton, since the next line dereferences it.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->starts_with(header(1, 1, "./shown as this.txt"))) << *got;
  // With the extensions swapped there is no skeleton: the .rs of the display path does not make up
  // for the .txt of the real one.
  EXPECT_EQ(skeleton("/w/x.txt", text, "x.rs"), std::nullopt);
}

}  // namespace
}  // namespace vintrel::codeintel
