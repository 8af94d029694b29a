// A loopback stand-in of the Feishu/Lark gateway for the long connection's tests: every
// connection the client opens is a pair of queues, the client's end a `GatewayTransport` that
// waits on the run's clock, the gateway's end held by the test, which sends frames and reads what
// the client sent. Also the open platform's endpoint answer and chat events.
//
//   LoopbackGateway gateway;
//   FeishuServices services{.sites = sites, .connect = gateway.connect()};
//   ... start the bot ...
//   auto end = gateway.next_connection();
//   end->send_frame(data_frame({{"type", "event"}}, message_event("ou_1", "hello")));
//   EXPECT_EQ(end->next_frame().payload, std::string(kAckPayload));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bot/feishu/frames.h"
#include "app/bot/feishu/long_connection.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::bot::feishu::testing {

using kelvane::testing::kRealTimeLimit;
using vintrel::json::Json;

// What the client sent on a gateway connection: a binary message or a Pong.
struct Sent {
  bool pong = false;
  std::string bytes;
};

// The gateway's end of one connection.
struct GatewayEnd {
  vintrel::Sender<GatewayMessage> to_client;
  vintrel::Receiver<Sent> from_client;

  void send_frame(const Frame& frame) const {
    (void)to_client.send({.kind = GatewayMessage::Kind::Binary, .bytes = encode_frame(frame)});
  }
  // The next message of the client; fails the case when none comes.
  Sent next() {
    auto sent = from_client.receive_for(vintrel::RealClock(), kRealTimeLimit);
    EXPECT_TRUE(sent) << "the client sent nothing";
    return sent ? *std::move(sent) : Sent{};
  }
  Frame next_frame() {
    Sent sent = next();
    EXPECT_FALSE(sent.pong);
    auto frame = decode_frame(sent.bytes);
    EXPECT_TRUE(frame);
    return frame.value_or(Frame{});
  }
};

// The client's end, as the long connection uses it.
class LoopbackTransport final : public GatewayTransport {
 public:
  LoopbackTransport(vintrel::Receiver<GatewayMessage> in, vintrel::Sender<Sent> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  vintrel::Result<void, std::string> send_binary(std::string_view bytes) override {
    if (out_.send({.pong = false, .bytes = std::string(bytes)})) {
      return vintrel::Err(std::string("connection closed"));
    }
    return {};
  }
  vintrel::Result<void, std::string> send_pong(std::string_view bytes) override {
    (void)out_.send({.pong = true, .bytes = std::string(bytes)});
    return {};
  }
  vintrel::Result<std::optional<GatewayMessage>, std::string>
  receive(const vintrel::Clock& clock, vintrel::TimePoint deadline,
          const vintrel::CancellationToken& stop) override {
    auto message = in_.receive_until(clock, deadline, stop);
    if (message) return std::optional<GatewayMessage>(*std::move(message));
    if (message.error() == vintrel::RecvError::Closed) {
      return std::optional<GatewayMessage>(
          GatewayMessage{.kind = GatewayMessage::Kind::End, .bytes = {}});
    }
    return std::optional<GatewayMessage>();
  }

 private:
  vintrel::Receiver<GatewayMessage> in_;
  vintrel::Sender<Sent> out_;
};

// The loopback gateway: every connection the client opens, or a refusal while `refuse` is set.
class LoopbackGateway {
 public:
  GatewayConnect connect() {
    return [this](const std::string& url, const vintrel::CancellationToken&)
               -> vintrel::Result<std::unique_ptr<GatewayTransport>, std::string> {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      if (refuse_) return vintrel::Err(std::string("connection refused"));
      auto [to_client, in] = vintrel::Channel<GatewayMessage>::open();
      auto [out, from_client] = vintrel::Channel<Sent>::open();
      (void)ends_.send(std::make_shared<GatewayEnd>(
          GatewayEnd{.to_client = std::move(to_client), .from_client = std::move(from_client)}));
      return std::unique_ptr<GatewayTransport>(
          std::make_unique<LoopbackTransport>(std::move(in), std::move(out)));
    };
  }
  std::shared_ptr<GatewayEnd> next_connection() {
    auto end = ends_in_.receive_for(vintrel::RealClock(), kRealTimeLimit);
    EXPECT_TRUE(end) << "no connection was opened";
    return end ? *end : nullptr;
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<std::string> urls_;
  std::pair<vintrel::Sender<std::shared_ptr<GatewayEnd>>,
            vintrel::Receiver<std::shared_ptr<GatewayEnd>>>
      ends_pair_ = vintrel::Channel<std::shared_ptr<GatewayEnd>>::open();
  vintrel::Sender<std::shared_ptr<GatewayEnd>>& ends_ = ends_pair_.first;
  vintrel::Receiver<std::shared_ptr<GatewayEnd>>& ends_in_ = ends_pair_.second;
};

inline std::string endpoint_answer(std::string_view url, int ping_interval) {
  Json data = {{"URL", std::string(url)}};
  if (ping_interval != 0) data["ClientConfig"] = {{"PingInterval", ping_interval}};
  return vintrel::json::dump(Json{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}});
}

inline constexpr std::string_view kGateway = "wss://gateway.test/ws?device_id=d1&service_id=7";

inline std::string message_event(std::string_view sender, std::string_view text) {
  Json doc = {{"schema", "2.0"},
              {"header", {{"event_type", "im.message.receive_v1"}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", std::string(sender)}}}}},
                {"message",
                 {{"chat_id", "oc_1"},
                  {"chat_type", "p2p"},
                  {"message_type", "text"},
                  {"content", vintrel::json::dump(Json{{"text", std::string(text)}})}}}}}};
  return vintrel::json::dump(doc);
}

inline Frame data_frame(std::vector<FrameHeader> headers, std::string payload) {
  Frame frame;
  frame.seq_id = 11;
  frame.log_id = 12;
  frame.service = 7;
  frame.method = kDataFrame;
  frame.headers = std::move(headers);
  frame.payload = std::move(payload);
  frame.log_id_new = "log-x";
  return frame;
}

}  // namespace kelvane::bot::feishu::testing
