// LoopbackAccountService: the account service's test deployment at a loopback server for the
// life of the object, with the manual clock and the token its requests are given; and the
// service's success envelope around a reply's data.
//
//   class WalletTest : public ::testing::Test, protected LoopbackAccountService {};
//   server.push(ConnectionScript::respond(200, account_envelope(Json{{"total", 12}})));
//   auto wallet = sorbel_account::fetch_wallet("jwt-1", clock, cancel);
#pragma once

#include <string>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_sorbel_origin.h"

namespace kelvane::testing {

// {"code": 200, "msg": "ok", "data": data}.
inline std::string account_envelope(const vintrel::json::Json& data) {
  return vintrel::json::dump(vintrel::json::Json{{"code", 200}, {"msg", "ok"}, {"data", data}});
}

struct LoopbackAccountService {
  LoopbackHttpServer server;
  ScopedSorbelOrigin origin{server.url("")};
  vintrel::ManualClock clock;
  vintrel::CancellationToken cancel;
};

}  // namespace kelvane::testing
