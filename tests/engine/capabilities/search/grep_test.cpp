/*
 * Checks Matcher and Searcher by writing files to a temporary directory, searching them and
 * comparing what a recording sink received with the expected strings. Most tests go through
 * search(), which does one whole run with a new sink and a new searcher; tests that need a
 * failure, a chosen FileEnd or a special file call Searcher themselves. The last test generates
 * large files from a fixed seed and compares the searcher with a plain reference that looks at one
 * line at a time. That reference uses Matcher::is_match too, so the comparison covers how lines
 * are found and reported, while the MatcherTest cases cover matching itself.
 */
#include "engine/capabilities/search/grep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vintrel::search::grep {
namespace {

using kelvane::testing::TempDir;

// Records what the searcher reports as "M:<n>:<line>", "C:<n>:<line>" and "--", and stops the
// file after `stop_after` matches when set.
class RecordingSink : public Sink {
 public:
  // Without a limit the sink never asks to stop.
  explicit RecordingSink(std::optional<std::size_t> stop_after = std::nullopt)
      : stop_after_(stop_after) {}

  // Keeps the terminator in the copy, so an expectation can tell "last" from "last\n". The match
  // is recorded before the limit is checked: with a limit of 3 the calls return true, true, false,
  // and the third line is still in `lines`.
  bool matched(std::uint64_t line_number, std::string_view line) override {
    lines.push_back("M:" + std::to_string(line_number) + ":" + std::string(line));
    ++matches_;
    return !stop_after_ || matches_ < *stop_after_;
  }
  bool context(std::uint64_t line_number, std::string_view line) override {
    lines.push_back("C:" + std::to_string(line_number) + ":" + std::string(line));
    return true;
  }
  bool context_break() override {
    lines.emplace_back("--");
    return true;
  }

  // Read by the tests once a search returns. Nothing clears it, so a sink passed to two searches
  // holds the lines of both.
  std::vector<std::string> lines;

