#include "app/bot/channels/wecom/wecom_service.h"

#include <iostream>
#include <mutex>
#include <variant>

#include "app/bot/channels/connection/reconnect.h"
#include "app/bot/channels/wecom/wecom_frames.h"
#include "app/bot/core/registry.h"
#include "app/websocket/websocket.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"

namespace kelvane::bot {

namespace {

using vintrel::i18n::t;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;
using websocket::WsEvent;

// A reply frame from the worker to the loop.
struct Outgoing {
  std::string frame;
};
// What the loop waits for: the gateway's messages and the worker's frames, in one queue.
using LoopEvent = std::variant<WsEvent, Outgoing>;

// The worker's way back: reply frames queued for whichever connection is up. The placeholder
// never follows the last piece, which every announced stream gets.
class WecomReplies final : public ChatChannel {
 public:
  WecomReplies(vintrel::Sender<LoopEvent> loop, std::string stream_id)
      : loop_(std::move(loop)), stream_id_(std::move(stream_id)) {}

  Channel channel() const override { return Channel::WeCom; }

  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    std::lock_guard lock(mutex_);
    sealed_ = true;
    final_sent_ = true;
    queue(wecom::respond_frame(message.reply_context, stream_id_, text, true));
    return {};
  }

  // The placeholder, unless the reply is already out.
  void announce(const Inbound& message) {
    std::lock_guard lock(mutex_);
    if (sealed_) return;
    announced_ = true;
    queue(wecom::respond_frame(message.reply_context, stream_id_, kWecomPlaceholder, false));
  }

  // After the reply: no placeholder any more, and an announced stream that got no reply text is
  // closed with an empty last piece.
  void finish(const Inbound& message) {
    std::lock_guard lock(mutex_);
    sealed_ = true;
    if (final_sent_ || !announced_) return;
    final_sent_ = true;
    queue(wecom::respond_frame(message.reply_context, stream_id_, "", true));
  }

 private:
  // A closed queue (the loop is gone) drops the frame.
  void queue(std::string frame) { (void)loop_.send(Outgoing{std::move(frame)}); }

  vintrel::Sender<LoopEvent> loop_;
  std::string stream_id_;
  std::mutex mutex_;
  bool sealed_ = false;
  bool announced_ = false;
  bool final_sent_ = false;
};

void reply_worker(LockedBridge& bridge, const vintrel::Clock& clock,
                  vintrel::Receiver<Inbound>& inbound, const vintrel::Sender<LoopEvent>& loop,
                  const vintrel::CancellationToken& stop) {
  while (auto message = inbound.receive(stop)) {
    WecomReplies replies(loop, new_bot_id());
    // The placeholder's timer: it fires unless the reply is out first.
    vintrel::Task timer =
        vintrel::Task::spawn("wecom-typing", stop, [&](const vintrel::CancellationToken& done) {
          if (clock.sleep_for(kWecomPlaceholderDelay, done)) replies.announce(*message);
        });
    deliver(bridge, replies, *message);
    replies.finish(*message);
    timer.stop();
  }
}

// A write's own guard runs in real time: the loop's schedule (heartbeats, pauses) is on the
// run's clock, and moving that clock must never expire a write that is still in flight.
const vintrel::Clock& write_clock() {
  return vintrel::Clock::real();
}

class Connection {
 public:
  Connection(const BotRecord& bot, RunContext& run, const WecomEndpoints& endpoints,
             std::string secret, vintrel::Receiver<LoopEvent>& events,
             vintrel::Sender<LoopEvent> loop, vintrel::Sender<Inbound> inbound)
      : bot_(bot), run_(run), endpoints_(endpoints), secret_(std::move(secret)), events_(events),
        loop_(std::move(loop)), inbound_(std::move(inbound)), clock_(run.clock()),
        connected_(run.mark_connected()) {}

  vintrel::Result<void, std::string> attempt() {
    wecom::drain_stale_outgoing(events_);
    websocket::ConnectOptions options{.extra_root_pem = endpoints_.extra_root_pem};
    auto opened = websocket::WebSocket::connect(
        endpoints_.gateway_url, options, clock_, run_.stop(),
        [loop = loop_](WsEvent event) { (void)loop.send(LoopEvent{std::move(event)}); });
    if (!opened) return vintrel::Err(t_format(TextKey::BotLongConnectionFailed, {opened.error()}));
    socket_ = std::move(*opened);
    auto subscribed =
        socket_->send_text(wecom::subscribe_frame(bot_.credential_id, secret_), write_clock());
    if (!subscribed)
      return close_with(t_format(TextKey::WecomSubscribeSendFailed, {subscribed.error()}));
    const vintrel::TimePoint sent_at = clock_.now();
    subscribed_ = false;
    next_heartbeat_ = sent_at + kWecomHeartbeat;
    const vintrel::TimePoint subscribe_deadline = sent_at + kWecomSubscribeTimeout;
    pending_.clear();
    auto served = serve(subscribe_deadline);
    socket_.reset();
    return served;
  }

 private:
  vintrel::Result<void, std::string> close_with(std::string error) {
    socket_.reset();
    return vintrel::Err(std::move(error));
  }

