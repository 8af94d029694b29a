// Every endpoint of the account service and of the Sorbel service that the application calls,
// gathered in one table, and the one way a request to them is built and sent.
//
// Each row names the method, the path (with "{}" places for its values), which base of the
// active environment it hangs from, and what authorises it. `request` builds the request the row
// describes: the URL with every value percent-encoded (so a login session id or a page number
// never adds a path segment or a query key), a fresh "x-kelvane-sb-request-id", the bearer token
// where the row asks for one, "X-Sb-Device-Id" on the login exchanges, "Accept" on the catalogue.
// `send` sends it on a client of `sorbel_env` with the 15-second bound and reads the whole reply.
//
// clang-format off
//   auto built = endpoints::request(endpoints::kCodingPlanOverview, {}, {.token = jwt});
//   auto reply = endpoints::send(*sorbel_env::http_client(), std::move(built), clock, cancel);
//   if (!reply) return Err(reply.error().text);
//   if (reply->status == 401) ...  // the login token was refused
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel::endpoints {

inline constexpr std::chrono::seconds kRequestTimeout{15};
// A reply longer than this is refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = 8 << 20;

// The base of the active environment a path hangs from.
enum class Base : std::uint8_t {
  Ruroz,    // `active_ruroz_api_base_url`
  Account,  // `active_account_api_base_url`
  Api,      // `active_api_base`
  ApiV1,    // `active_api_base` + "/v1": pro, team and unsaved keys
  Coding,   // `active_api_base` + "/coding/v1": the free key
};

enum class Authorization : std::uint8_t { None, LoginToken, SlotKey };

struct Endpoint {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // with "{}" places, filled in order
  Base base;
  Authorization authorization;
  bool device_id = false;    // sends "X-Sb-Device-Id"
  bool accept_json = false;  // sends "Accept: application/json"
};

// clang-format off
inline constexpr Endpoint kLoginComplete{"POST", "/session/{}/complete?deviceId={}", Base::Ruroz, Authorization::None, true};
inline constexpr Endpoint kTokenRefresh{"POST", "/auth/token/refresh?deviceId={}", Base::Ruroz, Authorization::LoginToken, true};
inline constexpr Endpoint kModels{"GET", "/models", Base::ApiV1, Authorization::SlotKey};
inline constexpr Endpoint kFreeModels{"GET", "/models", Base::Coding, Authorization::SlotKey};
inline constexpr Endpoint kModelCatalogue{"GET", "/v1/open/model/model_list", Base::Api, Authorization::None, false, true};
inline constexpr Endpoint kCodingPlanOverview{"GET", "/coding_plan/overview", Base::Ruroz, Authorization::LoginToken};
inline constexpr Endpoint kCodingPlanSubscriptions{"GET", "/coding_plan/subscriptions?page={}&pageSize={}", Base::Ruroz, Authorization::LoginToken};
inline constexpr Endpoint kWallet{"GET", "/user/wallet", Base::Account, Authorization::LoginToken};
inline constexpr Endpoint kPlanOverview{"GET", "/plan/overview", Base::Account, Authorization::LoginToken};
inline constexpr Endpoint kTeamMine{"GET", "/team/mine", Base::Account, Authorization::LoginToken};
inline constexpr Endpoint kTeamMemberDashboard{"GET", "/team/member_dashboard", Base::Account, Authorization::LoginToken};
inline constexpr Endpoint kOwnApiKeys{"POST", "/resource/pagekey/api_key/self", Base::Account, Authorization::LoginToken};
inline constexpr Endpoint kCreateApiKey{"POST", "/resource/create/api_key", Base::Account, Authorization::LoginToken};
inline constexpr Endpoint kUpdatePaymentMethods{"POST", "/apikey/update-payment-methods", Base::Account, Authorization::LoginToken};
// clang-format on

// What a request carries beyond its row.
struct Call {
  // The login token or the slot key, as the row's authorisation says; ignored for `None`.
  std::optional<std::string> token{};
  // The device id, for the rows that send it.
  std::optional<std::string> device_id{};
  // A JSON body, sent with "Content-Type: application/json"; a POST without one sends nothing.
  std::optional<std::string> body{};
};

// The text of `base` in the active environment.
[[nodiscard]] std::string base_url(Base base);
// `base_url(endpoint.base)` + the path with each value percent-encoded into its place.
[[nodiscard]] std::string url(const Endpoint& endpoint,
                              std::initializer_list<std::string_view> values);
// The request `endpoint` describes, as the header says.
[[nodiscard]] vintrel::http::HttpRequest
request(const Endpoint& endpoint, std::initializer_list<std::string_view> values, const Call& call);

// A whole reply.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

struct SendFailure {
  enum class Kind : std::uint8_t { Transport, TimedOut, Cancelled, TooLarge };
  Kind kind = Kind::Transport;
  // The error and its causes joined with " → "; secrets of the request never appear.
  std::string text;
  // The reply's status had arrived: it was its body that could not be read whole.
  bool after_headers = false;
};

// Sends `request` on `client` and reads its whole body, all within `kRequestTimeout` by `clock`.
[[nodiscard]] vintrel::Result<Reply, SendFailure> send(const vintrel::http::HttpClient& client,
                                                       vintrel::http::HttpRequest request,
                                                       const vintrel::Clock& clock,
                                                       const vintrel::CancellationToken& cancel);

// The same within `timeout`, for peers whose requests have bounds of their own (a long poll).
[[nodiscard]] vintrel::Result<Reply, SendFailure>
send_within(const vintrel::http::HttpClient& client, vintrel::http::HttpRequest request,
            vintrel::Duration timeout, const vintrel::Clock& clock,
            const vintrel::CancellationToken& cancel);

}  // namespace kelvane::sorbel::endpoints