 private:
  std::optional<std::size_t> stop_after_;
  std::size_t matches_ = 0;
};

// For patterns that are known to be valid. A test that expects a pattern to be refused calls
// Matcher::build itself to look at the error.
Matcher compile(std::string_view pattern, bool case_insensitive = false) {
  auto matcher = Matcher::build(pattern, case_insensitive);
  EXPECT_TRUE(matcher) << matcher.error();
  return *matcher;
}

// Runs one search that is expected to succeed and returns what the sink recorded, in the order of
// the calls. The content goes to the same file name each time, so one TempDir can serve a whole
// table of cases. Tests of a failing search call search_file directly, because an error here
// counts as a test failure.
std::vector<std::string> search(const TempDir& dir, std::string_view content,
                                std::string_view pattern, std::size_t context,
                                bool case_insensitive = false,
                                std::optional<std::size_t> stop_after = std::nullopt) {
  const auto file = dir.write("input.txt", content);
  RecordingSink sink(stop_after);
  Searcher searcher(context);
  auto searched = searcher.search_file(file.string(), compile(pattern, case_insensitive), sink);
  EXPECT_TRUE(searched) << searched.error();
  return sink.lines;
}

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(MatcherTest, ReportsTheEngineErrorForABadPattern) {
  const auto bad = Matcher::build("foo(", false);
  ASSERT_FALSE(bad);
  // Pins the whole message, which names the problem and then repeats the pattern. The assertion
  // above must come first, as error() may only be read when there is no value.
  EXPECT_EQ(bad.error(), "missing ): foo(");
  EXPECT_FALSE(Matcher::build("a[", false));
  EXPECT_TRUE(Matcher::build("", false));
}

TEST(MatcherTest, MatchesOneLine) {
  EXPECT_TRUE(compile("fo+").is_match("a foo b"));
  EXPECT_FALSE(compile("Foo").is_match("foo"));
  EXPECT_TRUE(compile("Foo", true).is_match("FOO"));
  // Folding goes beyond ASCII: the capital and small e with acute are different byte sequences in
  // UTF-8.
  EXPECT_TRUE(compile("\u00e9t\u00e9", true).is_match("\u00c9T\u00c9"));
  EXPECT_TRUE(compile("^a$").is_match("a"));
}

TEST(MatcherTest, FoldingCaseFindsTheCharactersThatLowerToAnAsciiLetter) {
  // The Kelvin sign and the long s match "k" and "s" in either case, whether or not the rest of
  // the text holds the pattern's letters as such.
  const TempDir dir;
  EXPECT_EQ(search(dir, "a\n\u212aelvin\n", "KELVIN", 0, true),
            (std::vector<std::string>{"M:2:\u212aelvin\n"}));
  EXPECT_EQ(search(dir, "\u017ftate x\nstate\n", "(?i)state x", 0),
            (std::vector<std::string>{"M:1:\u017ftate x\n"}));
  // RE2 lowers the Kelvin sign of a pattern that keeps case to "k" as well.
  EXPECT_EQ(search(dir, "kelvin\n\u212aelvin\n", "\u212aelvin", 0),
            (std::vector<std::string>{"M:2:\u212aelvin\n"}));
}

TEST(SearcherTest, ReportsMatchesWithContextAndBreaks) {
  // One search per row. `expected` uses the sink's notation, with line numbers from 1 and
  // terminators included.
  struct Case {
    std::string_view name;
    std::string content;
    // Some patterns could take a newline if they ran over the whole text: "a\\sb" would match
    // "a\nb", and so would "a[^y]b". Their rows demand that only the line holding the full match
    // is reported.
    std::string_view pattern;
    std::size_t context;
    bool case_insensitive;
    std::vector<std::string> expected;
  };
  // The first rows differ in how the context windows lie. With context 1, matches on 2 and 10 give
  // windows 1-3 and 9-11 with lines left out between them, hence the break. Matches on 2 and 5
  // give 1-3 and 4-6, which touch, so there is none. With context 2, matches on 3 and 4 give 1-5
  // and 2-6: each line appears once, and a match inside the other's window is still reported as a
  // match.
  const Case cases[] = {
      {"groups apart are separated by a break",
       numbered_lines(12),
       "^line (2|10)$",
       1,
       false,
       {"C:1:line 1\n", "M:2:line 2\n", "C:3:line 3\n", "--", "C:9:line 9\n", "M:10:line 10\n",
        "C:11:line 11\n"}},
      {"groups that touch merge",
       numbered_lines(8),
       "^line (2|5)$",
       1,
       false,
       {"C:1:line 1\n", "M:2:line 2\n", "C:3:line 3\n", "C:4:line 4\n", "M:5:line 5\n",
        "C:6:line 6\n"}},
      {"overlapping context is reported once",
       numbered_lines(8),
       "^line (3|4)$",
       2,
       false,
       {"C:1:line 1\n", "C:2:line 2\n", "M:3:line 3\n", "M:4:line 4\n", "C:5:line 5\n",
        "C:6:line 6\n"}},
      {"no context, no breaks",
       numbered_lines(10),
       "^line [19]$",
       0,
       false,
       {"M:1:line 1\n", "M:9:line 9\n"}},
      {"context stops at the file's ends",
       numbered_lines(3),
       "line",
       5,
       false,
       {"M:1:line 1\n", "M:2:line 2\n", "M:3:line 3\n"}},
      {"last line without a terminator", "a\nb\nlast", "t$", 1, false, {"C:2:b\n", "M:3:last"}},
      {"empty lines match ^$, and nothing after the last terminator",
       "a\n\nb\n",
       "^$",
       0,
       false,
       {"M:2:\n"}},
      {"empty file", "", "^", 0, false, {}},
      {"anchors are the line's ends", "xfoo\nfoo\nfoox\n", "^foo$", 0, false, {"M:2:foo\n"}},
      {"\\A and \\z are the line's ends too",
       "xfoox\nfoo bar\nbar foo\n",
       "\\Afoo|foo\\z",
       0,
       false,
       {"M:2:foo bar\n", "M:3:bar foo\n"}},
      {"multi-line mode switched off changes nothing",
       "x\nfoo\n",
       "(?-m)^foo$",
       0,
       false,
       {"M:2:foo\n"}},
      {"a match never spans lines", "a\nb\na b\n", "a\\sb", 0, false, {"M:3:a b\n"}},
      {"negated classes stay within the line", "a\nb\naxb\n", "a[^y]b", 0, false, {"M:3:axb\n"}},
      {"a carriage return is part of the line", "foo\r\nbar\n", "foo$", 0, false, {}},
      {"case-insensitive literal",
       "Hello\nhELLO\nbye\n",
       "hello",
       0,
       true,
       {"M:1:Hello\n", "M:2:hELLO\n"}},
      {"literal text",
       "one\ntwo needle three\nneedle\n",
       "needle",
       0,
       false,
       {"M:2:two needle three\n", "M:3:needle\n"}},
      {"word boundaries at line starts", "xword\nword\n", "\\bword", 0, false, {"M:2:word\n"}},
      {"a line per match however many matches it holds", "aaa\nb\n", "a", 0, false, {"M:1:aaa\n"}},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(dir, c.content, c.pattern, c.context, c.case_insensitive), c.expected);
  }
}

