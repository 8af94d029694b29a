// The WebSocket client against a real TLS WebSocket server on loopback, with a certificate
// authority made by the test and trusted only through the client's option. The opening's
// time-out runs on the manual clock.
#include "app/websocket/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/toolkit/channel.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/test_tls.h"

namespace kelvane::websocket {
namespace {

using kelvane::testing::LoopbackWebSocketServer;
using kelvane::testing::TestCertificateAuthority;
using kelvane::testing::WsPeer;

// What the client's connection reported, in order.
class Inbox {
 public:
  // The callback owns a copy of the sender and does not refer to the Inbox itself. The result of
  // the send is dropped, since the connection has no use for it.
  WsEventSink sink() {
    return [sender = channel_.first](WsEvent event) {
      (void)sender.send(std::move(event));
    };
  }
  // Waits in real time, but no longer than the limit, so an event that never comes shows up as
  // nullopt instead of hanging the test.
  std::optional<WsEvent> next() {
    auto event = channel_.second.receive_for(vintrel::Clock::real(), testing::kRealTimeLimit);
    if (!event) return std::nullopt;
    return std::move(*event);
  }

 private:
  std::pair<vintrel::Sender<WsEvent>, vintrel::Receiver<WsEvent>> channel_ =
      vintrel::Channel<WsEvent>::open();
};

class WebSocketTest : public ::testing::Test {
 protected:
  ConnectOptions trusted() const { return {.extra_root_pem = ca_.certificate_pem()}; }

  // A connection to the fake gateway and the server's side of it.
  std::pair<std::unique_ptr<WebSocket>, std::shared_ptr<WsPeer>> open(std::string_view path) {
    auto client = WebSocket::connect(gateway_.url(path), trusted(), vintrel::Clock::real(),
                                     vintrel::CancellationToken::never(), inbox_.sink());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the pair is empty, which is why callers check `client && peer` first.
    EXPECT_TRUE(client) << (client ? "" : client.error());
    if (!client) return {};
    return {std::move(*client), gateway_.next_peer()};
  }

