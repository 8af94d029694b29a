/*
 * Fails every dev-server operation with the same text, `kNoDevServerService`, copied into a
 * `std::string` because the result owns its error while the constant is only a view. The folder
 * parameters stay unnamed, as no answer depends on them.
 */
#include "app/kernel_host/assembly/dev_server_service.h"

namespace kelvane::host_tools {

using vintrel::Err;
using vintrel::Result;

Result<DevStatus, std::string> UnavailableDevServerService::start(const std::filesystem::path&) {
  return Err(std::string(kNoDevServerService));
}

Result<DevStatus, std::string> UnavailableDevServerService::restart(const std::filesystem::path&) {
  return Err(std::string(kNoDevServerService));
}

Result<DevStatus, std::string> UnavailableDevServerService::stop(const std::filesystem::path&) {
  return Err(std::string(kNoDevServerService));
}

Result<DevStatus, std::string> UnavailableDevServerService::status(const std::filesystem::path&) {
  return Err(std::string(kNoDevServerService));
}

}  // namespace kelvane::host_tools
