/*
 * Checks how the text of a model catalogue becomes entries and how Catalogue decides between its
 * kept list and a new fetch. The parsing tests hand bodies straight to parse_catalog_body, while
 * the fixture tests call list against a loopback server, with a hand-moved clock setting the age
 * of the kept list. Replies are pushed before the call that is to fetch them, so the order of
 * pushes, clock steps and calls is part of each case. The number of requests the server saw tells
 * an answer from memory from a fetched one.
 */
#include "app/sorbel_catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "app/sorbel_env/sorbel_env.h"
#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_sorbel_origin.h"

namespace kelvane::sorbel_catalog {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScopedSorbelOrigin;
using vintrel::json::Json;

// Eight elements go in and three come out. "model", "model-chat" and "modelx" all count, so the
// type is matched by its beginning; a blank id, another type, a missing or empty type and a bare
// string are skipped without failing the rest.
TEST(ParseCatalogBody, EveryModelElementBecomesAnEntryInOrder) {
  auto entries = parse_catalog_body(R"({"code":200,"data":[
    {"id":" m1 ","type":"model","name":" M1 ","desc":"d","ext":{"publishTime":"2025-01-01",
      "tags":["a","",3,"b"],"contextLen":131072,"maxTokens":8192,"mf":"V","icon":"i.png"}},
    {"id":"m2","type":"model-chat","ext":{"displayName":"Two","contextLen":"5",
      "maxTokens":-1}},
    {"id":"m3","type":"modelx","ext":{"contextLen":1.5}},
    {"id":"   ","type":"model"},
    {"id":"skip","type":"dataset"},
    {"id":"none"},
    {"id":"empty","type":""},
    "not an object"]})");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  // The id and name come back trimmed, and the tags lose both the empty text and the number 3.
  EXPECT_EQ((*entries)[0],
            (CatalogEntry{"m1", "M1", "d", "2025-01-01", {"a", "b"}, 131072, 8192, "V", "i.png"}));
  // m2 has no top-level name, so the displayName inside ext stands in for it.
  EXPECT_EQ((*entries)[1].name, "Two");
  // The text "5" is not read as a number, and a limit of -1 is dropped in the same way.
  EXPECT_EQ((*entries)[1].context_len, std::nullopt);
  EXPECT_EQ((*entries)[1].max_tokens, std::nullopt);
  EXPECT_EQ((*entries)[2].name, std::nullopt);
  // 1.5 becomes no value instead of being rounded to 1.
  EXPECT_EQ((*entries)[2].context_len, std::nullopt);
  EXPECT_EQ(vintrel::json::dump(to_json((*entries)[2])),
            R"({"id":"m3","name":null,"desc":null,"publish_time":null,"tags":[],)"
            R"("context_len":null,"max_tokens":null,"vendor":null,"icon":null})");
}

TEST(ParseCatalogBody, RepliesThatAreNotAListAreErrors) {
  struct Case {
    std::string_view body;
    std::string_view error;  // the start of it
  };
  // A whole-number code other than 200 is reported with its trimmed msg. The text "500" and the
  // fraction 200.5 do not count as codes, so those bodies fail later, on the missing array.
  for (const Case& c :
       {Case{R"({"code":500,"msg":" busy "})", "目录接口返回错误（500）busy"},
        Case{R"({"code":500})", "目录接口返回错误（500）"},
        Case{R"({"code":"500"})", "目录响应缺少 data 数组"},
        Case{R"({"code":200.5,"data":{}})", "目录响应缺少 data 数组"},
        Case{"[]", "目录响应缺少 data 数组"}, Case{"{", "目录响应不是合法 JSON："}}) {
    SCOPED_TRACE(std::string(c.body));
    auto entries = parse_catalog_body(c.body);
    ASSERT_FALSE(entries);
    // After the colon come the JSON parser's own words, so only the beginning is compared there.
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(entries.error().starts_with(c.error)) << entries.error();
    } else {
      EXPECT_EQ(entries.error(), c.error);
    }
  }
  // A body without any code is accepted, and an empty array is a valid list, not an error.
  auto bare = parse_catalog_body(R"({"data":[]})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
}

class CatalogueTest : public ::testing::Test {
 protected:
  vintrel::ManualClock clock;
  LoopbackHttpServer server;
  // Takes the server's address, so it must be declared after the server; members are built in
  // declaration order.
  ScopedSorbelOrigin origin{server.url("")};
  Catalogue catalogue{clock};
  vintrel::CancellationToken never;
};

// The two bodies differ in length, so the size of a returned list shows which reply it came from.
constexpr std::string_view kOne = R"({"code":200,"data":[{"id":"m1","type":"model"}]})";
constexpr std::string_view kTwo =
    R"({"code":200,"data":[{"id":"m1","type":"model"},{"id":"m2","type":"model"}]})";

TEST_F(CatalogueTest, AFetchedListIsAnsweredFromMemoryForTenMinutes) {
  server.push(ConnectionScript::respond(200, kOne));
  ASSERT_EQ(catalogue.list(false, never)->size(), 1u);
  // One second short of ten minutes, so the second call adds no request.
  clock.advance(std::chrono::seconds(599));
  ASSERT_EQ(catalogue.list(false, never)->size(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);

  server.push(ConnectionScript::respond(200, kTwo));
  ASSERT_EQ(catalogue.list(true, never)->size(), 2u);  // forced: asked again
  // The age counts from the forced fetch, not the first one, and a list aged exactly 600 seconds
  // is already stale.
  clock.advance(std::chrono::seconds(600));
  server.push(ConnectionScript::respond(200, kOne));
  ASSERT_EQ(catalogue.list(false, never)->size(), 1u);  // stale: asked again
  ASSERT_TRUE(server.wait_for_requests(3));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/v1/open/model/model_list");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_TRUE(requests[0].header(sorbel_env::kRequestIdHeader));
  EXPECT_NE(requests[0].header(sorbel_env::kRequestIdHeader),
            requests[1].header(sorbel_env::kRequestIdHeader));
}

TEST_F(CatalogueTest, AFailedFetchFallsBackToTheKeptListOfAnyAge) {
  server.push(ConnectionScript::respond(500, "down"));
  // Nothing is kept yet, so the failure itself reaches the caller.
  auto failed = catalogue.list(false, never);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "目录接口返回错误（500）");

  server.push(ConnectionScript::respond(200, R"({"code":200,"data":[]})"));
  auto empty = catalogue.list(false, never);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_TRUE(catalogue.list(false, never));  // the empty list is kept too
  EXPECT_EQ(server.requests().size(), 2u);

  server.push(ConnectionScript::respond(200, kTwo));
  ASSERT_EQ(catalogue.list(true, never)->size(), 2u);
  clock.advance(std::chrono::hours(5));
  kelvane::testing::LogCapture logs;
  // The HTTP status is 200, but the code inside the body makes it a failed fetch; the
  // five-hour-old pair of models is then returned and the reason is logged.
  server.push(ConnectionScript::respond(200, R"({"code":401,"msg":"no"})"));
  auto old = catalogue.list(false, never);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->size(), 2u);
  EXPECT_EQ(
      logs.matching("[sorbel_catalog]"),
      std::vector<std::string>{"[sorbel_catalog] 拉取失败，回落旧缓存：目录接口返回错误（401）no"});
}

TEST_F(CatalogueTest, AnUnreachableServiceWithNothingKeptIsAConnectionFailure) {
  origin.move_to("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()));
  auto failed = catalogue.list(false, never);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法连接服务：")) << failed.error();
}

}  // namespace
}  // namespace kelvane::sorbel_catalog