  vintrel::Result<void, std::string> serve(vintrel::TimePoint subscribe_deadline) {
    for (;;) {
      if (subscribed_) {
        for (std::string& frame : std::exchange(pending_, {})) {
          if (auto sent = socket_->send_text(std::move(frame), write_clock()); !sent) {
            return vintrel::Err(t_format(TextKey::WecomReplySendFailed, {sent.error()}));
          }
        }
      }
      const vintrel::TimePoint deadline = subscribed_ ? next_heartbeat_ : subscribe_deadline;
      auto next = events_.receive_until(clock_, deadline, run_.stop());
      if (!next) {
        if (next.error() == vintrel::RecvError::Cancelled) return {};
        if (next.error() == vintrel::RecvError::Closed) return {};
        if (!subscribed_) {
          return vintrel::Err(t_format(TextKey::WecomSubscribeTimedOut,
                                       {std::to_string(kWecomSubscribeTimeout.count())}));
        }
        next_heartbeat_ = clock_.now() + kWecomHeartbeat;
        if (auto sent = socket_->send_text(wecom::ping_frame(), write_clock()); !sent) {
          return vintrel::Err(t_format(TextKey::BotHeartbeatFailed, {sent.error()}));
        }
        continue;
      }
      if (auto* outgoing = std::get_if<Outgoing>(&*next)) {
        pending_.push_back(std::move(outgoing->frame));
        continue;
      }
      const WsEvent& event = std::get<WsEvent>(*next);
      switch (event.kind) {
      case WsEvent::Kind::End:
      case WsEvent::Kind::Close: return {};
      case WsEvent::Kind::ReadError:
        return vintrel::Err(t_format(TextKey::BotLongConnectionReadFailed, {event.data}));
      case WsEvent::Kind::Text:
        if (auto ended = on_text(event.data); !ended) return ended;
        break;
      case WsEvent::Kind::Ping:  // the pong went out with it
      case WsEvent::Kind::Pong:
      case WsEvent::Kind::Binary: break;
      }
    }
  }

  vintrel::Result<void, std::string> on_text(const std::string& text) {
    const Json frame = vintrel::json::parse_or_discarded(text);
    if (!frame.is_object()) return {};
    const auto cmd = frame.find("cmd");
    if (cmd != frame.end() && cmd->is_string()) {
      if (*cmd == wecom::kCmdCallback && subscribed_) {
        if (auto message = wecom::parse_message(frame)) (void)inbound_.send(std::move(*message));
      }
      return {};
    }
    const wecom::AckOutcome outcome = wecom::handle_ack(frame, subscribed_);
    if (std::holds_alternative<wecom::AckOutcome::Subscribed>(outcome.form)) {
      subscribed_ = true;
      connected_();
    } else if (const auto* refused =
                   std::get_if<wecom::AckOutcome::SubscribeFailed>(&outcome.form)) {
      return vintrel::Err(refused->text);
    } else if (const auto* failed = std::get_if<wecom::AckOutcome::ReplyFailed>(&outcome.form)) {
      std::cerr << "[wecom] 回发失败（errcode " << failed->errcode << "）：" << failed->errmsg
                << "\n";
    }
    return {};
  }

  const BotRecord& bot_;
  RunContext& run_;
  const WecomEndpoints& endpoints_;
  std::string secret_;
  vintrel::Receiver<LoopEvent>& events_;
  vintrel::Sender<LoopEvent> loop_;
  vintrel::Sender<Inbound> inbound_;
  const vintrel::Clock& clock_;
  std::function<void()> connected_;
  std::unique_ptr<websocket::WebSocket> socket_;
  bool subscribed_ = false;
  vintrel::TimePoint next_heartbeat_{};
  std::vector<std::string> pending_;
};

}  // namespace

void wecom::run_ws_loop(const BotRecord& bot, RunContext& run, const WecomEndpoints& endpoints) {
  std::optional<std::string> secret = resolve_secret(bot, Channel::WeCom);
  if (!secret) {
    run.set_status(
        {.kind = ConnStatus::Kind::Error, .error = std::string(t(TextKey::WecomNoSecret))});
    return;
  }
  std::shared_ptr<LockedBridge> bridge = run.bridge();
  if (!bridge) {
    run.set_status({.kind = ConnStatus::Kind::Error, .error = std::string(kNoBridges)});
    return;
  }
  auto inbound = vintrel::Channel<Inbound>::open();
  auto loop = vintrel::Channel<LoopEvent>::open();
  auto worker_inbox = std::make_shared<vintrel::Receiver<Inbound>>(std::move(inbound.second));
  // The worker lives for the whole run, across reconnections; stopping the run stops it.
  AbortOnDrop worker =
      AbortOnDrop::spawn("wecom-reply", run.stop(),
                         [bridge, &clock = run.clock(), worker_inbox,
                          replies = loop.first](const vintrel::CancellationToken& stop) {
                           reply_worker(*bridge, clock, *worker_inbox, replies, stop);
                         });
  Connection connection(bot, run, endpoints, std::move(*secret), loop.second, loop.first,
                        std::move(inbound.first));
  run_attempts(run, kWecomFailurePause, [&] { return connection.attempt(); });
}

}  // namespace kelvane::bot
