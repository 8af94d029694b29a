/*
 * Drives a findings tool through its execute call and checks both the text it returns and the list
 * it appends to. The fixture creates a shared list, hands it to the tool and keeps its own
 * reference, so tests can read findings through the tool or straight from the list. Table-driven
 * cases cover refused values, arguments that cannot be read, and accepted input after normalising.
 * Later tests check order across refusals, a reader running beside a recording thread, and the
 * tool's fixed properties and schema. Within a test the list persists, so the running totals in
 * the messages depend on call order.
 */
#include "engine/capabilities/tools/report_finding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"

namespace vintrel::tools {
namespace {

using kernel::ToolResult;

// Arguments of a valid finding, with the members in `more` (written without braces) added or
// replacing the defaults.
std::string finding_args(std::string_view more = "") {
  // The defaults leave out `line_end` and `suggested_code`, so a test that needs either must pass
  // it in `more`.
  json::Json arguments = json::Json::parse(
      R"({"title":"fix: unchecked unwrap on None","body":"Panics on an empty config.",)"
      R"("priority":"P1","confidence":0.9,"file_path":"src/config.rs","line_start":10,)"
      R"("suggestion":"Return an error instead."})");
  // An empty `more` parses as `{}`, which leaves the defaults untouched.
  const json::Json overrides = json::Json::parse("{" + std::string(more) + "}");
  // Merging parsed members, rather than joining text, keeps each key single. A default repeated in
  // the text would be refused as a repeated key before the value under test was looked at.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) arguments[it.key()] = it.value();
  return arguments.dump();
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty list and its
// first accepted finding reports "(1 total)".
class ReportFindingTest : public ::testing::Test {
 protected:
  ToolResult report(std::string_view arguments) {
    return tool_->execute(arguments, kernel::ToolContext{});
  }

  // Must stay declared before `tool_`: members are initialised in declaration order, and the
  // tool's initialiser reads this pointer.
  std::shared_ptr<FindingList> list_ = std::make_shared<FindingList>();
  std::shared_ptr<ReportFindingTool> tool_ = std::make_shared<ReportFindingTool>(list_);
};

// Covers arguments that parse but hold unacceptable values. Messages are compared in full, so any
// change of wording in the tool has to be repeated here.
TEST_F(ReportFindingTest, RefusalsRecordNothing) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string_view expected;
  };
  const Case cases[] = {
      {"blank title",
       R"({"title":"   ","body":"b","priority":"P1","confidence":0.5,"file_path":"a","line_start":1})",
       "report_finding: `title` and `body` must be non-empty."},
      {"empty body",
       R"({"title":"t","body":"","priority":"P1","confidence":0.5,"file_path":"a","line_start":1})",
       "report_finding: `title` and `body` must be non-empty."},
      {"blank file path",
       R"({"title":"t","body":"b","priority":"P1","confidence":0.5,"file_path":" \t","line_start":1})",
       "report_finding: `file_path` must be non-empty."},
      {"unknown priority", finding_args(R"("priority":"P5")"),
       R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got "P5").)"},
      {"priority quoted as received", finding_args(R"("priority":" p9\t")"),
       R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got " p9\t").)"},
      {"priority with quote and backslash", finding_args(R"("priority":"P\"1\\")"),
       R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got "P\"1\\").)"},
      {"priority with a control character", finding_args(R"("priority":"P\u001b1")"),
       R"(report_finding: `priority` must be one of P0|P1|P2|P3 (got "P\u{1b}1").)"},
      {"confidence above one", finding_args(R"("confidence":1.5)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got 1.5)."},
      {"integral confidence", finding_args(R"("confidence":2)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got 2)."},
      {"small negative confidence", finding_args(R"("confidence":-0.0000001)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got -0.0000001)."},
      {"negative confidence", finding_args(R"("confidence":-0.25)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got -0.25)."},
      {"shortest digits of the float", finding_args(R"("confidence":1.1)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got 1.1)."},
      {"large confidence without exponent", finding_args(R"("confidence":1e20)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got 100000000000000000000)."},
      {"too large for a float", finding_args(R"("confidence":1e39)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got inf)."},
      {"too small for a float", finding_args(R"("confidence":-1e39)"),
       "report_finding: `confidence` must be in 0.0..=1.0 (got -inf)."},
  };
  for (const Case& c : cases) {
    // Expectations do not stop the loop, so the trace tells which row a failure belongs to.
    SCOPED_TRACE(c.name);
    const ToolResult result = report(c.arguments);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_TRUE(result.is_error);
  }
  // One tool served all rows, so a single check here proves that none of them left a finding
  // behind.
  EXPECT_TRUE(tool_->findings().empty());
}

// Here the arguments fail while being read. Only the prefix, the closing full stop and one telling
// word are checked, which leaves the reader free to phrase the middle.
TEST_F(ReportFindingTest, UnreadableArgumentsCarryTheReaderMessage) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string_view mentions;
  };
  // The line limit is that of an unsigned 32-bit integer: 4294967296 is 2^32, one past the largest
  // value. The repeated-key row is written by hand because `finding_args` would merge the two
  // titles into one.
  const Case cases[] = {
      {"not json", "{title", "line 1"},
      {"not an object", "[]", "object"},
      {"missing title",
       R"({"body":"b","priority":"P1","confidence":0.5,"file_path":"a","line_start":1})", "title"},
      {"missing line_start",
       R"({"title":"t","body":"b","priority":"P1","confidence":0.5,"file_path":"a"})",
       "line_start"},
      {"repeated key",
       R"({"title":"t","body":"b","priority":"P1","confidence":0.5,"file_path":"a",)"
       R"("line_start":1,"title":"u"})",
       "title"},
      {"confidence as text", finding_args(R"("confidence":"high")"), "confidence"},
      {"negative line", finding_args(R"("line_start":-1)"), "line_start"},
      {"line beyond 32 bits", finding_args(R"("line_start":4294967296)"), "line_start"},
      {"fractional line_end", finding_args(R"("line_end":11.5)"), "line_end"},
      {"priority not text", finding_args(R"("priority":1)"), "priority"},
      {"suggested_code not text", finding_args(R"("suggested_code":["x"])"), "suggested_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = report(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with("report_finding: invalid arguments: ")) << result.output;
    EXPECT_TRUE(result.output.ends_with(".")) << result.output;
    EXPECT_NE(result.output.find(c.mentions), std::string::npos) << result.output;
  }
  EXPECT_TRUE(tool_->findings().empty());
}

// The rows are order-dependent: all go to one tool, so the expected totals run from 1 to 4, and a
// row inserted in the middle shifts those after it.
TEST_F(ReportFindingTest, AcceptedFindingsAreNormalisedAndConfirmed) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string_view expected;
    Finding finding;
  };
  // Priority is trimmed and upper-cased, so "  p1 " is stored as "P1", while the title keeps its
  // spaces, hence the double space after the dash. A `line_end` that is absent, null or below
  // `line_start` takes the start's value: 9 with 2 is stored as 9 to 9. Confidence is rounded only
  // in the message, where 0.333 reads 0.33.
  const Case cases[] = {
      {"padded lower-case priority, confidence one",
       R"({"title":" fix: unchecked unwrap ","body":"b","priority":"  p1 ","confidence":1,)"
       R"("file_path":"src/a.rs","line_start":10,"suggestion":"s","suggested_code":"x?"})",
       "Recorded P1 finding (1.00 confidence) at src/a.rs:10 —  fix: unchecked unwrap  (1 total).",
       {" fix: unchecked unwrap ", "b", "P1", 1.0f, "src/a.rs", 10, 10, "s", "x?"}},
      {"range",
       R"({"title":"t","body":"b","priority":"P0","confidence":0.85,"file_path":"a.cpp",)"
       R"("line_start":3,"line_end":7,"suggestion":"s"})",
       "Recorded P0 finding (0.85 confidence) at a.cpp:3-7 — t (2 total).",
       {"t", "b", "P0", 0.85f, "a.cpp", 3, 7, "s", ""}},
      {"line_end before line_start becomes a single line",
       R"({"title":"t","body":"b","priority":"P3","confidence":0.333,"file_path":"a.cpp",)"
       R"("line_start":9,"line_end":2,"suggestion":"s"})",
       "Recorded P3 finding (0.33 confidence) at a.cpp:9 — t (3 total).",
       {"t", "b", "P3", 0.333f, "a.cpp", 9, 9, "s", ""}},
      {"no suggestion, nulls and unknown keys",
       R"({"title":"t","body":"b","priority":"P2","confidence":0,"file_path":"a.cpp",)"
       R"("line_start":0,"line_end":null,"suggested_code":null,"severity":"high"})",
       "Recorded P2 finding (0.00 confidence) at a.cpp:0 — t (4 total).",
       {"t", "b", "P2", 0.0f, "a.cpp", 0, 0, "", ""}},
  };
  std::vector<Finding> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = report(c.arguments);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_FALSE(result.is_error);
    expected.push_back(c.finding);
  }
  // Compares whole records in order, which also covers the fields that the confirmation text
  // leaves out, such as body and suggestion.
  EXPECT_EQ(tool_->findings(), expected);
}

// Each accepted call carries its own line number, which serves as a marker for its position in the
// list.
TEST_F(ReportFindingTest, FindingsCollectInOrderAcrossRefusals) {
  EXPECT_TRUE(report(finding_args(R"("line_start":1)")).output.ends_with("(1 total)."));
  EXPECT_TRUE(report(finding_args(R"("priority":"P7")")).is_error);
  EXPECT_TRUE(report(finding_args(R"("line_start":2)")).output.ends_with("(2 total)."));
  EXPECT_TRUE(report(R"({"title":" "})").is_error);
  EXPECT_TRUE(report(finding_args(R"("line_start":3)")).output.ends_with("(3 total)."));

  const std::vector<Finding> findings = tool_->findings();
  // Fatal on purpose, since the loop below indexes three elements.
  ASSERT_EQ(findings.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(findings[i].line_start, i + 1);
  // The creator's reference reads the same list.
  EXPECT_EQ(list_->snapshot(), findings);
  // Taking a copy does not stop recording.
  EXPECT_TRUE(report(finding_args(R"("line_start":4)")).output.ends_with("(4 total)."));
  // The earlier copy keeps its three entries while a fresh read shows four.
  EXPECT_EQ(findings.size(), 3u);
  EXPECT_EQ(tool_->findings().size(), 4u);
}

TEST_F(ReportFindingTest, ReadingWhileTheReviewerRecords) {
  constexpr std::uint32_t kCalls = 200;
  std::atomic<bool> done = false;
  std::thread reviewer([&] {
    for (std::uint32_t line = 1; line <= kCalls; ++line) {
      const ToolResult result = report(finding_args("\"line_start\":" + std::to_string(line)));
      EXPECT_FALSE(result.is_error) << result.output;
    }
    // Set only after the last append has returned; the reading loop relies on this order.
    done = true;
  });
  // Every copy is a prefix of the final list: appends are never seen half made or out of order.
  std::size_t seen = 0;
  bool finished = false;
  while (!finished) {
    // The flag must be read before the copy is taken. Once it is true all 200 appends are
    // finished, so the copy that follows is complete. Read the other way round, findings added
    // between the two steps could be missed and the final count fall short.
    finished = done;
    const std::vector<Finding> findings = list_->snapshot();
    EXPECT_GE(findings.size(), seen);
    // Entry i must hold line i + 1. A fatal assertion here would leave the function before the
    // join, and destroying a joinable thread terminates the program.
    for (std::size_t i = 0; i < findings.size(); ++i) EXPECT_EQ(findings[i].line_start, i + 1);
    seen = findings.size();
  }
  reviewer.join();
  EXPECT_EQ(seen, kCalls);
}

TEST_F(ReportFindingTest, ToolSlotsAndSchema) {
  EXPECT_EQ(tool_->name(), "report_finding");
  EXPECT_FALSE(tool_->risk("{}"));
  EXPECT_FALSE(tool_->read_only_hint());
  EXPECT_FALSE(tool_->parallel_safe("{}"));
  // The scope is the argument text itself, unchanged.
  EXPECT_EQ(tool_->always_grant_scope(R"({"title":"t"})"), R"({"title":"t"})");
  EXPECT_TRUE(tool_->description().starts_with(
      "Report ONE code-review finding as a structured record. Call once per distinct issue;"));
  EXPECT_TRUE(tool_->description().ends_with("that can be applied as-is."));

  const json::Json schema = tool_->parameters_schema();
  EXPECT_EQ(schema["type"], "object");
  // JSON arrays compare element by element, so the order of names matters too. The reader is more
  // lenient than this list: a call without `suggestion` is accepted above and stored with an empty
  // one.
  EXPECT_EQ(schema["required"], json::Json::array({"title", "body", "priority", "confidence",
                                                   "file_path", "line_start", "suggestion"}));
  EXPECT_EQ(schema["properties"]["priority"]["enum"], json::Json::array({"P0", "P1", "P2", "P3"}));
  EXPECT_EQ(schema["properties"]["confidence"]["minimum"], 0);
  EXPECT_EQ(schema["properties"]["confidence"]["maximum"], 1);
  EXPECT_EQ(schema["properties"]["title"]["description"],
            R"(Prefixed imperative title, e.g. "fix: unchecked unwrap on None")");
  // Seven required members plus two optional ones; adding a property to the schema means raising
  // this count.
  EXPECT_EQ(schema["properties"].size(), 9u);
}

}  // namespace
}  // namespace vintrel::tools
