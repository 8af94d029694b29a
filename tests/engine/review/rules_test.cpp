/*
 * Checks the pieces a review prompt is built from: the reviewer persona chosen by model name, the
 * rule chosen by file name, the text of each rule, and the section that groups files under their
 * rules. The match, text and section tests build on one another, since the section expected for a
 * batch is assembled from rule_text output. The last two tests cover the file filters: which names
 * are low signal, and which paths a diff changes. Expected texts are held as literals, headings or
 * byte counts, so an edit to the prompt wording needs a matching edit here. The tests share no
 * mutable state.
 */
#include "engine/review/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/review/persona.h"
#include "engine/toolkit/text.h"

namespace vintrel::review {
namespace {

// The persona's opening is kPersonaStart, then the model name as given, then kPersonaAfterModel;
// it is cut in two because the name sits in the middle.
constexpr std::string_view kPersonaStart =
    "You are Vintrel Reviewer, a rigorous, meticulous, read-only code reviewer (model: ";
constexpr std::string_view kPersonaAfterModel =
    "). You will receive a DIFF provided by the review tool, and you have read-only access to the "
    "surrounding codebase.\nYour task: find the real problems";
// Marks where the common body stops and the optional addendum may start. The test takes its first
// occurrence, so this sentence must not appear earlier in the persona.
constexpr std::string_view kBodyEnd =
    "Chinese business terms are all valid context — understand and preserve them.";
constexpr std::string_view kDisciplineStart = "\n\n## REVIEWER EXECUTION DISCIPLINE (MANDATORY):\n";
// Bytes from just after the persona's first newline through the end of kBodyEnd. The model name
// comes before that newline, so its length does not affect the count. Non-ASCII characters such as
// the long dash count as several bytes.
constexpr std::size_t kBodyBytes = 16154;
// Bytes from the end of the body to the end of the persona, including the two newlines that open
// kDisciplineStart.
constexpr std::size_t kDisciplineBytes = 1356;

// The choice ignores letter case, as "DeepSeek-V3" and "deepseek-v3.2" both get the addendum. An
// empty model name is accepted and gets none.
TEST(ReviewPersonaTest, TheModelNameChoosesTheDisciplineAddendum) {
  struct Case {
    std::string_view model;
    bool addendum;
  };
  const Case cases[] = {
      {"DeepSeek-V3", true}, {"Qwen2.5-Coder", true},  {"deepseek-v3.2", true}, {"gpt-4o", false},
      {"", false},           {"claude-sonnet", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string persona = review_persona(c.model);
    const std::string head = std::string(kPersonaStart) + std::string(c.model);
    // Fatal on purpose: the next check calls substr(head.size()), which throws if the persona is
    // shorter than the head.
    ASSERT_TRUE(persona.starts_with(head));
    EXPECT_TRUE(persona.substr(head.size()).starts_with(kPersonaAfterModel));
    // No model in the table contains a newline, so the first one found is the one inside
    // kPersonaAfterModel, and counting starts at "Your task".
    const std::size_t first_line = persona.find('\n') + 1;
    // If the sentence is missing, npos plus its size wraps to a small number, and the byte count
    // below fails instead of passing by accident.
    const std::size_t body_end = persona.find(kBodyEnd) + kBodyEnd.size();
    EXPECT_EQ(body_end - first_line, kBodyBytes);
    if (c.addendum) {
      // The addendum follows the body directly; the blank line between them belongs to
      // kDisciplineStart.
      EXPECT_TRUE(persona.substr(body_end).starts_with(kDisciplineStart));
      EXPECT_EQ(persona.size() - body_end, kDisciplineBytes);
      // With the start, the size and the ending all fixed, lost or added text at either end of the
      // addendum shows up.
      EXPECT_TRUE(persona.ends_with("never loop hunting for one."));
    } else {
      // Without the addendum nothing follows the body, not even a newline.
      EXPECT_EQ(persona.size(), body_end);
    }
  }
}

// Several names fit more than one rule, and the specific rule has to win: "web/UserMapper.xml" is
// also an XML file but must give mapper_dao_xml, while "conf/beans.xml" falls through to xml.
// Reordering the table can therefore break these cases.
TEST(ReviewRulesTest, FileNamesMatchTheFirstRuleOfTheTable) {
  struct Case {
    std::string_view path;
    // Empty when no rule applies to the file.
    std::optional<std::string_view> rule;
  };
  // Only the last path component counts, so "pom.xml/Main.java" is java although its directory is
  // named like a Maven file. Case is ignored, as in "src/Package.JSON" and "x.R". The extension
  // must end the name, so "lib.rs.bak" matches nothing.
  const Case cases[] = {
      {"src/Package.JSON", "package_json"},
      {"docs/README.md", "markdown"},
      {"notes.markdown", "markdown"},
      {"web/UserMapper.xml", "mapper_dao_xml"},
      {"db/orderDao.xml", "mapper_dao_xml"},
      {"conf/beans.xml", "xml"},
      {"Dockerfile.dev", "dockerfile"},
      {"Dockerfile", "dockerfile"},
      {"a.d.ts", "ts"},
      {"lib.rs.bak", std::nullopt},
      {"CMakeLists.txt", "cmake"},
      {"requirements-dev.txt", "python_deps"},
      {"notes.txt", std::nullopt},
      {"pom.xml/Main.java", "java"},
      {"deploy/values.yml", "yaml"},
      {"x.R", "r"},
      {"main.cpp", "cpp"},
      {"include/a.h", "c"},
      {"README", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(match_rule(c.path), c.rule);
  }
}

// A star stands for zero or more characters and the pattern must cover the whole name.
// "readme*.md" takes "readme.md" with an empty run, but refuses "xreadme.md" because nothing in
// the pattern absorbs the leading x.
TEST(ReviewRulesTest, WildcardsMatchRunsOfAnyLength) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  // Both sides are lower case throughout; ignoring case is covered by the match_rule cases above.
  // "a**b" against "ab" shows that neighbouring stars may both be empty.
  const Case cases[] = {
      {"readme*.md", "readme.md", true},
      {"readme*.md", "readme-zh.md", true},
      {"readme*.md", "xreadme.md", false},
      {"*mapper*.xml", "mapper.xml", true},
      {"*mapper*.xml", "a.mapper.b.xml", true},
      {"*mapper*.xml", "mapper.xmlx", false},
      {"dockerfile.*", "dockerfile.", true},
      {"dockerfile", "dockerfile.dev", false},
      {"*.md", ".md", true},
      {"a**b", "ab", true},
  };
  for (const Case& c : cases) {
    // Patterns repeat across cases, so the trace needs the name as well to identify a failure.
    SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.name));
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches);
  }
}

