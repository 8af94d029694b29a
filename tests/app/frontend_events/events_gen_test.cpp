// The front-end event catalogue's generator and what it generates: every malformed catalogue is
// refused with its line and reason before it can ship names that differ from the file, and the
// generated table answers for exactly the catalogue's names.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/frontend_events/event_names.h"
#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::frontend_events {
namespace {

using testing::ChildResult;
using testing::TempDir;

constexpr std::string_view kHeader = "# a comment line\n\n";

// Catalogue and generated header share the directory, which the caller owns and must keep alive
// while it inspects the result and the header.
ChildResult generate(const TempDir& dir, std::string_view catalogue) {
  const auto input = dir.write("events.tsv", std::string(kHeader) + std::string(catalogue));
  return testing::run_program(
      {test_paths::kEventsGen, input.string(), (dir.path() / "event_names.h").string()}, {}, "",
      dir.path());
}

TEST(EventsGenTest, RefusesEveryRowThePageAndTheSidecarCouldNotAgreeOn) {
  struct Case {
    std::string_view name;
    std::string_view rows;
    std::string_view reason;  // after "events.tsv:<line>: "
  };
  const Case cases[] = {
      {"four columns", "agent-started\tagent_runtime\tagent\trecorded\n",
       ":3: expected 5 tab-separated columns"},
      {"an upper-case name", "Agent-Started\tagent_runtime\tagent\trecorded\t-\n",
       ":3: bad event name `Agent-Started`"},
      {"a name ending in a separator", "agent-\tagent_runtime\tagent\trecorded\t-\n",
       ":3: bad event name `agent-`"},
      {"a repeated name",
       "agent-started\ta\tagent\trecorded\t-\nagent-started\tb\tagent\trecorded\t-\n",
       ":4: event `agent-started` repeated"},
      {"two names of one constant",
       "menu:check-update\ta\tbare\t-\tnull\nmenu-check-update\tb\tbare\t-\tnull\n",
       ":4: `menu-check-update` gives the C++ name kMenuCheckUpdate of another"},
      {"an empty emitter", "agent-started\t\tagent\trecorded\t-\n", ":3: empty emitter"},
      {"an unknown form", "agent-started\ta\tenvelope\trecorded\t-\n",
       ":3: unknown form `envelope` (agent or bare)"},
      {"an unknown sidecar value", "agent-started\ta\tagent\tkept\t-\n",
       ":3: unknown sidecar value `kept` (recorded, streamed or -)"},
      {"a bare event in the sidecar", "open-workspace\ta\tbare\trecorded\tpath\n",
       ":3: a bare event never reaches the display sidecar: its sidecar is -"},
      {"an unknown type", "agent-text-delta\ta\tagent\tstreamed\ttext:string\n",
       ":3: unknown type `string` of key `text`"},
      {"a record in lower case", "agent-goal-updated\ta\tagent\trecorded\tgoal:=goalView\n",
       ":3: unknown type `=goalView` of key `goal`"},
      {"an empty payload", "agent-started\ta\tagent\trecorded\t\n",
       ":3: empty payload (\"-\" for the empty object)"},
      {"a malformed key", "agent-text-delta\ta\tagent\tstreamed\t9text\n",
       ":3: bad payload key `9text`"},
      {"a repeated key", "agent-error\ta\tagent\trecorded\tmessage message?:text|null\n",
       ":3: key `message` repeated"},
      {"no events", "", ":2: no events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the check for a missing header from seeing anything an
    // earlier case left behind.
    TempDir dir;
    const ChildResult result = generate(dir, c.rows);
    EXPECT_EQ(result.exit_code, 1);
    // The whole of standard error is compared, so a second diagnostic, or a path other than the
    // one passed in, fails the case.
    EXPECT_EQ(result.err, (dir.path() / "events.tsv").string() + std::string(c.reason) + "\n");
    // A refusal must leave no header at all, not even a partial one that a build could go on to
    // include.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "event_names.h"));
  }
}

TEST(EventsGenTest, WritesOneConstantAndOneTableRowPerEvent) {
  TempDir dir;
  const ChildResult result = generate(
      dir, "agent-text-delta\tkernel_host/events\tagent\tstreamed\ttext\n"
           "agent-error\tkernel_host/events\tagent\trecorded\tcategory code?:text|null message\n"
           "session-continuity://progress\tlib/command_helpers\tbare\t-\tcandidateId stage text\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string header = testing::read_file(dir.path() / "event_names.h");
  // Each line is searched for on its own, so text around it may change freely, but the spelling,
  // indentation and array size of 3 are fixed. The order of the rows isn't checked here.
  for (const std::string_view line : {
           "inline constexpr std::string_view kAgentTextDelta = \"agent-text-delta\";\n",
           "inline constexpr std::string_view kAgentError = \"agent-error\";\n",
           "inline constexpr std::string_view kSessionContinuityProgress = "
           "\"session-continuity://progress\";\n",
           "inline constexpr std::array<EventSpec, 3> kCatalogue = {{\n",
           "    {kAgentTextDelta, true, Sidecar::Streamed},\n",
           "    {kAgentError, true, Sidecar::Recorded},\n",
           "    {kSessionContinuityProgress, false, Sidecar::Never},\n",
       }) {
    EXPECT_NE(header.find(line), std::string::npos) << line;
  }
}

// This runs on the table compiled into the test through the included header, not on the output of
// the samples above.
TEST(EventsGenTest, EveryNameOfTheShellsCatalogueIsFoundAsItsOwnRow) {
  for (const EventSpec& spec : kCatalogue) {
    SCOPED_TRACE(spec.name);
    // Addresses are compared, not contents: if two rows had the same name, the lookup could return
    // only one of them and the other would fail.
    EXPECT_EQ(find_event(spec.name), &spec);
    // A bare event goes to the windows without the sink, so the sidecar never sees it.
    if (!spec.agent) {
      EXPECT_EQ(spec.sidecar, Sidecar::Never);
    }
  }
  // Lookup is by the whole name: a shortened name, a trailing blank and the empty string all give
  // null rather than the nearest row.
  EXPECT_EQ(find_event("agent-text"), nullptr);
  EXPECT_EQ(find_event("agent-text-delta "), nullptr);
  EXPECT_EQ(find_event(""), nullptr);
}

}  // namespace
}  // namespace kelvane::frontend_events
