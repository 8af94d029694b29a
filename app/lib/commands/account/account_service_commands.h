// The commands that call the account service for the signed-in user: the coding plan's overview
// and subscription pages, the wallet and token plan side by side, the free slot's plan-filtered
// model list (and its key, found again in the account when it went missing), the personal keys
// of the first pro slot, and the team slot's keys and models; with them the service's two base
// URLs.
//
// Every account request runs inside the account request frame (`gui::with_login_jwt`): a token
// renewed before the request when none is usable, one renewal and one repeat after a refused
// token, and an expired sign-in answered "登录已过期，请重新登录" after the login was cleared, the
// free slot emptied and "auth-session-expired" sent to every window. The event goes out through
// the application handle the dispatcher injects.
//
//   ipc::HandlerRegistry handlers;
//   account_commands::register_account_service_commands(handlers);
#pragma once

#include <optional>

#include "app/lib/command_helpers/login_frame.h"
#include "app/lib/ipc/handler_registry.h"

namespace kelvane::ipc {
struct Call;
}

namespace kelvane::account_commands {

void register_account_service_commands(ipc::HandlerRegistry& handlers);

// The account request frame of a call: the account state it injects and the windows of its
// application handle; none when the call injects neither.
[[nodiscard]] std::optional<gui::LoginFrame> login_frame_of(const ipc::Call& call);

}  // namespace kelvane::account_commands
