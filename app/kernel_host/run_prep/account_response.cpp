/*
 * Words service failures for the user: 401 reports an expired login, other statuses show their
 * number, connection errors their text.
 */
#include "app/kernel_host/run_prep/account_response.h"

namespace kelvane::kernel_host::run_prep {

std::string account_status_failure(std::uint16_t status) {
  if (status == 401) return "AUTH_UNAUTHORIZED：登录已失效（401）";
  return "服务返回错误（" + std::to_string(status) + "）";
}

std::string connect_failure(std::string_view error) {
  return "无法连接服务：" + std::string(error);
}

}  // namespace kelvane::kernel_host::run_prep
