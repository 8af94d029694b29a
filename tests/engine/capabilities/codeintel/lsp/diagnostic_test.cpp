/*
 * Checks how diagnostics sent by a language server are converted, printed, stored and waited for.
 * A JSON item goes through convert_diagnostic alone, or inside publish params through
 * handle_publish, which files the results in a DiagnosticsStore under the path its URI names.
 * Tests then read the store directly with get and all, or from a second thread blocked in wait_for
 * or wait_for_report. The threaded tests run on a ManualClock, so a deadline passes only when the
 * test advances it, and they must wait for the other thread to sleep on that clock before
 * publishing, advancing or cancelling.
 */
#include "engine/capabilities/codeintel/lsp/diagnostic.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/toolkit/json.h"

namespace vintrel::codeintel {
namespace {

using json::Json;

// End position, code and source are left at their defaults. The conversion cases compare against
// such a value, so those defaults must mean "absent" for an item that carries none of them.
Diagnostic at(std::uint32_t line, std::uint32_t column, DiagnosticSeverity severity,
              std::string message) {
  Diagnostic d;
  d.file = "/src/a.rs";
  d.line = line;
  d.column = column;
  d.severity = severity;
  d.message = std::move(message);
  return d;
}

TEST(LspDiagnosticTest, DisplayLineShowsCodeAndSourceOnlyWhenPresent) {
  Diagnostic warning = at(12, 5, DiagnosticSeverity::Warning, "bad name");
  warning.file = "src/a.rs";
  struct Case {
    std::string_view name;
    std::optional<std::string> code;
    std::optional<std::string> source;
    DiagnosticSeverity severity;
    std::string_view line;
  };
  // The expected lines fix the order: file, line and column, severity tag, code, message, then
  // source in parentheses. An absent code or source leaves no stray space or empty parentheses
  // behind.
  const Case cases[] = {
      {"code and source", "X1", "lint", DiagnosticSeverity::Warning,
       "src/a.rs:12:5 [WARN] X1 bad name (lint)"},
      {"neither", std::nullopt, std::nullopt, DiagnosticSeverity::Warning,
       "src/a.rs:12:5 [WARN] bad name"},
      {"error with source", std::nullopt, "rustc", DiagnosticSeverity::Error,
       "src/a.rs:12:5 [ERROR] bad name (rustc)"},
      {"information with code", "7", std::nullopt, DiagnosticSeverity::Information,
       "src/a.rs:12:5 [INFO] 7 bad name"},
      {"hint", std::nullopt, std::nullopt, DiagnosticSeverity::Hint,
       "src/a.rs:12:5 [HINT] bad name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostic d = warning;
    d.code = c.code;
    d.source = c.source;
    d.severity = c.severity;
    EXPECT_EQ(d.display_line(), c.line);
  }
}

TEST(LspDiagnosticTest, ConvertingReadsOnlyWellFormedPositions) {
  // Takes the diagnostic by value, so each expected result is a changed copy and the shared base
  // stays as it was for the other rows.
  const auto with = [](Diagnostic d, auto&& change) {
    change(d);
    return d;
  };
  const Diagnostic base = at(1, 3, DiagnosticSeverity::Error, "m");
  struct Case {
    std::string_view name;
    std::string_view item;
    std::optional<Diagnostic> expected;
  };
  // A bad start position rejects the whole item, while a bad optional member costs only itself: an
  // end line of -1 is dropped, yet the end character 9 beside it still gives end_column 10.
  // Severity 1, 2 and 3 map by number, and 0 and 5 both fall to Hint. A missing, negative,
  // fractional or text severity reads as Error. A numeric code is kept as text, but an object as
  // code or a number as source is dropped.
  const Case cases[] = {
      {"start only", R"({"range":{"start":{"line":0,"character":2}},"message":"m"})", base},
      {"with an end",
       R"({"range":{"start":{"line":0,"character":2},"end":{"line":4,"character":9}},"message":"m"})",
       with(base,
            [](Diagnostic& d) {
              d.end_line = 5;
              d.end_column = 10;
            })},
      {"end members independently",
       R"({"range":{"start":{"line":0,"character":2},"end":{"line":-1,"character":9}},"message":"m"})",
       with(base, [](Diagnostic& d) { d.end_column = 10; })},
      {"severity 1", R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":1})",
       base},
      {"severity 2", R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":2})",
       with(base, [](Diagnostic& d) { d.severity = DiagnosticSeverity::Warning; })},
      {"severity 3", R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":3})",
       with(base, [](Diagnostic& d) { d.severity = DiagnosticSeverity::Information; })},
      {"severity 0 is a hint",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":0})",
       with(base, [](Diagnostic& d) { d.severity = DiagnosticSeverity::Hint; })},
      {"severity 5 is a hint",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":5})",
       with(base, [](Diagnostic& d) { d.severity = DiagnosticSeverity::Hint; })},
      {"negative severity is an error",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":-2})", base},
      {"text severity is an error",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":"2"})", base},
      {"fractional severity is an error",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","severity":2.5})", base},
      {"number code", R"({"range":{"start":{"line":0,"character":2}},"message":"m","code":42})",
       with(base, [](Diagnostic& d) { d.code = "42"; })},
      {"text code and source",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","code":"E0308","source":"rustc"})",
       with(base,
            [](Diagnostic& d) {
              d.code = "E0308";
              d.source = "rustc";
            })},
      {"other code types are dropped",
       R"({"range":{"start":{"line":0,"character":2}},"message":"m","code":{"value":1},"source":3})",
       base},
      {"no message", R"({"range":{"start":{"line":0,"character":2}}})",
       with(base, [](Diagnostic& d) { d.message.clear(); })},
      {"largest line", R"({"range":{"start":{"line":4294967294,"character":0}},"message":"m"})",
       with(base,
            [](Diagnostic& d) {
              d.line = 4294967295U;
              d.column = 1;
            })},
      {"line past the limit", R"({"range":{"start":{"line":4294967295,"character":0}}})",
       std::nullopt},
      {"negative character", R"({"range":{"start":{"line":0,"character":-1}}})", std::nullopt},
      {"no range", R"({"message":"m"})", std::nullopt},
      {"range not an object", R"({"range":[0,1]})", std::nullopt},
      {"start missing a member", R"({"range":{"start":{"line":0}}})", std::nullopt},
      {"not an object", R"("m")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An item carries no path of its own, so the caller supplies the file that ends up in the
    // diagnostic.
    EXPECT_EQ(convert_diagnostic(json::parse_or_discarded(c.item), "/src/a.rs"), c.expected);
  }
}

// Builds only the params object, without the surrounding method and jsonrpc members, because that
// is what handle_publish receives.
Json publish(std::string_view uri, Json diagnostics) {
  return Json{{"uri", uri}, {"diagnostics", std::move(diagnostics)}};
}

Json item(int line, std::string_view message) {
  return Json{{"range", {{"start", {{"line", line}, {"character", 0}}}}}, {"message", message}};
}

TEST(LspDiagnosticTest, PublishingReplacesOrRemovesAFilesList) {
  DiagnosticsStore store;
  handle_publish(publish("file:///src/a.rs", {item(0, "one"), item(1, "two")}), store);
  handle_publish(publish("file:///src/b.rs", {item(2, "three")}), store);
  ASSERT_EQ(store.get("/src/a.rs").size(), 2U);
  EXPECT_EQ(store.get("/src/a.rs")[1].message, "two");
  // The key and the file field both hold the plain path taken from the URI, not the URI itself.
  EXPECT_EQ(store.get("/src/a.rs")[1].file, "/src/a.rs");
  // Paths compare component by component.
  EXPECT_EQ(store.get("/src//a.rs").size(), 2U);
  EXPECT_EQ(store.all().size(), 3U);

  struct Case {
    std::string_view name;
    Json params;
    std::size_t a_after;
  };
  // A count of 1 covers both a replaced list and an ignored message. In the first row, 1 instead
  // of 2 shows that publishing does not append. An item without a range fails conversion, so a
  // list holding just such items ends up empty and removes the entry exactly as an empty list
  // does.
  const Case cases[] = {
      {"a new list replaces the old", publish("file:///src/a.rs", {item(5, "new")}), 1},
      {"an untitled buffer is ignored", publish("untitled:Untitled-1", Json::array()), 1},
      {"another host is ignored", publish("file://elsewhere/src/a.rs", Json::array()), 1},
      {"a uri that is not text is ignored", Json{{"uri", 5}, {"diagnostics", Json::array()}}, 1},
      {"params that are not an object are ignored", Json::array(), 1},
      {"items without a range remove the entry",
       publish("file:///src/a.rs", {Json{{"message", "x"}}}), 0},
      {"an empty list removes the entry", publish("file:///src/a.rs", Json::array()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts one item back for a.rs before each case, since the removing cases would otherwise leave
    // nothing for the next one to act on. b.rs is not republished in the loop, so its single item
    // shows that other files are left alone.
    handle_publish(publish("file:///src/a.rs", {item(5, "new")}), store);
    handle_publish(c.params, store);
    EXPECT_EQ(store.get("/src/a.rs").size(), c.a_after);
    EXPECT_EQ(store.get("/src/b.rs").size(), 1U);
  }
  // A missing diagnostics member counts as an empty list. The store is entirely empty afterwards
  // only because the last case above already removed a.rs; a new final case that keeps it would
  // break this check.
  handle_publish(Json{{"uri", "file:///src/b.rs"}}, store);
  EXPECT_TRUE(store.all().empty());
}

TEST(LspDiagnosticTest, WaitingEndsWithThePublishOrTheDeadline) {
  ManualClock clock;
  DiagnosticsStore store;
  std::vector<Diagnostic> published;
  std::thread waiter([&] {
    published = store.wait_for("/src/a.rs", clock, clock.now() + std::chrono::seconds(5));
  });
  // Returns once the other thread sleeps on the clock, so the publishes below have to wake a real
  // waiter instead of arriving before the wait begins.
  clock.wait_for_sleepers(1);
  // A publish for another file must not end the wait; if it did, the result would lack the "here"
  // item.
  handle_publish(publish("file:///src/other.rs", {item(0, "elsewhere")}), store);
  handle_publish(publish("file:///src/a.rs", {item(0, "here")}), store);
  waiter.join();
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published[0].message, "here");

  // Starts non-empty so that an empty vector afterwards can only come from the return value of
  // wait_for.
  std::vector<Diagnostic> none = {published[0]};
  std::thread late(
      [&] { none = store.wait_for("/src/c.rs", clock, clock.now() + std::chrono::seconds(5)); });
  // Needed before advancing: the thread computes its deadline from clock.now(). If the clock moved
  // first, the deadline would land at 10 seconds instead of 5 and the join would never return.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(5));
  late.join();
  EXPECT_TRUE(none.empty());
}

TEST(LspDiagnosticTest, AnyPublishOfALocalFileIsTheServersReport) {
  struct Case {
    std::string_view name;
    Json params;
    bool report;
  };
  // What counts is whether the URI names a local file, not whether anything gets stored: the first
  // three rows leave the store empty and are still reports.
  const Case cases[] = {
      {"an empty list", publish("file:///src/a.rs", Json::array()), true},
      {"items without a range", publish("file:///src/a.rs", {Json{{"message", "x"}}}), true},
      {"no diagnostics member", Json{{"uri", "file:///src/a.rs"}}, true},
      {"a list", publish("file:///src/a.rs", {item(0, "one")}), true},
      {"an untitled buffer", publish("untitled:Untitled-1", {item(0, "one")}), false},
      {"a uri that is not text", Json{{"uri", 5}, {"diagnostics", Json::array()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    DiagnosticsStore store;
    // A removal or a replacement of the client's own is no report.
    store.replace("/src/b.rs", {at(1, 1, DiagnosticSeverity::Error, "kept")});
    store.remove("/src/b.rs");
    handle_publish(c.params, store);
    // With the deadline already reached, the call answers from what has been recorded. A later
    // deadline would block forever in the false cases, as nobody advances this clock.
    EXPECT_EQ(store.wait_for_report(clock, clock.now()), c.report);
  }
}

TEST(LspDiagnosticTest, WaitingForTheFirstReportEndsWithItTheDeadlineOrTheCancellation) {
  ManualClock clock;
  DiagnosticsStore store;
  bool reported = false;
  std::thread waiter(
      [&] { reported = store.wait_for_report(clock, clock.now() + std::chrono::seconds(10)); });
  clock.wait_for_sleepers(1);
  handle_publish(publish("file:///src/a.rs", Json::array()), store);
  waiter.join();
  EXPECT_TRUE(reported);
  EXPECT_TRUE(store.wait_for_report(clock, clock.now()));  // once reported, always reported

  DiagnosticsStore silent;
  // Set to the opposite of the expected result, so the final check proves that the wait itself
  // returned false.
  reported = true;
  std::thread late(
      [&] { reported = silent.wait_for_report(clock, clock.now() + std::chrono::seconds(10)); });
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(10));
  late.join();
  EXPECT_FALSE(reported);

  CancellationToken cancel;
  reported = true;
  std::thread cancelled([&] {
    reported = silent.wait_for_report(clock, clock.now() + std::chrono::seconds(10), cancel);
  });
  clock.wait_for_sleepers(1);
  // The clock stands still here, so cancelling is the only thing that can end the wait. It yields
  // the same false as a passed deadline, and the caller must look at the token to tell them apart.
  cancel.cancel();
  cancelled.join();
  EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace vintrel::codeintel
