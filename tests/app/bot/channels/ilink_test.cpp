// The iLink client: inbound parsing, response records, the hosts a token may go to, client ids,
// and the requests it sends (URL, headers, bodies, failure texts) to a scripted HTTPS service.
#include "app/bot/channels/ilink.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/percent_encode.h"
#include "tests/app/bot/channels/ilink_fake.h"

namespace kelvane::bot {
namespace {

using kelvane::testing::ConnectionScript;
using vintrel::json::Json;

// Each row is a raw element and what parse_inbound must make of it; std::nullopt means the message
// is skipped. Only the integer 1 counts as the message type, so 1.0 and 2 are refused. The item
// search passes over what it can't use: in the row that yields "yes", the first type-1 item has no
// text_item and the next item is of type 2. Missing ids and context tokens become empty strings
// and don't reject the message.
TEST(IlinkParseInbound, TakesTheFirstTextItemOfATextMessage) {
  struct Case {
    std::string_view name;
    std::string_view element;
    std::optional<IlinkInbound> inbound;
  };
  const Case cases[] = {
      {"a text message",
       R"({"message_type":1,"from_user_id":"u1","context_token":"c1","item_list":[{"type":1,"text_item":{"text":"hi"}}]})",
       IlinkInbound{"u1", "hi", "c1"}},
      {"a float type is no text message",
       R"({"message_type":1.0,"item_list":[{"type":1,"text_item":{"text":"hi"}}]})", std::nullopt},
      {"an empty item list", R"({"message_type":1,"item_list":[]})", std::nullopt},
      {"no item list", R"({"message_type":1})", std::nullopt},
      {"the second type-1 item has the text",
       R"({"message_type":1,"from_user_id":"u1","item_list":[{"type":1},{"type":2,"text_item":{"text":"no"}},{"type":1,"text_item":{"text":"yes"}}]})",
       IlinkInbound{"u1", "yes", ""}},
      {"an empty text is a text",
       R"({"message_type":1,"item_list":[{"type":1,"text_item":{"text":""}}]})",
       IlinkInbound{"", "", ""}},
      {"a reply of the bot",
       R"({"message_type":2,"item_list":[{"type":1,"text_item":{"text":"x"}}]})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto element = vintrel::json::parse_strict(c.element);
    // A row that is not valid JSON stops the test here, so a typo in the table can't pass as a
    // skipped message.
    ASSERT_TRUE(element);
    EXPECT_EQ(parse_inbound(*element), c.inbound);
  }
}

// Absent and null fields read alike, while a field of the wrong type fails the whole record.
TEST(IlinkRecords, ReadOptionalTextsAndRefuseWrongTypes) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool reads;
  };
  const Case updates[] = {
      {"empty object", "{}", true},
      {"null cursor", R"({"get_updates_buf":null,"msgs":[]})", true},
      {"msgs not an array", R"({"msgs":{}})", false},
      {"cursor not a text", R"({"get_updates_buf":5})", false},
      {"not an object", "[]", false},
  };
  for (const Case& c : updates) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(read_get_updates(Json::parse(c.value))), c.reads);
  }
  // The null token must come out as no token, not as an empty one, and the unknown key "x" must
  // not make the record fail.
  auto status = read_qrcode_status(Json::parse(R"({"status":"confirmed","bot_token":null,"x":1})"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "confirmed");
  EXPECT_FALSE(status->bot_token);
  EXPECT_FALSE(read_bot_qrcode(Json::parse(R"({"qrcode":7})")));
}

