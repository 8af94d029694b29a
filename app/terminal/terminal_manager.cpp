#include "app/terminal/terminal_manager.h"

namespace kelvane::terminal {

vintrel::Result<void, std::string> NoTerminalManager::create(std::string_view,
                                                             const std::optional<std::string>&,
                                                             std::uint16_t, std::uint16_t) {
  return vintrel::Err(std::string(kNoTerminalService));
}

}  // namespace kelvane::terminal