  TestCertificateAuthority ca_;
  // ca_ must be declared before this member, since it issues the certificate here. The names cover
  // localhost and 127.0.0.1.
  LoopbackWebSocketServer gateway_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  Inbox inbox_;
};

// The inbox and the peer each see events in order, so every frame has to be taken before the next
// one is expected. The target check shows that the query reaches the server together with the
// path.
TEST_F(WebSocketTest, MessagesGoBothWaysAndPingsAreAnsweredWithTheirPayload) {
  auto [client, peer] = open("/connect?ticket=t-1");
  ASSERT_TRUE(client && peer);
  EXPECT_EQ(peer->target(), "/connect?ticket=t-1");

  ASSERT_TRUE(client->send_text("你好", vintrel::Clock::real()));
  EXPECT_EQ(peer->next_text(), "你好");
  ASSERT_TRUE(peer->send_text(R"({"cmd":"x"})"));
  EXPECT_EQ(inbox_.next(), (WsEvent{WsEvent::Kind::Text, R"({"cmd":"x"})"}));

  // The gateway's ping is seen and answered by the layer itself.
  ASSERT_TRUE(peer->send_ping("gw-1"));
  EXPECT_EQ(inbox_.next(), (WsEvent{WsEvent::Kind::Ping, "gw-1"}));
  // The test itself sends no pong, so this one, with the same payload, must come from the client's
  // own layer.
  EXPECT_EQ(peer->next(), (WsEvent{WsEvent::Kind::Pong, "gw-1"}));
  // And the other way round.
  ASSERT_TRUE(client->send_ping("c-1", vintrel::Clock::real()));
  EXPECT_EQ(peer->next(), (WsEvent{WsEvent::Kind::Ping, "c-1"}));
  EXPECT_EQ(inbox_.next(), (WsEvent{WsEvent::Kind::Pong, "c-1"}));
}

// A close frame is reported with its code and reason, and a connection that breaks off without one
// as End. Either way the event counts as the last.
TEST_F(WebSocketTest, TheLastEventSaysHowTheConnectionEnded) {
  struct Case {
    std::string_view name;
    void (*end)(WsPeer&);
    WsEvent last;
  };
  const Case cases[] = {
      {"a close handshake", [](WsPeer& peer) { EXPECT_TRUE(peer.close()); },
       {.kind = WsEvent::Kind::Close, .data = "", .close_code = 1000}},
      {"a close with the peer's own code and reason",
       [](WsPeer& peer) { EXPECT_TRUE(peer.close(4004, "Authentication failed.")); },
       {.kind = WsEvent::Kind::Close, .data = "Authentication failed.", .close_code = 4004}},
      {"a dropped connection", [](WsPeer& peer) { peer.drop(); },
       {.kind = WsEvent::Kind::End, .data = ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, peer] = open("/");
    ASSERT_TRUE(client && peer);
    c.end(*peer);
    // Waiting for the last event before sending makes sure that the client has noticed the end; a
    // send made earlier might still go through.
    auto last = inbox_.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, c.last) << last->data;
    EXPECT_TRUE(last->is_last());
    auto sent = client->send_text("late", vintrel::Clock::real());
    EXPECT_FALSE(sent);
  }
}

// The payload of a WebSocket control frame is limited to 125 bytes, and the close code takes two
// of them, which leaves 123 for the reason. 124 is the first length to be refused, and the refusal
// must leave the connection usable.
TEST_F(WebSocketTest, ACloseReasonLongerThanAFrameHoldsIsRefused) {
  auto [client, peer] = open("/");
  ASSERT_TRUE(client && peer);
  auto refused = client->send_close(4000, std::string(124, 'x'), vintrel::Clock::real());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "close reason over 123 bytes");
  ASSERT_TRUE(client->send_text("still open", vintrel::Clock::real()));
  EXPECT_EQ(peer->next_text(), "still open");
}

TEST_F(WebSocketTest, AnOpeningThatFailsSaysWhy) {
  // This server's certificate comes from the trusted authority but names another host, so only the
  // check of the name can fail.
  LoopbackWebSocketServer stranger(ca_.issue({"elsewhere.test"}, {}));
  struct Case {
    std::string_view name;
    std::string url;
    bool trust_test_root;
    std::string_view says;
  };
  const Case cases[] = {
      {"plain ws", "ws://localhost:" + std::to_string(gateway_.port()) + "/", true,
       "only wss:// is accepted"},
      {"an authority the client does not trust", gateway_.url("/"), false,
       "certificate verify failed"},
      {"a certificate for another name", stranger.url("/"), true, "TLS handshake with localhost"},
      {"nothing listening", "wss://localhost:" + std::to_string(testing::closed_port()) + "/", true,
       "cannot connect to localhost:"},
      {"a port that is not a number", "wss://localhost:x/", true, "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default options carry no extra root, so the authority made by the test is unknown to the
    // client in that row.
    ConnectOptions options = c.trust_test_root ? trusted() : ConnectOptions{};
    auto client = WebSocket::connect(c.url, options, vintrel::Clock::real(),
                                     vintrel::CancellationToken::never(), inbox_.sink());
    ASSERT_FALSE(client);
    // Only a part of the message is compared, as the rest can vary, such as the port that was
    // picked.
    EXPECT_NE(client.error().find(c.says), std::string::npos) << client.error();
  }
}

TEST(WebSocketOpening, AServerThatNeverAnswersTimesOutOnTheCallersClock) {
  // A listening socket nobody accepts on: TCP connects, TLS never starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The kernel completes TCP connections for a listening socket without any accept, so the client
  // gets as far as waiting for a TLS answer. The port was left at 0 for the system to choose and
  // is read back below.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "wss://localhost:" + std::to_string(ntohs(address.sin_port)) + "/";

  vintrel::ManualClock clock;
  // Starts as an error with a text of its own, so a connect that never stored its result would be
  // recognised.
  vintrel::Result<std::unique_ptr<WebSocket>, std::string> result =
      vintrel::Err(std::string("not run"));
  // connect blocks until the opening ends, so it needs its own thread while this one moves the
  // clock.
  std::thread opener([&] {
    result = WebSocket::connect(url, {}, clock, vintrel::CancellationToken::never(), {});
  });
  // The clock may only move once connect is waiting on it. If it moved earlier, the time-out would
  // be counted from the later time and never be reached.
  clock.wait_for_sleepers(1);
  clock.advance(kOpenTimeout);
  // The join must come before `result` is read, because the other thread writes it.
  opener.join();
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the WebSocket opening timed out after 30 s");
}

}  // namespace
}  // namespace kelvane::websocket
