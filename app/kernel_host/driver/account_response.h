// How run preparation reads an answer of the account service (the token refresh and the
// coding-plan overview): only a 2xx answer is handed to the parser.
//
//   auto payload = read_account_response(status, body, [](std::string_view b) {
//     return parse_refresh_response(b);
//   });
//   if (!payload) log_plan_filter_failure(payload.error());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::kernel_host::run_prep {

struct AccountFailure {
  std::string message;
};

template <class T>
using AccountParser = std::function<vintrel::Result<T, AccountFailure>(std::string_view body)>;

// "AUTH_UNAUTHORIZED：登录已失效（401）" for a 401; "服务返回错误（{status}）" for any other
// status outside 200-299, JSON body or not (an error body must never be read as a payload).
[[nodiscard]] std::string account_status_failure(std::uint16_t status);

[[nodiscard]] inline bool is_success_status(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

template <class T>
[[nodiscard]] vintrel::Result<T, AccountFailure>
read_account_response(std::uint16_t status, std::string_view body, const AccountParser<T>& parse) {
  if (!is_success_status(status)) {
    return vintrel::Err(AccountFailure{account_status_failure(status)});
  }
  return parse(body);
}

// "无法连接服务：" followed by the transport error.
[[nodiscard]] std::string connect_failure(std::string_view error);

}  // namespace kelvane::kernel_host::run_prep
