/*
 * Checks what can be read from a session's source before it is continued: line and byte counts,
 * the last few messages, and better display titles. The fixture writes small sessions in the
 * format of several tools, and `ref` wraps a path into the reference the readers take.
 * `wire_stats_in` and `tail_preview_in` return an error for an unsupported tool or a file outside
 * the source's folder, whereas `display_title_for` answers the same problems with the title
 * already shown. The last test parses a candidate object as a title request.
 */
#include "app/session_continuity/source_previews.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/source_roots.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_continuity {
namespace {

using session_handoff::fixtures::claude_line;
using session_handoff::fixtures::FixtureHome;
using session_handoff::fixtures::ruroz_message;

// Even numbers are the user's and odd ones the assistant's. With 20 messages the first is the
// user's "message 0", which becomes the title, and the last is the assistant's "message 19".
std::string numbered_claude(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += claude_line(i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i));
  }
  return out;
}

// The last message is blank on purpose. With 12 messages, number 11 gives no segment, so the last
// text a preview can show is "said 10" from the user.
std::string kelvane_body(int count) {
  json::Json messages = json::Json::array();
  for (int i = 0; i < count; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"text", i == count - 1 ? "   " : "said " + std::to_string(i)}});
  }
  return json::dump(json::Json{{"messages", messages}});
}

class SourcePreviews : public ::testing::Test {
 protected:
  SourcePreviews() {
    claude_ = home_.write(".claude/projects/p/c.jsonl", numbered_claude(20)).string();
    // Five lines of which two count: the broken line, the record without a message and the empty
    // message must be passed over without ending the read. The extra blanks in the first text must
    // be collapsed.
    short_ = home_
                 .write(".claude/projects/p/short.jsonl",
                        "not json\n" + claude_line("user", "  fix   the  cart ") +
                            R"({"type":"summary"})"
                            "\n" +
                            claude_line("assistant", "done") + claude_line("user", ""))
                 .string();
    // The byte 0xff never occurs in valid UTF-8, so this path must reach the file system byte for
    // byte.
    odd_name_ = home_.write(".claude/projects/p/\xff.jsonl", claude_line("user", "odd")).string();
    // A Kimi Code reference names the session folder; the reader has to find
    // `agents/main/wire.jsonl` below it.
    kimi_ = (home_.path() / ".kimi-code/sessions/wd_p_0123456789ab/k").string();
    // Three lines but two messages. The texts "a" and "b" of the user's prompt are joined by a
    // blank with the image skipped, the system prompt is left out, and the content part is the
    // assistant's reply.
    home_.write(
        ".kimi-code/sessions/wd_p_0123456789ab/k/agents/main/wire.jsonl",
        R"({"type":"turn.prompt","origin":{"kind":"user"},"input":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})"
        "\n"
        R"({"type":"turn.prompt","origin":{"kind":"system"},"input":[{"type":"text","text":"no"}]})"
        "\n"
        R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"reply"}}})"
        "\n");
    // The first record holds a question and its answer, the second just an answer, so two lines
    // give three messages.
    vintrel_ = home_
                   .write(".vintrel/sessions/proj/v.jsonl",
                          "{\"user\":\"ask\",\"assistant\":\"answer\"}\n{\"assistant\":\"more\"}\n")
                   .string();
    ruroz_ = home_
                 .write(".ruroz/sessions/r.jsonl",
                        ruroz_message("user", "endpoint") + ruroz_message("assistant", "added"))
                 .string();
    db_ = session_handoff::kelvane_db_under(home_.path());
    // `body_` is already filled here, because member initializers run before the constructor's
    // body.
    session_handoff::fixtures::add_kelvane_session(
        db_, {.id = "k12", .working_dir = "/w", .name = "K", .message_count = 12, .body = body_});
  }

  // No session written by these tests has the id "s", so a reader can find the right one through
  // the tool and the path alone.
  SessionSourceRef ref(std::string_view tool, std::string path) const {
    return {std::string(tool), std::move(path), "s", "main", std::nullopt};
  }
  // All stored sessions share one database file, so the path of a reference must also carry the
  // session id.
  std::string kelvane_path(std::string_view id) const {
    return session_handoff::kelvane_source_path(db_, id);
  }

  FixtureHome home_;
  std::string claude_, short_, odd_name_, kimi_, vintrel_, ruroz_;
  // Kept as a member so that the statistics can be compared with its exact size.
  std::string body_ = kelvane_body(12);
  std::filesystem::path db_;
};