// Every rule's first line and its "#### " headings, in order, as the review focus promises.
TEST(ReviewRulesTest, EveryRuleTextOpensWithItsHeaderAndHeadings) {
  struct Case {
    std::string_view id;
    std::string_view first_line;
    std::vector<std::string_view> headings;
  };
  // Shared by the languages whose rules use exactly these six headings in this order.
  const std::vector<std::string_view> generic = {
      "Typos / Dead Code",
      "Error Handling",
      "Error-Prone Semantics",
      "Security",
      "Concurrency and Resources (report only in the following cases)",
      "Performance"};
  // Builds the usual first line: lang("Lua", "Lua code") gives "[Lua] This batch contains Lua
  // code; pay extra attention to:".
  const auto lang = [](std::string_view name, std::string_view what) {
    return "[" + std::string(name) + "] This batch contains " + std::string(what) +
           "; pay extra attention to:";
  };
  // The pair owns the first line as a std::string because lang returns a temporary; a string_view
  // kept in Case would dangle once add returned.
  std::vector<std::pair<std::string, Case>> cases;
  // Calls to add must follow the order of rule_ids(), which is alphabetical by id, because the two
  // lists are compared element by element below.
  const auto add = [&](std::string_view id, std::string first, std::vector<std::string_view> h) {
    cases.push_back({std::move(first), Case{id, {}, std::move(h)}});
  };
  add("arkts", "[ArkTS] This batch contains ArkTS (.ets) code (HarmonyOS); pay extra attention to:",
      {"Typos / Dead Code", "State Decorators (@State, etc.)", "Component Lifecycle",
       "ArkUI Declarative Syntax", "Performance Optimization", "Resource Access Standards",
       "Component Communication", "General TypeScript Standards", "Security"});
  // An empty heading list means that the rule has no "#### " lines at all, not that headings go
  // unchecked.
  add("build_gradle", lang("Gradle", "build.gradle"), {});
  add("c", lang("C", "C code"),
      {"Typos / Dead Code", "malloc/free Pairing", "Memory Leaks", "Buffer Overflow Protection",
       "Safe String Functions", "Other", "Naming Conventions", "Size-Type Narrowing"});
  add("cangjie", lang("Cangjie", "Cangjie (.cj) code"),
      {"Type Safety", "Memory & Resource Management", "Concurrency", "Language-Specific Idioms",
       "Error Handling", "Generics & Macros", "Performance", "Security"});
  add("clojure", lang("Clojure", "Clojure code"), generic);
  add("cmake", lang("CMake", "CMake files"), {"correctness", "robustness"});
  add("cpp", lang("C++", "C++ code"),
      {"Typos / Dead Code", "Smart Pointers", "RAII Principle", "STL Containers and Algorithms",
       "auto Keyword", "Exception Handling Completeness", "C Interface / Return Values",
       "const Correctness", "Other", "Size-Type Narrowing"});
  // Differs from generic only in its second heading, "Exception Handling" instead of "Error
  // Handling", so the shared list would fail here.
  add("csharp", lang("C#", "C# code"),
      {"Typos / Dead Code", "Exception Handling", "Error-Prone Semantics", "Security",
       "Concurrency and Resources (report only in the following cases)", "Performance"});
  add("css", lang("CSS", "CSS/SCSS/LESS"), {"correctness", "maintainability / perf"});
  add("dart", lang("Dart", "Dart/Flutter code"), generic);
  add("dockerfile", lang("Dockerfile", "Dockerfile(s)"),
      {"security", "correctness / size", "runtime"});
  add("elixir", lang("Elixir", "Elixir code"), generic);
  add("erlang", lang("Erlang", "Erlang code"), generic);
  // Written out in full because a remark stands between "pay extra attention to" and the colon,
  // which lang cannot produce; solidity below does the same.
  add("go",
      "[Go] This batch contains Go code; pay extra attention to (real defects that are hard for "
      "lint to catch and easy to miss):",
      {"Typos / Dead Code", "Error Handling", "nil / panic",
       "Concurrency (report only in the following cases)", "Resources and Performance",
       "Protocol / Time Semantics", "context", "Other Pitfalls"});
  add("graphql", lang("GraphQL", "GraphQL schemas/operations"),
      {"schema evolution", "security / perf"});
  add("groovy", lang("Groovy", "Groovy scripts"),
      {"dynamic typing pitfalls", "security", "robustness"});
  add("haskell", lang("Haskell", "Haskell code"), generic);
  add("html", lang("HTML", "HTML"), {"security", "correctness / a11y"});
  add("java", lang("Java", "Java code"),
      {"Obvious Spelling Errors", "Dead Code", "Logic Errors", "Severe Performance Issues",
       "Thread Safety (report only in the following cases)"});
  add("json", lang("JSON", "JSON configuration"), {});
  add("kotlin", lang("Kotlin", "Kotlin code"),
      {"Null Safety", "Dead Code", "Function and Expression Conciseness",
       "Collection Operation Optimization", "Coroutines", "Class and Object Design",
       "Resource Management and Scope Functions", "Performance Pitfalls",
       "Interoperability (with Java)", "Other"});
  add("lua", lang("Lua", "Lua code"), generic);
  add("makefile", lang("Makefile", "Makefile(s)"), {"correctness", "robustness"});
  add("mapper_dao_xml", lang("MyBatis Mapper/DAO XML", "MyBatis mapping files"),
      {"Obvious Spelling Errors", "SQL Logic Errors", "Critical Performance Issues",
       "SQL Injection Security Risks"});
  add("markdown", lang("Markdown", "documentation/README"),
      {"Dangerous Operation Instructions", "Configuration and Supply Chain Misguidance",
       "Testing and Usage Instructions", "Reporting Boundary"});
  add("objc", lang("Objective-C", "Objective-C code"), generic);
  add("package_json", lang("package.json", "package.json"), {});
  add("perl", lang("Perl", "Perl code"), {"security", "robustness", "semantics"});
  add("php", lang("PHP", "PHP code"), {"Security", "Error-Prone Semantics", "Robustness"});
  add("pom_xml", lang("Maven pom.xml", "Maven POM"), {});
  add("properties", lang("Properties", ".properties configuration"),
      {"Spelling Errors", "Configuration Errors", "Critical Security Issues"});
  add("protobuf", lang("Protobuf", ".proto files"),
      {"wire-compatibility (critical)", "correctness"});
  add("python", lang("Python", "Python code"),
      {"Typos / Dead Code", "Exception Handling", "Error-Prone Semantics", "Security",
       "Concurrency and Resources (report only in the following cases)", "Performance",
       "Ineffective Defenses"});
  add("python_deps", lang("Python Dependencies", "Python dependency/packaging configuration"),
      {"Supply Chain Security", "Packaging Script Risks", "Reporting Boundary"});
  add("r", lang("R", "R code"), generic);
  add("ruby", lang("Ruby", "Ruby code"),
      {"Security", "Exceptions and nil", "Rails / Performance", "Error-Prone Semantics"});
  add("rust", lang("Rust", "Rust code"),
      {"panic risks", "unsafe / memory", "error handling", "concurrency", "other"});
  add("scala", lang("Scala", "Scala code"), generic);
  add("shell", lang("Shell", "Shell scripts"), {"Security", "Robustness", "Other"});
  add("solidity",
      "[Solidity] This batch contains Solidity code; pay extra attention to (high-stakes — audit "
      "carefully):",
      {"security (critical)", "economic / logic", "robustness"});
  add("sql", lang("SQL", "SQL"),
      {"Security", "Logical Correctness", "Performance (only report critical issues)",
       "Data Correctness"});
  add("swift", lang("Swift", "Swift code"), generic);
  add("terraform", lang("Terraform/HCL", "Terraform"),
      {"security", "state / correctness", "robustness"});
  add("toml", lang("TOML", "TOML configuration"), {"correctness", "other"});
  add("ts", lang("JS/TS", "JavaScript/TypeScript code"),
      {"Typos / Dead Code", "Code Quality", "React Best Practices", "Frontend State / Lifecycle",
       "Async Handling", "Security"});
  add("xml", lang("XML", "XML configuration"), {"correctness", "security"});
  add("yaml", lang("YAML", "YAML configuration"), {});

  std::vector<std::string_view> ids;
  for (const auto& [first_line, c] : cases) ids.push_back(c.id);
  // Comparing whole lists catches a rule that is missing, extra or out of place, so a new rule
  // cannot be added without an entry above.
  EXPECT_EQ(rule_ids(), ids);
  for (const auto& [first_line, c] : cases) {
    SCOPED_TRACE(c.id);
    const std::optional<std::string_view> rule = rule_text(c.id);
    // Fatal, since the optional is dereferenced on the next line.
    ASSERT_TRUE(rule);
    const std::vector<std::string_view> lines = text::split_lines(*rule);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], first_line);
    std::vector<std::string_view> headings;
    std::size_t items = 0;
    for (const std::string_view line : lines) {
      // Dropping five characters removes the four hashes and the space, leaving the bare heading.
      if (line.starts_with("#### ")) headings.push_back(line.substr(5));
      // Counts only items that start in the first column; indented ones do not add to the total.
      if (line.starts_with("- ")) ++items;
    }
    EXPECT_EQ(headings, c.headings);
    // Every heading has items under it.
    EXPECT_GE(items, std::max<std::size_t>(1, c.headings.size()));
  }
  EXPECT_EQ(rule_text("no_such_rule"), std::nullopt);
}