TEST(SearcherTest, ASinkThatStopsEndsTheFileWithoutAfterContext) {
  const TempDir dir;
  const std::string content = "m1\nm2\nm3\nm4\nm5\n";
  EXPECT_EQ(search(dir, content, "m", 1, false, 3),
            (std::vector<std::string>{"M:1:m1\n", "M:2:m2\n", "M:3:m3\n"}));
  // Context before a match is delivered ahead of it and therefore stays; "y" would have come after
  // it and is dropped.
  EXPECT_EQ(search(dir, "x\nm\ny\n", "m", 1, false, 1),
            (std::vector<std::string>{"C:1:x\n", "M:2:m\n"}));
}

TEST(SearcherTest, SearchesAFileByItsNameInAnOpenDirectory) {
  const TempDir dir;
  dir.write("sub/a.txt", "one\ntwo needle\nthree\n");
  // O_DIRECTORY makes the open fail if the path is something other than a directory. The
  // descriptor has to stay open until both searches below are done, since names are looked up
  // relative to it.
  const int sub = ::open((dir.path() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  Searcher searcher(1);
  RecordingSink by_name;
  EXPECT_TRUE(searcher.search_file_at(sub, "a.txt", Searcher::FileEnd::EmptyRead, compile("needle"),
                                      by_name));
  EXPECT_EQ(by_name.lines,
            (std::vector<std::string>{"C:1:one\n", "M:2:two needle\n", "C:3:three\n"}));
  // The name is taken inside the directory, where "sub/a.txt" is missing.
  EXPECT_FALSE(searcher.search_file_at(sub, "sub/a.txt", Searcher::FileEnd::EmptyRead,
                                       compile("needle"), by_name));
  ::close(sub);
}

// Appends `more` to the file at its first match, as a writer might while the file is read.
class AppendingSink : public RecordingSink {
 public:
  AppendingSink(std::filesystem::path file, std::string more)
      : file_(std::move(file)), more_(std::move(more)) {}

  // Appends before passing the match on, and only once. The added text matches as well, so without
  // the flag each new match would make the file grow again and a search that reads until nothing
  // is left might not end.
  bool matched(std::uint64_t line_number, std::string_view line) override {
    if (!appended_) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // it, so the new bytes are in the file before the searcher can read again.
      std::ofstream(file_, std::ios::app) << more_;
      appended_ = true;
    }
    return RecordingSink::matched(line_number, line);
  }

 private:
  std::filesystem::path file_;
  std::string more_;
  bool appended_ = false;
};

TEST(SearcherTest, AShortReadEndsTheFileOnlyWhenAskedTo) {
  const TempDir dir;
  struct Case {
    std::string_view name;
    Searcher::FileEnd end;
    std::vector<std::string> expected;
  };
  // The file starts with the 11 bytes of "needle one\n", fewer than a read asks for. With
  // EmptyRead the searcher reads once more, gets the line added by the sink and numbers it 2. With
  // ShortRead the first read is already taken as the end.
  const Case cases[] = {
      {"an empty read ends it: what was added is read",
       Searcher::FileEnd::EmptyRead,
       {"M:1:needle one\n", "M:2:needle two\n"}},
      {"a short read ends it: nothing more is read",
       Searcher::FileEnd::ShortRead,
       {"M:1:needle one\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, because the case before it left the appended line in the file.
    const auto file = dir.write("growing.txt", "needle one\n");
    AppendingSink sink(file, "needle two\n");
    Searcher searcher(0);
    EXPECT_TRUE(searcher.search_file_at(AT_FDCWD, file.c_str(), c.end, compile("needle"), sink));
    EXPECT_EQ(sink.lines, c.expected);
  }

  // Whatever the size, both ways read the same lines of a file that stays as it is.
  for (const std::size_t size : {0, 1, 2, 3, 4095, 65535, 65536, 65537, 300000}) {
    SCOPED_TRACE(size);
    std::string content;
    while (content.size() < size) content += "some needle " + std::to_string(content.size()) + "\n";
    // Cuts the text to the exact size, often in the middle of a line, so a last line without a
    // terminator is covered too. Each line ends in the offset at which it starts: "some needle 0",
    // then "some needle 14", which is the first to match "needle 1". The smallest sizes hold no
    // match at all.
    content.resize(size);
    const auto file = dir.write("sized.txt", content);
    RecordingSink by_empty;
    RecordingSink by_short;
    // One searcher serves both reads, so the second also shows that nothing is carried over from
    // the first.
    Searcher searcher(1);
    EXPECT_TRUE(searcher.search_file_at(AT_FDCWD, file.c_str(), Searcher::FileEnd::EmptyRead,
                                        compile("needle 1"), by_empty));
    EXPECT_TRUE(searcher.search_file_at(AT_FDCWD, file.c_str(), Searcher::FileEnd::ShortRead,
                                        compile("needle 1"), by_short));
    EXPECT_EQ(by_short.lines, by_empty.lines);
  }
}

TEST(SearcherTest, StopsAtTheFirstNulByte) {
  const TempDir dir;
  // A small file with a NUL anywhere gives nothing, not even the lines before it.
  EXPECT_TRUE(
      search(dir, "match\nmatch\n" + std::string(2000, 'x') + '\0' + "\nmatch\n", "match", 0)
          .empty());

  // In a large file the lines read before the block that holds the NUL stay reported.
  std::string big = "match first\n";
  while (big.size() < 300 * 1024) big += "filler line of text\n";
  // This line lies right before the NUL and falls in the same block, so it is dropped although it
  // matches. Only the first line, some 300 KiB earlier, has been reported by then.
  big += "match before\n";
  // The length is given because a string built from the bare literal would end at the NUL.
  big += std::string("bin\0ary\n", 8);
  big += "match after\n";
  EXPECT_EQ(search(dir, big, "^match", 0), (std::vector<std::string>{"M:1:match first\n"}));
}

TEST(SearcherTest, DecodesFilesThatStartWithAByteOrderMark) {
  const TempDir dir;
  // The mark is removed before matching; otherwise ^ would stand in front of its three bytes and
  // "^foo" would fail. The literal is split after \xBF because the "f" of "foo" would be read as a
  // further hex digit.
  EXPECT_EQ(search(dir,
                   "\xEF\xBB\xBF"
                   "foo\nbar\n",
                   "^foo", 0),
            (std::vector<std::string>{"M:1:foo\n"}));

  // Puts the byte order mark first and then each 16-bit unit in the chosen order: U+00E9 becomes
  // E9 00 in little-endian and 00 E9 in big-endian. Characters above U+FFFF already arrive as two
  // units.
  const auto utf16 = [](std::u16string_view text, bool little_endian) {
    std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t unit : text) {
      const char low = static_cast<char>(unit & 0xFF);
      const char high = static_cast<char>(unit >> 8);
      bytes += little_endian ? low : high;
      bytes += little_endian ? high : low;
    }
    return bytes;
  };
  for (bool little_endian : {true, false}) {
    SCOPED_TRACE(little_endian ? "UTF-16LE" : "UTF-16BE");
    // Pattern and reported lines are UTF-8 although the file is not. The emoji is stored as a
    // surrogate pair and must come out as one character.
    EXPECT_EQ(search(dir, utf16(u"alpha\n\u00e9t\u00e9 \U0001F600\nomega\n", little_endian),
                     "^\u00e9t", 0),
              (std::vector<std::string>{"M:2:\u00e9t\u00e9 \U0001F600\n"}));
    // An unpaired surrogate becomes U+FFFD; an odd last byte too.
    std::string broken = utf16(u"x\xD800y\n", little_endian) + "z";
    EXPECT_EQ(search(dir, broken, "x", 0), (std::vector<std::string>{"M:1:x\uFFFDy\n"}));
    EXPECT_EQ(search(dir, broken, "\uFFFD$", 0), (std::vector<std::string>{"M:2:\uFFFD"}));
  }
  // A BOM-less file with NUL bytes stays binary.
  EXPECT_TRUE(search(dir, std::string("a\0b\0\n", 5), "a", 0).empty());
}

TEST(SearcherTest, AbandonsAFileWhoseLineOutgrowsTheBuffer) {
  const TempDir dir;
  const std::string content =
      "match early\n" + std::string(kHeapLimitBytes + 1024, 'x') + "\nmatch late\n";
  // The middle line is 1024 bytes longer than kHeapLimitBytes. The search fails there, yet the
  // match before it has already reached the sink, so a caller has to expect lines ahead of an
  // error.
  const auto file = dir.write("long.txt", content);
  RecordingSink sink;
  Searcher searcher(0);
  const auto searched = searcher.search_file(file.string(), compile("match"), sink);
  EXPECT_FALSE(searched);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"M:1:match early\n"});

  // The same searcher goes on with the next file.
  RecordingSink next;
  const auto small = dir.write("small.txt", "match\n");
  // Line numbers start again at 1 and no part of the long line is left over.
  EXPECT_TRUE(searcher.search_file(small.string(), compile("match"), next));
  EXPECT_EQ(next.lines, std::vector<std::string>{"M:1:match\n"});
}

