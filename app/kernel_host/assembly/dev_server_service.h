// DevServerService: what the dev_server tool needs of the project's dev-server machinery (finding
// the dev script, spawning it, the static preview, the "dev-status" events), which belongs to the
// project services and is not part of this build yet.
//
// Each operation acts on the dev server of the project that holds `project_dir` and answers the
// state it leaves, or the failure text. `UnavailableDevServerService` is the stand-in until the
// real service exists: every operation fails with `kNoDevServerService`, so the model is told
// plainly that nothing was started instead of being shown a state that does not exist.
//
//   UnavailableDevServerService service;
//   service.start(project).error();  // kNoDevServerService
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::host_tools {

inline constexpr std::string_view kNoDevServerService = "no dev-server service in this build";

enum class DevState { Stopped, Starting, Running, Failed };

struct DevStatus {
  DevState state = DevState::Stopped;
  std::optional<std::string> url{};
  std::optional<std::string> error{};
  // How the server was started ("npm run dev", say).
  std::optional<std::string> command_label{};

  friend bool operator==(const DevStatus&, const DevStatus&) = default;
};

class DevServerService {
 public:
  virtual ~DevServerService() = default;

  // Starts the server; a running one is left as it is.
  [[nodiscard]] virtual vintrel::Result<DevStatus, std::string>
  start(const std::filesystem::path& project_dir) = 0;
  // Stops a running server and starts it again; starts one that is not running.
  [[nodiscard]] virtual vintrel::Result<DevStatus, std::string>
  restart(const std::filesystem::path& project_dir) = 0;
  [[nodiscard]] virtual vintrel::Result<DevStatus, std::string>
  stop(const std::filesystem::path& project_dir) = 0;
  [[nodiscard]] virtual vintrel::Result<DevStatus, std::string>
  status(const std::filesystem::path& project_dir) = 0;
};

class UnavailableDevServerService final : public DevServerService {
 public:
  vintrel::Result<DevStatus, std::string> start(const std::filesystem::path&) override;
  vintrel::Result<DevStatus, std::string> restart(const std::filesystem::path&) override;
  vintrel::Result<DevStatus, std::string> stop(const std::filesystem::path&) override;
  vintrel::Result<DevStatus, std::string> status(const std::filesystem::path&) override;
};

}  // namespace kelvane::host_tools