// These two rules have no headings, so the test above sees only their first line and an item
// count. Here the full text is fixed, including the lack of a final newline.
TEST(ReviewRulesTest, ShortRulesAreKeptWordForWord) {
  EXPECT_EQ(rule_text("yaml"),
            "[YAML] This batch contains YAML configuration; pay extra attention to:\n- Check for "
            "spelling errors in yaml keys; ignore yaml-value content.");
  EXPECT_EQ(rule_text("json"),
            "[JSON] This batch contains JSON configuration; pay extra attention to:\n- Check for "
            "spelling errors in json keys; ignore json-value content.");
}

// Groups follow the rules, not the input: a.go comes first although b.py is listed before it.
// Inside a group the input order holds, giving "b.py, c.py", and notes.txt is left out because no
// rule matches it.
TEST(ReviewRulesTest, TheSectionListsEachRuleOnceWithItsFilesInInputOrder) {
  const std::string section = render_rules_section({"b.py", "a.go", "c.py", "notes.txt"});
  // Taking the texts from rule_text keeps this test about layout, so rewording a rule does not
  // break it.
  const std::string go = std::string(*rule_text("go"));
  const std::string python = std::string(*rule_text("python"));
  std::string expected =
      "## Targeted review focus for this batch (each rule applies ONLY to its listed files)\n\n"
      "### Applies to: a.go\n";
  expected += go;
  // One blank line separates a rule's text from the next group, and nothing is added after the
  // last group.
  expected += "\n\n### Applies to: b.py, c.py\n";
  expected += python;
  EXPECT_EQ(section, expected);

  // Repeated paths are listed as often as they are given; removing duplicates is left to the
  // caller.
  EXPECT_NE(render_rules_section({"x.py", "x.py"}).find("### Applies to: x.py, x.py\n"),
            std::string::npos);
  // With no matching file even the title is left out, so the result is an empty string rather than
  // a heading with nothing under it.
  EXPECT_EQ(render_rules_section({"README", "lib.rs.bak"}), "");
  EXPECT_EQ(render_rules_section({}), "");
}