TEST_F(SourcePreviews, WireStatisticsPerKindOfSource) {
  session_handoff::fixtures::ZcodeDb zcode(session_handoff::zcode_db_under(home_.path()));
  zcode.session("z", "t", "/w", 1, 2);
  // Two messages of 4 and 2 bytes, which give the expected statistics of 2 lines and 6 bytes.
  zcode.message("m1", "z", "abcd", 1);
  zcode.message("m2", "z", "ef", 2);
  const std::string zcode_path =
      session_handoff::zcode_source_path(session_handoff::zcode_db_under(home_.path()), "z");
  struct Case {
    std::string_view name;
    SessionSourceRef ref;
    ContinuityWireStats stats;
  };
  // For a file, the numbers are its lines and its size; for a database, the messages and the bytes
  // of their content. A source that is permitted but missing is no error: the line count is then
  // empty, not zero, and the bytes are 0. The tool name is matched without regard to case or
  // surrounding blanks.
  const Case cases[] = {
      {"a JSONL file", ref("claude", claude_), {20, std::filesystem::file_size(claude_)}},
      {"the main wire of a Kimi Code folder", ref("kimi-code", kimi_), {3, 0}},
      {"the product's database, any case",
       ref(" KELVANE ", kelvane_path("k12")),
       {12, body_.size()}},
      {"a session the database lacks", ref("kelvane", kelvane_path("gone")), {std::nullopt, 0}},
      {"a missing file in the source's folder",
       ref("claude", claude_ + ".gone"),
       {std::nullopt, 0}},
      {"ZCode's messages", ref("zcode", zcode_path), {2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = wire_stats_in(home_.path(), c.ref);
    ASSERT_TRUE(stats) << stats.error();
    // The fixture does not keep the size of this wire, so the bytes are just required to be above
    // zero and the 0 in the table is not compared. The 3 lines include the system prompt, which
    // the tail preview skips.
    if (c.ref.tool == "kimi-code") {
      EXPECT_EQ(stats->wire_lines, c.stats.wire_lines);
      EXPECT_GT(stats->wire_bytes, 0U);
      continue;
    }
    EXPECT_EQ(*stats, c.stats);
  }
}

TEST_F(SourcePreviews, ReferencesThatCannotBeReadFail) {
  // A second home, so the file exists and is readable but lies outside the folders of the first.
  FixtureHome elsewhere;
  const std::string outside = elsewhere.write("x.jsonl", claude_line("user", "secret")).string();
  struct Case {
    std::string_view name;
    SessionSourceRef ref;
    std::string error_start;
  };
  // The plain database path names no session, so the product's reference is refused before any
  // reading. The last text is just the beginning of its message, hence the comparison by prefix
  // below.
  const Case cases[] = {
      {"a product reference without its marker", ref("kelvane", db_.string()),
       std::string(kInvalidKelvanePathText)},
      {"an unsupported tool", ref("cursor", claude_),
       session_handoff::unsupported_tool_error("cursor")},
      {"a file outside the source's folder", ref("claude", outside), "会话来源不在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = wire_stats_in(home_.path(), c.ref);
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().starts_with(c.error_start)) << stats.error();
    auto tail = tail_preview_in(home_.path(), c.ref);
    if (c.ref.tool == "kelvane") continue;  // the tail reads the reference through its own parser
    ASSERT_FALSE(tail);
    EXPECT_TRUE(tail.error().starts_with(c.error_start)) << tail.error();
  }
}

TEST_F(SourcePreviews, TailPreviewKeepsTheLastEightMessages) {
  using Segments = std::vector<ContinuityTailSegment>;
  struct Case {
    std::string_view name;
    SessionSourceRef ref;
    std::size_t segments;
    // Can exceed the number of segments, since it covers the whole session and not just its tail.
    std::uint64_t total;
    std::optional<std::string> title;
    Segments last;  // the last segments, newest last
  };
  // Of 20 messages, numbers 12 to 19 are shown, yet the title comes from "message 0" outside that
  // window. In the short wire the empty message is missing from the total as well, whereas the
  // product's total of 12 includes the blank one: its window is numbers 4 to 11, and 7 of them
  // have text.
  const Case cases[] = {
      {"20 messages", ref("claude", claude_), 8, 20, "message 0", {{"assistant", "message 19"}}},
      {"a short wire, its texts cleaned",
       ref("claude", short_),
       2,
       2,
       "fix the cart",
       {{"user", "fix the cart"}, {"assistant", "done"}}},
      {"a file name that is not UTF-8", ref("claude", odd_name_), 1, 1, "odd", {{"user", "odd"}}},
      {"Kimi Code prompts and parts",
       ref("kimi-code", kimi_),
       2,
       2,
       "a b",
       {{"user", "a b"}, {"assistant", "reply"}}},
      {"a Vintrel record gives two",
       ref("vintrel", vintrel_),
       3,
       3,
       "ask",
       {{"user", "ask"}, {"assistant", "answer"}, {"assistant", "more"}}},
      {"Ruroz messages",
       ref("ruroz", ruroz_),
       2,
       2,
       "endpoint",
       {{"user", "endpoint"}, {"assistant", "added"}}},
      // 12 stored, the last 8 looked at, the blank last one giving none.
      {"the product's stored messages",
       ref("kelvane", kelvane_path("k12")),
       7,
       12,
       "said 0",
       {{"user", "said 10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tail = tail_preview_in(home_.path(), c.ref);
    ASSERT_TRUE(tail) << tail.error();
    // The preview uses the same id as the listed candidate, so the two can be matched.
    EXPECT_EQ(tail->candidate_id, artifact_id_for_parts(c.ref.tool, c.ref.source_path));
    EXPECT_EQ(tail->segments.size(), c.segments);
    EXPECT_EQ(tail->total_messages, c.total);
    EXPECT_EQ(tail->truncated_head, c.segments < c.total);
    EXPECT_EQ(tail->title_preview, c.title);
    // Without this check, the subtraction below could step in front of the first segment.
    ASSERT_GE(tail->segments.size(), c.last.size());
    EXPECT_EQ(Segments(tail->segments.end() - static_cast<std::ptrdiff_t>(c.last.size()),
                       tail->segments.end()),
              c.last);
  }
}

TEST_F(SourcePreviews, TheTailPreviewsWireForm) {
  auto tail = tail_preview_in(home_.path(), ref("ruroz", ruroz_));
  ASSERT_TRUE(tail) << tail.error();
  // Compared as text to fix the order of the fields and the spacing. The id is inserted from the
  // result because it depends on the path of the home.
  EXPECT_EQ(json::dump(to_json(*tail)),
            R"({"candidateId":")" + tail->candidate_id +
                R"(","titlePreview":"endpoint","segments":[{"role":"user","text":"endpoint"},)"
                R"({"role":"assistant","text":"added"}],"truncatedHead":false,"totalMessages":2})");
}

TEST_F(SourcePreviews, DisplayTitlesComeFromTheFirstPrompt) {
  FixtureHome elsewhere;
  // The file has a prompt that would make a good title, so an unchanged title shows that it was
  // refused for its location.
  const std::string outside = elsewhere.write("x.jsonl", claude_line("user", "secret")).string();
  struct Case {
    std::string_view name;
    SessionContinuityDisplayTitleRequest request;
    std::string title;
    DisplayTitleSource source;
  };
  // "shown" stands for the title currently on screen. An answer that repeats it together with the
  // given source means that nothing was improved.
  const auto request = [&](SessionSourceRef source_ref, std::optional<std::string> title,
                           DisplayTitleSource source) {
    return SessionContinuityDisplayTitleRequest{"cand", std::move(source_ref), std::move(title),
                                                "shown", source};
  };
  // The prompt is used when the session has no real title of its own, and a machine title such as
  // "session-4f2a" counts as none. The third and fourth cases differ in that title alone. Whenever
  // the source cannot be used, the request's title and source come back as they were.
  const Case cases[] = {
      {"an own title stays", request(ref("claude", short_), "Mine", DisplayTitleSource::Title),
       "shown", DisplayTitleSource::Title},
      {"a project-time title improves",
       request(ref("claude", short_), std::nullopt, DisplayTitleSource::ProjectTime),
       "fix the cart", DisplayTitleSource::FirstPrompt},
      {"a real title already shown as a prompt title stays",
       request(ref("claude", short_), "Other name", DisplayTitleSource::FirstPrompt), "shown",
       DisplayTitleSource::FirstPrompt},
      {"a machine title is replaced",
       request(ref("claude", short_), "session-4f2a", DisplayTitleSource::FirstPrompt),
       "fix the cart", DisplayTitleSource::FirstPrompt},
      {"an unsupported tool",
       request(ref("cursor", short_), std::nullopt, DisplayTitleSource::Unnamed), "shown",
       DisplayTitleSource::Unnamed},
      {"a file outside the sources is not read",
       request(ref("claude", outside), std::nullopt, DisplayTitleSource::Unnamed), "shown",
       DisplayTitleSource::Unnamed},
      {"a missing file",
       request(ref("claude", claude_ + ".gone"), std::nullopt, DisplayTitleSource::Unnamed),
       "shown", DisplayTitleSource::Unnamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionContinuityDisplayTitle answer = display_title_for(home_.path(), c.request);
    EXPECT_EQ(answer, (SessionContinuityDisplayTitle{"cand", c.title, c.source}));
  }
  const std::vector<SessionContinuityDisplayTitleRequest> many(
      100, request(ref("claude", short_), std::nullopt, DisplayTitleSource::Unnamed));
  // Requests beyond the limit are dropped and get no answer, so a caller must not expect one per
  // request.
  EXPECT_EQ(display_titles_in(home_.path(), many).size(), kMaxDisplayTitleRequests);
}

TEST(DisplayTitleRequests, ACandidateObjectIsARequest) {
  // Has fields a request does not need, such as `riskBadges`, which the parser must ignore so that
  // a listed candidate can be sent back as it is.
  const json::Json candidate = json::Json::parse(
      R"({"id":"c-1","sourceRef":{"tool":"claude","source_path":"/p","session_id":"s","role":"main","project_hint":null},"toolLabel":"Claude Code","title":null,"displayTitle":"d","displayTitleSource":"projectTime","riskBadges":[]})");
  auto request = display_title_request_from_json(candidate);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->id, "c-1");
  EXPECT_EQ(request->source_ref.source_path, "/p");
  // Null in the JSON becomes an absent title, not an empty one.
  EXPECT_EQ(request->title, std::nullopt);
  EXPECT_EQ(request->display_title_source, DisplayTitleSource::ProjectTime);
  // A copy with one required field removed; the error must name that field in its wire spelling.
  json::Json missing = candidate;
  missing.erase("displayTitle");
  auto refused = display_title_request_from_json(missing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("missing field `displayTitle`")) << refused.error();
}

}  // namespace
}  // namespace kelvane::session_continuity
