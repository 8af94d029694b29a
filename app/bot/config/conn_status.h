// The connection status of a chat bot, and what the bot views ask of a channel's connection
// bookkeeping (its `tasks` and `statuses` maps): whether a bot's task runs and its last status.
//
// The bookkeeping itself is the connection lifecycle's (`bot::ChannelConnections`,
// app/bot/lifecycle/connections.h). `NoConnections` is the book of a process that starts no
// connection: no bot's task runs and no status is recorded.
//
// clang-format off
//   const NoConnections none;
//   BotView view = view_of(bot, Channel::Qq, none);   // running false, status "disconnected"
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::bot {

struct ConnStatus {
  enum class Kind { Connecting, Connected, Reconnecting, Error };
  Kind kind = Kind::Connecting;
  std::string error;  // the failure text, for `Error`

  friend bool operator==(const ConnStatus&, const ConnStatus&) = default;
};

// A channel's connection bookkeeping as the views read it. Each call is one look-up; the two are
// made one after the other, so a view may pair values read a moment apart.
class ConnectionBook {
 public:
  virtual ~ConnectionBook() = default;
  // The bot's task is recorded and has not finished.
  virtual bool is_running(std::string_view id) const = 0;
  // The bot's last recorded status; none when the channel holds no entry for it.
  virtual std::optional<ConnStatus> status(std::string_view id) const = 0;
};

class NoConnections final : public ConnectionBook {
 public:
  bool is_running(std::string_view) const override { return false; }
  std::optional<ConnStatus> status(std::string_view) const override { return std::nullopt; }
};

}  // namespace kelvane::bot