TEST(ReviewRulesTest, LockFilesDocumentsAndStateFilesAreLowSignal) {
  struct Case {
    std::string_view path;
    bool low_signal;
  };
  // The last path component decides, without regard to case: "README.MD" counts while
  // "commands.json/a.rs" does not. The match must reach the end of the name, which keeps "lock.rs"
  // and "src/commands.json.rs" out, and a bare "README" has no extension to match.
  const Case cases[] = {
      {"Cargo.lock", true},
      {"web/package-lock.json", true},
      {"docs/guide.rst", true},
      {"x/.submit-state.json", true},
      {"go.sum", true},
      {"README.MD", true},
      {"app/manifest.yml", true},
      {"lock.rs", false},
      {"README", false},
      {"src/commands.json.rs", false},
      {"commands.json/a.rs", false},
      {"src/main.rs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_low_signal_file(c.path), c.low_signal);
  }
}

TEST(ReviewRulesTest, ChangedFilesComeFromTheNewSideHeaders) {
  struct Case {
    std::string_view name;
    std::string_view diff;
    std::vector<std::string> files;
  };
  // A path is reported once, at its first appearance, with any "b/" prefix, carriage return and
  // trailing spaces removed. /dev/null stands for a deleted file and is skipped, as is a header
  // whose path is empty once the prefix is gone.
  const Case cases[] = {
      {"deleted file", "--- a/gone.rs\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", {}},
      {"twice", "+++ b/src/a.rs\n@@ -1 +1 @@\n+x\n+++ b/src/a.rs\n", {"src/a.rs"}},
      {"no prefix", "+++ src/b.rs\r\n+++ b/README.md  \n", {"src/b.rs", "README.md"}},
      {"empty", "+++ b/\n+++ \n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_files_from_diff(c.diff), c.files);
  }
}

}  // namespace
}  // namespace vintrel::review
