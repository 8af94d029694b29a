// Symbol extraction over a small fixture file of every language, held to the query rules, and
// checked from outside against universal-ctags on the same files.
#include "engine/capabilities/codeintel/symbols.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace vintrel::codeintel {
namespace {

const std::filesystem::path kFixtures = kelvane::test_paths::kCodeintelFixtures;

struct Expected {
  std::string_view name;
  std::string_view kind;
  std::uint32_t start_line;
  std::uint32_t end_line;
};

struct FixtureCase {
  std::string_view file;
  std::vector<Expected> symbols;
};

// What the query rules give for each fixture, in document order.
const std::vector<FixtureCase>& fixture_cases() {
  static const std::vector<FixtureCase> cases = {
      {"sample.rs",
       {
           {"Counter", "struct_item", 3, 5},
           {"Mode", "enum_item", 7, 10},
           {"Describe", "trait_item", 12, 14},
           // An implementation block is named by the whole implemented type; the trait's own
           // method signature on line 13 is no definition.
           {"Vec<T>", "impl_item", 16, 20},
           {"describe", "function_item", 17, 19},
           {"LIMIT", "const_item", 22, 22},
           {"GREETING", "static_item", 23, 23},
           {"Table", "type_item", 24, 24},
           {"tally", "function_item", 26, 32},
       }},
      {"sample.py",
       {
           {"Loader", "class_definition", 5, 10},
           {"__init__", "function_definition", 6, 7},
           {"load", "function_definition", 9, 10},
           // The decorated definition starts at its decorator; the inner one follows.
           {"helper", "decorated_definition", 13, 15},
           {"helper", "function_definition", 14, 15},
           {"main", "function_definition", 18, 20},
       }},
      {"sample.js",
       {
           // An export on one line: two definition nodes, one name, one line.
           {"parse", "export_statement", 3, 3},
           {"parse", "function_declaration", 3, 3},
           {"Store", "class_declaration", 5, 13},
           {"constructor", "method_definition", 6, 8},
           {"add", "method_definition", 10, 12},
           {"double", "lexical_declaration", 15, 15},
           {"triple", "variable_declaration", 16, 16},
           {"main", "function_declaration", 18, 21},
       }},
      {"sample.ts",
       {
           // No pattern covers an exported interface as an export statement.
           {"Shape", "interface_declaration", 3, 5},
           {"Point", "type_alias_declaration", 7, 7},
           {"Color", "enum_declaration", 9, 12},
           {"Circle", "export_statement", 14, 20},
           {"Circle", "class_declaration", 14, 20},
           {"constructor", "method_definition", 15, 15},
           {"area", "method_definition", 17, 19},
           {"scale", "lexical_declaration", 22, 22},
           {"describe", "function_declaration", 24, 26},
       }},
      {"sample.tsx",
       {
           {"Props", "interface_declaration", 3, 5},
           {"Header", "export_statement", 7, 9},
           {"Header", "function_declaration", 7, 9},
           {"Footer", "lexical_declaration", 11, 11},
       }},
      {"sample.go",
       {
           {"Server", "type_declaration", 5, 7},
           {"Handler", "type_declaration", 9, 11},
           {"Serve", "method_declaration", 13, 16},
           {"main", "function_declaration", 18, 21},
       }},
      {"Sample.java",
       {
           {"Sample", "class_declaration", 5, 15},
           {"Sample", "constructor_declaration", 8, 10},
           {"count", "method_declaration", 12, 14},
           {"Greeter", "interface_declaration", 17, 19},
           {"greet", "method_declaration", 18, 18},
           {"Level", "enum_declaration", 21, 24},
       }},
      {"sample.c",
       {
           {"point", "struct_specifier", 3, 6},
           {"color", "enum_specifier", 8, 8},
           // The typedef names a struct specifier of its own, without a body.
           {"point", "struct_specifier", 10, 10},
           {"point_t", "type_definition", 10, 10},
           {"add", "function_definition", 12, 14},
           {"main", "function_definition", 16, 19},
       }},
      {"sample.cpp",
       {
           {"geo", "namespace_definition", 3, 16},
           {"Shape", "class_specifier", 5, 8},
           {"Square", "struct_specifier", 10, 12},
           {"Kind", "enum_specifier", 14, 14},
           {"square_area", "function_definition", 18, 20},
           {"Circle", "class_specifier", 22, 25},
           // An out-of-class member is named by its qualified name.
           {"Circle::area", "function_definition", 27, 29},
       }},
      {"Sample.cs",
       {
           {"IGreeter", "interface_declaration", 5, 8},
           {"Greet", "method_declaration", 7, 7},
           {"Point", "struct_declaration", 10, 13},
           {"Level", "enum_declaration", 15, 15},
           {"Greeter", "class_declaration", 17, 27},
           {"Greeter", "constructor_declaration", 19, 21},
           {"Greet", "method_declaration", 23, 26},
       }},
      {"sample.html",
       {
           {"html", "element", 2, 10},
           {"head", "element", 3, 5},
           {"title", "element", 4, 4},
           {"body", "element", 6, 9},
           {"h1", "element", 7, 7},
           {"br", "self_closing_tag", 8, 8},
       }},
      {"sample.php",
       {
           {"Shape", "interface_declaration", 5, 8},
           {"area", "method_declaration", 7, 7},
           {"Square", "class_declaration", 10, 16},
           {"area", "method_declaration", 12, 15},
           {"describe", "function_definition", 18, 21},
       }},
      {"sample.kt",
       {
           // Interfaces and enum classes are class declarations in this grammar.
           {"Shape", "class_declaration", 5, 7},
           {"area", "function_declaration", 6, 6},
           {"Square", "class_declaration", 9, 15},
           {"area", "function_declaration", 10, 10},
           {"Factory", "companion_object", 12, 14},
           {"unit", "function_declaration", 13, 13},
           {"Color", "class_declaration", 17, 20},
           {"RED", "enum_entry", 18, 18},
           {"GREEN", "enum_entry", 19, 19},
           {"limit", "property_declaration", 22, 22},
           {"root", "function_declaration", 24, 26},
       }},
  };
  return cases;
}

std::vector<Symbol> symbols_of_fixture(std::string_view file) {
  const std::filesystem::path path = kFixtures / file;
  const std::optional<Lang> lang = Lang::detect(path);
  if (!lang) {
    ADD_FAILURE() << "no language for " << file;
    return {};
  }
  const std::string text = kelvane::testing::read_file(path);
  std::optional<std::vector<Symbol>> symbols = extract_symbols(*lang, text);
  if (!symbols) {
    ADD_FAILURE() << "no symbols for " << file;
    return {};
  }
  for (const Symbol& symbol : *symbols) {
    // The byte range is the definition's own text, which starts on its first line.
    EXPECT_LT(symbol.start_byte, symbol.end_byte) << symbol.name;
    EXPECT_LE(symbol.end_byte, text.size()) << symbol.name;
  }
  return std::move(*symbols);
}

TEST(ExtractSymbolsTest, EveryLanguageFixtureYieldsTheDefinitionsTheQueriesName) {
  std::set<std::string_view> covered;
  for (const FixtureCase& c : fixture_cases()) {
    SCOPED_TRACE(std::string(c.file));
    covered.insert(Lang::detect(kFixtures / c.file)->name());
    const std::vector<Symbol> got = symbols_of_fixture(c.file);
    ASSERT_EQ(got.size(), c.symbols.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(std::string(c.symbols[i].name));
      EXPECT_EQ(got[i].name, c.symbols[i].name);
      EXPECT_EQ(got[i].kind, c.symbols[i].kind);
      EXPECT_EQ(got[i].start_line, c.symbols[i].start_line);
      EXPECT_EQ(got[i].end_line, c.symbols[i].end_line);
    }
  }
  EXPECT_EQ(covered.size(), Lang::kCount) << "every language has a fixture";
}

TEST(ExtractSymbolsTest, SmallTextsFollowTheExtractionRules) {
  struct Case {
    std::string_view name;
    Lang lang;
    std::string_view text;
    std::vector<Expected> symbols;
  };
  const Case cases[] = {
      {"comments only: present but empty", Lang::Python, "# one\n# two\n", {}},
      {"the empty text", Lang::Rust, "", {}},
      {"generic arguments stay in an impl's name",
       Lang::Rust,
       "impl<K, V> Map<K, V> {\n    fn get(&self) {}\n}\n",
       {{"Map<K, V>", "impl_item", 1, 3}, {"get", "function_item", 2, 2}}},
      {"a decorated class",
       Lang::Python,
       "@dataclass\nclass P:\n    x: int\n",
       {{"P", "decorated_definition", 1, 3}, {"P", "class_definition", 2, 3}}},
      {"an arrow function bound with var is a variable declaration",
       Lang::JavaScript,
       "var f = () => 1;\nlet g = () => 2;\nconst h = 3;\n",
       {{"f", "variable_declaration", 1, 1}, {"g", "lexical_declaration", 2, 2}}},
      {"TypeScript has no var pattern", Lang::TypeScript, "var f = () => 1;\n", {}},
      {"a top-level Kotlin object and its members",
       Lang::Kotlin,
       "object Registry {\n    fun find() = 1\n    val size = 2\n}\n",
       {{"Registry", "object_declaration", 1, 4},
        {"find", "function_declaration", 2, 2},
        {"size", "property_declaration", 3, 3}}},
      {"a Go method and a struct type",
       Lang::Go,
       "package p\n\ntype T struct{}\n\nfunc (t T) Run() {}\n",
       {{"T", "type_declaration", 3, 3}, {"Run", "method_declaration", 5, 5}}},
      {"an end on the last line without a line break",
       Lang::C,
       "int f(void)\n{\n}",
       {{"f", "function_definition", 1, 3}}},
      {"a text that does not parse cleanly still yields what it can",
       Lang::Rust,
       "fn good() {}\nfn broken( {\n",
       {{"good", "function_item", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::optional<std::vector<Symbol>> got = extract_symbols(c.lang, c.text);
    ASSERT_TRUE(got.has_value());
    std::vector<Expected> seen;
    for (const Symbol& s : *got) seen.push_back({s.name, s.kind, s.start_line, s.end_line});
    ASSERT_EQ(seen.size(), c.symbols.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].name, c.symbols[i].name);
      EXPECT_EQ(seen[i].kind, c.symbols[i].kind);
      EXPECT_EQ(seen[i].start_line, c.symbols[i].start_line);
      EXPECT_EQ(seen[i].end_line, c.symbols[i].end_line);
    }
  }
}

TEST(ExtractSymbolsTest, ByteRangesSpanTheDefinitionText) {
  const std::string text = "use a;\n\nfn one() {}\n";
  const std::optional<std::vector<Symbol>> got = extract_symbols(Lang::Rust, text);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const Symbol& one = got->front();
  EXPECT_EQ(text.substr(one.start_byte, one.end_byte - one.start_byte), "fn one() {}");
}

// The compiled queries are shared by every thread: extraction from many threads at once gives
// what one thread alone gives.
TEST(ExtractSymbolsTest, ThreadsSharingTheCompiledQueriesGetTheSameSymbols) {
  std::vector<std::vector<Symbol>> serial;
  for (const FixtureCase& c : fixture_cases()) serial.push_back(symbols_of_fixture(c.file));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::vector<Symbol>>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&results, t] {
        for (int round = 0; round < 5; ++round) {
          for (const FixtureCase& c : fixture_cases()) {
            const std::filesystem::path path = kFixtures / c.file;
            const std::string text = kelvane::testing::read_file(path);
            std::optional<std::vector<Symbol>> symbols = extract_symbols(*Lang::detect(path), text);
            results[t].push_back(symbols ? std::move(*symbols) : std::vector<Symbol>{});
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(results[t].size(), serial.size() * 5);
    for (std::size_t i = 0; i < results[t].size(); ++i) {
      EXPECT_EQ(results[t][i], serial[i % serial.size()]);
    }
  }
}

// ctags on the same fixtures: every name it finds of the kinds our queries look for is found by
// extraction, and every name extraction finds is a name ctags reports (of any kind), but for
// the definitions the query rules name beyond ctags. ctags kinds are its long names
// (--fields=K); tags of other kinds (fields, enumerators, packages) need no symbol.
struct CtagsCase {
  std::string_view file;
  std::optional<std::string_view> language;  // --language-force, where ctags has no mapping
  std::set<std::string_view> kinds;
  // Our names that ctags does not report: what the query rules define beyond ctags.
  std::set<std::string_view> beyond_ctags;
};

struct CtagsNames {
  std::set<std::string> definitions;  // of the case's kinds
  std::set<std::string> all;
};

CtagsNames ctags_names(const std::filesystem::path& ctags, const CtagsCase& c,
                       const std::filesystem::path& home) {
  std::vector<std::string> argv = {ctags.string(),   "-f",        "-", "--sort=no",
                                   "--excmd=number", "--fields=K"};
  if (c.language) argv.push_back("--language-force=" + std::string(*c.language));
  argv.emplace_back(c.file);
  const kelvane::testing::ChildResult run =
      kelvane::testing::run_program(argv, {"HOME=" + home.string()}, "", kFixtures);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  CtagsNames names;
  std::string_view out = run.out;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    // name TAB file TAB line;" TAB kind
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t tab = std::min(line.find('\t', at), line.size());
      fields.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    if (fields.size() < 4) continue;
    names.all.emplace(fields[0]);
    if (c.kinds.contains(fields[3])) names.definitions.emplace(fields[0]);
  }
  return names;
}

TEST(ExtractSymbolsTest, CtagsFindsNoDefinitionNameThatExtractionMisses) {
  const std::optional<std::filesystem::path> ctags = kelvane::testing::find_program("ctags");
  if (!ctags) GTEST_SKIP() << "ctags (universal-ctags) is not installed";
  const kelvane::testing::TempDir home;
  const CtagsCase cases[] = {
      {"sample.rs",
       std::nullopt,
       {"struct", "enum", "interface", "implementation", "method", "function", "variable",
        "typedef"},
       {"LIMIT"}},
      {"sample.py", std::nullopt, {"class", "member", "function"}, {}},
      {"sample.js", std::nullopt, {"function", "class", "method", "constant", "variable"}, {}},
      {"sample.ts",
       std::nullopt,
       {"interface", "alias", "enum", "class", "method", "constant", "function"},
       {}},
      {"sample.tsx", "TypeScript", {"interface", "function", "constant"}, {}},
      {"sample.go", std::nullopt, {"struct", "interface", "func"}, {}},
      {"Sample.java", std::nullopt, {"class", "interface", "method", "enum"}, {}},
      {"sample.c", std::nullopt, {"struct", "enum", "typedef", "function"}, {}},
      {"sample.cpp", std::nullopt, {"namespace", "class", "struct", "enum", "function"}, {}},
      {"Sample.cs", std::nullopt, {"interface", "struct", "enum", "class", "method"}, {}},
      {"sample.php", std::nullopt, {"interface", "class", "function"}, {}},
      // ctags writes the companion object's name with an escaped blank in front of it, reports
      // no enum entries, and counts a constructor's val parameter as a constant.
      {"sample.kt", std::nullopt, {"interface", "class", "method"}, {"Factory", "RED", "GREEN"}},
  };
  // HTML is left out: ctags reports ids and headings there, not elements.
  for (const CtagsCase& c : cases) {
    SCOPED_TRACE(std::string(c.file));
    const CtagsNames theirs = ctags_names(*ctags, c, home.path());
    EXPECT_FALSE(theirs.definitions.empty());
    // Ours in the forms ctags writes: a qualified member by its last part, an implemented type
    // without its generic arguments.
    std::set<std::string> ours;
    for (const Symbol& symbol : symbols_of_fixture(c.file)) {
      std::string name = symbol.name;
      if (const std::size_t colons = name.rfind("::"); colons != std::string::npos) {
        name = name.substr(colons + 2);
      }
      name = name.substr(0, name.find('<'));
      ours.insert(name);
    }
    for (const std::string& name : theirs.definitions) {
      EXPECT_TRUE(ours.contains(name)) << "ctags finds " << name << ", extraction does not";
    }
    for (const std::string& name : ours) {
      EXPECT_TRUE(theirs.all.contains(name) || c.beyond_ctags.contains(name))
          << "extraction finds " << name << ", ctags does not";
    }
  }
}

}  // namespace
}  // namespace vintrel::codeintel
