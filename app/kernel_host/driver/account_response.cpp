/*
 * Builds the texts for failed account requests: a 401 gets a login text without a number, any
 * other status is named by its number, and a connection failure carries the transport error.
 */
#include "app/kernel_host/driver/account_response.h"

#include "engine/i18n/texts.h"

namespace kelvane::kernel_host::run_prep {

std::string account_status_failure(std::uint16_t status) {
  if (status == 401)
    return std::string(vintrel::i18n::t(vintrel::i18n::TextKey::AccountUnauthorized));
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::AccountServiceError,
                                 {std::to_string(status)});
}

std::string connect_failure(std::string_view error) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::AccountConnectFailed, {error});
}

}  // namespace kelvane::kernel_host::run_prep
