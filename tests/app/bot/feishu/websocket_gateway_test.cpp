// The Feishu/Lark long connection's transport on the real WebSocket client, against a loopback
// secure WebSocket server trusted through a test authority: binary frames both ways, text and
// the gateway's pings passed on in order, and the end of the connection reported once.
#include "app/bot/feishu/websocket_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/websocket/websocket.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "tests/support/loopback_websocket_server.h"
#include "tests/support/test_tls.h"

namespace kelvane::bot::feishu {
namespace {

using MessageKind = GatewayMessage::Kind;
using websocket::WsEvent;

class WebSocketGatewayTest : public ::testing::Test {
 protected:
  // The next message, waiting on the real clock: the client's thread delivers it.
  std::optional<GatewayMessage> next(GatewayTransport& transport) {
    // The cases hand the gateway a manual clock that they never advance. A deadline on that clock
    // would not pass by itself, so this wait uses the real one, and its 30 seconds are reached
    // only when a case is broken.
    const vintrel::Clock& clock = vintrel::Clock::real();
    auto message = transport.receive(clock, clock.now() + std::chrono::seconds(30),
                                     vintrel::CancellationToken::never());
    EXPECT_TRUE(message) << message.error();
    // A failed receive and a receive without a message both come back as nullopt. The expectation
    // above has already recorded the failure, and the caller's assertion on the result stops the
    // case.
    return message ? *message : std::nullopt;
  }

  kelvane::testing::TestCertificateAuthority ca_;
  kelvane::testing::LoopbackWebSocketServer gateway_{ca_.issue({"localhost"}, {"127.0.0.1"})};
};

TEST_F(WebSocketGatewayTest, FramesGoBothWaysAndTheEndIsReportedOnce) {
  vintrel::ManualClock clock;
  // Passing the authority's certificate makes the loopback server trusted. The call only builds
  // the connect function; the connection itself is opened by calling that function with an
  // address.
  const GatewayConnect connect = websocket_gateway(clock, ca_.certificate_pem());
  auto transport = connect(gateway_.url("/ws?device_id=d1"), vintrel::CancellationToken::never());
  ASSERT_TRUE(transport) << transport.error();
  std::shared_ptr<kelvane::testing::WsPeer> peer = gateway_.next_peer();
  ASSERT_TRUE(peer);
  // The query must reach the server along with the path.
  EXPECT_EQ(peer->target(), "/ws?device_id=d1");

  // The length is given because the last byte is zero: built from the literal alone, the string
  // would end after three bytes.
  const std::string frame("\x08\x01\x10\x00", 4);
  ASSERT_TRUE((*transport)->send_binary(frame));
  const std::optional<WsEvent> sent = peer->next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (WsEvent{WsEvent::Kind::Binary, frame}));

  // All of these are sent, the close included, before the client's end is read. The loop below
  // therefore checks both the order and that messages which came before the close are still
  // delivered after it. The first byte is zero, so the length is needed here too.
  ASSERT_TRUE(peer->send_binary(std::string("\x00\xff", 2)));
  ASSERT_TRUE(peer->send_text("hello"));
  ASSERT_TRUE(peer->send_ping("p"));
  ASSERT_TRUE(peer->close());
  struct Expected {
    MessageKind kind;
    std::string bytes;
  };
  const Expected expected[] = {{MessageKind::Binary, std::string("\x00\xff", 2)},
                               {MessageKind::Text, "hello"},
                               {MessageKind::Ping, "p"},
                               {MessageKind::Close, ""},
                               {MessageKind::End, ""}};
  for (const Expected& want : expected) {
    const std::optional<GatewayMessage> got = next(**transport);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, want.kind) << got->bytes;
    // Only the kind is compared for Close, so the empty string in its row is no expectation about
    // the bytes it carries.
    if (want.kind != MessageKind::Close) {
      EXPECT_EQ(got->bytes, want.bytes);
    }
  }
}

TEST_F(WebSocketGatewayTest, AGatewayThatIsNotTrustedIsRefusedWithItsReason) {
  vintrel::ManualClock clock;
  // This is the same server, but no certificate is passed, so its issuer is unknown to the client.
  // The failure shows up when connecting, as an error in place of a transport.
  auto transport =
      websocket_gateway(clock)(gateway_.url("/ws"), vintrel::CancellationToken::never());
  ASSERT_FALSE(transport);
  EXPECT_NE(transport.error().find("TLS"), std::string::npos) << transport.error();
}

TEST_F(WebSocketGatewayTest, NothingArrivingUntilTheDeadlineIsNoMessage) {
  vintrel::ManualClock clock;
  auto transport = websocket_gateway(clock, ca_.certificate_pem())(
      gateway_.url("/ws"), vintrel::CancellationToken::never());
  ASSERT_TRUE(transport) << transport.error();
  // The deadline is the current time of a clock that stands still, so it has already been reached
  // and the call returns without waiting.
  auto none = (*transport)->receive(clock, clock.now(), vintrel::CancellationToken::never());
  ASSERT_TRUE(none) << none.error();
  // Running out of time is a success holding an empty optional, distinct from an error and from
  // the End message.
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kelvane::bot::feishu