TEST(IlinkTokenBase, OnlyHttpsOnTheServicesHostsCarriesAToken) {
  struct Case {
    std::string_view base;
    bool allowed;
  };
  const Case cases[] = {
      {"https://ilinkai.weixin.qq.com", true},
      {"https://ILINKAI.WEIXIN.QQ.COM/", true},
      {"https://weixin.qq.com", true},
      {"http://ilinkai.weixin.qq.com", false},
      {"https://evilweixin.qq.com", false},
      {"https://weixin.qq.com.evil.test", false},
      {"https://evil.test\\@ilinkai.weixin.qq.com", false},
      {"https://ilinkai.weixin.qq.com@evil.test", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(token_base_allowed(c.base, kIlinkHostSuffix), c.allowed);
  }
}

TEST(IlinkClientId, IsThePrefixTheTimeAndEightHexDigits) {
  // The clock stands still, so both ids share the same time part and can differ only in their hex
  // digits.
  const vintrel::ManualClock clock(vintrel::WallTime(std::chrono::milliseconds(1700000000123)));
  const std::string first = gen_client_id(clock);
  const std::string second = gen_client_id(clock);
  const std::string prefix = "openclaw-weixin:1700000000123-";
  // This must hold before the substr below, which throws when the id is shorter than the prefix.
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const std::string hex = first.substr(prefix.size());
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_NE(first, second);
  // The characters "+", "/" and "=" have meanings of their own in a query, so a QR code id that
  // holds them must be escaped before it goes into a URL.
  EXPECT_EQ(vintrel::text::percent_encode("a+b/c=d"), "a%2Bb%2Fc%3Dd");
}

// Each test gets its own fake and clock. The fake sets SSL_CERT_FILE in its constructor, so the
// test authority is in place before a test body makes its first client.
class IlinkClientTest : public ::testing::Test {
 protected:
  testing::IlinkFake ilink_;
  vintrel::ManualClock clock_;
};

// Trailing slashes of the base are dropped; every request, GET included, carries the JSON content
// type, the authorization type and a fresh UIN; only a client with a token sends it.
TEST_F(IlinkClientTest, SendsItsHeadersToTheBaseWithoutTrailingSlashes) {
  // The answers are queued in the order of the calls below: the first serves get_bot_qrcode, the
  // second notify_stop.
  ilink_.server.push(ConnectionScript::respond(200, R"({"qrcode":"q+1"})"));
  ilink_.server.push(ConnectionScript::respond(200, "{}"));
  IlinkClient anonymous(ilink_.base() + "//", "localhost");
  ASSERT_TRUE(anonymous.get_bot_qrcode(clock_, vintrel::CancellationToken::never()));
  // The suffix "localhost" has to match the host of the fake's base, or the client would refuse to
  // send the token set on the next line.
  IlinkClient bound(ilink_.base() + "/", "localhost");
  bound.token = "tok";
  ASSERT_TRUE(bound.notify_stop(clock_, vintrel::CancellationToken::never()));

  const auto requests = ilink_.server.requests();
  // The checks below index both entries, so a wrong count must end the test here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[1].target, "/ilink/bot/msg/notifystop");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(testing::body_of(requests[1]),
            Json::parse(R"({"base_info":{"channel_version":"1.0.2"}})"));
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorizationtype"), "ilink_bot_token");
    // A missing header becomes an empty string, which can't get past the two checks that follow.
    // The header is base64 of a decimal number, so the decoded text must be digits alone.
    auto uin = vintrel::base64::decode(request.header("x-wechat-uin").value_or(""));
    ASSERT_TRUE(uin);
    EXPECT_FALSE(uin->empty());
    EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos) << *uin;
  }
}

TEST_F(IlinkClientTest, NamesThePathInEveryFailure) {
  // One answer for each way to fail, in the order of the calls: a bad HTTP status, a body that is
  // no JSON, and valid JSON whose "msgs" has the wrong type. The 503 carries a readable body, so
  // the status alone must cause that failure.
  ilink_.server.push(ConnectionScript::respond(503, "{}"));
  ilink_.server.push(ConnectionScript::respond(200, "not json"));
  ilink_.server.push(ConnectionScript::respond(200, R"({"msgs":"no"})"));
  const IlinkClient client(ilink_.base(), "localhost");
  const auto never = vintrel::CancellationToken::never();
  auto status = client.get_qrcode_status("a+b/c=", clock_, never);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "iLink ilink/bot/get_qrcode_status?qrcode=a%2Bb%2Fc%3D HTTP 503 "
                            "Service Unavailable");
  auto unreadable = client.get_bot_qrcode(clock_, never);
  ASSERT_FALSE(unreadable);
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(
      unreadable.error().starts_with("iLink ilink/bot/get_bot_qrcode?bot_type=3 解析失败："))
      << unreadable.error();
  auto updates = client.get_updates("", clock_, never);
  ASSERT_FALSE(updates);
  // This failure is labelled "getupdates" and not with the full request path, unlike the two
  // above.
  EXPECT_TRUE(updates.error().starts_with("getupdates 解析失败：")) << updates.error();
}

// A token is never sent to a base that is not https on the service's hosts: the request is
// refused before any connection.
TEST_F(IlinkClientTest, RefusesToSendATokenElsewhere) {
  kelvane::testing::LoopbackHttpServer plain;
  IlinkClient client(plain.url(""), "localhost");
  client.token = "tok";
  auto sent = client.send_text("u1", "c1", "hi", clock_, vintrel::CancellationToken::never());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("iLink ilink/bot/sendmessage 拒绝发送 token："))
      << sent.error();
  // The error text alone would not prove that nothing left the client; zero connections does.
  EXPECT_EQ(plain.connections(), 0u);
}

}  // namespace
}  // namespace kelvane::bot