TEST(SearcherTest, RefusesWhatIsNotARegularFile) {
  const TempDir dir;
  RecordingSink sink;
  Searcher searcher(0);
  EXPECT_FALSE(searcher.search_file(dir.path().string(), compile("x"), sink));
  EXPECT_FALSE(searcher.search_file((dir.path() / "missing").string(), compile("x"), sink));

  // A pipe at the file's place that holds more than one read's worth and then ends, as a file
  // would: refused once it gives more than its first read.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first, because a non-blocking open for writing fails while a FIFO has no
  // reader. O_NONBLOCK keeps this open from waiting for a writer.
  const int keep_open = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // holds the written bytes
  ASSERT_GE(keep_open, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  constexpr int kPipeBytes = 256 * 1024;
  // The 200 KiB below must fit into the pipe at once, since nobody reads while they are written. A
  // pipe's default capacity on Linux is smaller, and a non-blocking write would then be cut short.
  ASSERT_GE(::fcntl(writer, F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
  const std::string lines(200 * 1024, 'x');
  ASSERT_EQ(::write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(writer);  // the bytes stay until the last reader goes
  // No writer is left at this point, so a plain blocking open of the FIFO for reading would wait
  // here. The data has no "y", which keeps the sink empty whatever is read.
  auto searched = searcher.search_file(fifo, compile("y"), sink);
  ::close(keep_open);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error(), "not a regular file");
  EXPECT_TRUE(sink.lines.empty());
}

// The plain definition: every line on its own, context windows merged, a break between runs.
// The lines are split once per file and matched once per pattern; each context then only
// chooses which of them are shown.
std::vector<std::string_view> lines_of(std::string_view content) {
  // The views point into `content`, which must outlive them unchanged. Each keeps its terminator:
  // "a\n\nb" gives "a\n", "\n" and "b". Text that ends in a newline yields no empty line after it,
  // and empty text yields none.
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0; begin < content.size();) {
    const std::size_t end = content.find('\n', begin);
    const std::size_t stop = end == std::string_view::npos ? content.size() : end + 1;
    lines.push_back(content.substr(begin, stop - begin));
    begin = stop;
  }
  return lines;
}

std::vector<bool> matching_lines(const std::vector<std::string_view>& lines,
                                 const Matcher& matcher) {
  std::vector<bool> is_match(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Matching sees the line without its newline so that $ and \z hold at its end. Only the local
    // view is shortened, and a carriage return would stay.
    if (line.ends_with('\n')) line.remove_suffix(1);
    is_match[i] = matcher.is_match(line);
  }
  return is_match;
}

// Marks the window around each match first and then walks the lines once, so overlapping windows
// need no special handling. `is_match` must have one entry for each line.
std::vector<std::string> reference_search(const std::vector<std::string_view>& lines,
                                          const std::vector<bool>& is_match, std::size_t context) {
  std::vector<bool> shown(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_match[i]) continue;
    // The indices are unsigned: for the first line with context 3, i - context would wrap round to
    // a huge number.
    const std::size_t from = i >= context ? i - context : 0;
    for (std::size_t j = from; j <= std::min(lines.size() - 1, i + context); ++j) shown[j] = true;
  }
  std::vector<std::string> out;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!shown[i]) continue;
    // A break is due only where a line was left out. After index 2, index 3 continues the run,
    // while index 8 starts a new one. The first run has no `last` and so no break before it, and
    // with context 0 there are none at all.
    if (context > 0 && last && i > *last + 1) out.emplace_back("--");
    out.push_back((is_match[i] ? "M:" : "C:") + std::to_string(i + 1) + ":" +
                  std::string(lines[i]));
    last = i;
  }
  return out;
}

TEST(SearcherTest, AgreesWithTheLineByLineDefinitionOnLargeFiles) {
  const TempDir dir;
  // The fixed seed gives the same files on every run, so a failure can be repeated. Reducing the
  // raw numbers with % also avoids the standard distributions, whose results differ between
  // libraries.
  std::mt19937 random(20240611);
  // Besides plain words, names with "_lock(", and the two characters that fold to an ASCII letter
  // (the Kelvin sign, the long s), which a search for a literal in either case cannot see.
  const char* words[] = {"alpha",  "beta",        "needle",        "gamma",      "x",
                         "",       "Needle",      "delta epsilon", "spin_lock(", "NEEDLE",
                         "kelvin", "\u212aelvin", "\u017ftate",    "STATE",      "nEeDlE"};
  // The first ones are plain or fold case; the rest have a required literal that is looked for
  // before RE2 runs ("\\b" and "^" then see the bytes around the line).
  struct Pattern {
    std::string_view text;
    bool case_insensitive = false;
  };
  const Pattern patterns[] = {{"needle"},
                              {"^needle"},
                              {"needle$"},
                              {"ne+dle|gamma"},
                              {"^$"},
                              {"\\Aalpha"},
                              {"[A-Z]eedle"},
                              {"\\w+_lock\\("},
                              {"\\bneedle\\b"},
                              {"^spin_lock"},
                              {"needle", true},
                              {"(?i)kelvin"},
                              {"STATE", true},
                              {"\\Adelta e\\w+"},
                              {"[a-z]+dle$", true},
                              {"(?i)ne(ed)le x"},
                              // One of several literals.
                              {"kelvin|STATE", true},
                              {"(alpha|beta) x"},
                              {"\\bgam+a|^delta"}};
  for (int round = 0; round < 6; ++round) {
    std::string content;
    // Rounds 0 to 2 make files of at least 200 KiB and rounds 3 to 5 of at least 700 KiB.
    const std::size_t target = round < 3 ? 200 * 1024 : 700 * 1024;
    while (content.size() < target) {
      // From 0 to 5 words; 0 gives the empty lines that "^$" looks for.
      const int words_in_line = static_cast<int>(random() % 6);
      for (int w = 0; w < words_in_line; ++w) {
        if (w > 0) content += ' ';
        content += words[random() % std::size(words)];
      }
      if (random() % 500 == 0) content += std::string(70 * 1024, 'y');  // outgrows one read
      content += '\n';
    }
    // The loop always ends on a newline, so in odd rounds this becomes a last line of its own that
    // matches "needle" and has no terminator.
    if (round % 2 == 1) content += "needle without terminator";
    const auto file = dir.write("big.txt", content);
    const std::vector<std::string_view> lines = lines_of(content);
    for (const Pattern& pattern : patterns) {
      const std::vector<bool> is_match =
          matching_lines(lines, compile(pattern.text, pattern.case_insensitive));
      for (std::size_t context : {0, 1, 3}) {
        SCOPED_TRACE(std::string(pattern.text) + (pattern.case_insensitive ? " (any case)" : "") +
                     " context " + std::to_string(context) + " round " + std::to_string(round));
        const Matcher matcher = compile(pattern.text, pattern.case_insensitive);
        RecordingSink sink;
        Searcher searcher(context);
        // Stops the test at the first failed search, as comparing a partial result would only add
        // noise.
        ASSERT_TRUE(searcher.search_file(file.string(), matcher, sink));
        EXPECT_EQ(sink.lines, reference_search(lines, is_match, context));
      }
    }
  }
}

}  // namespace
}  // namespace vintrel::search::grep
