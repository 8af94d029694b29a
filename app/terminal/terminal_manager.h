// The terminals of the front end's terminal panel, as the shell's commands reach them: one
// pseudo-terminal running the user's login shell per terminal id.
//
// The terminal service itself is not part of this build. Until it is, `NoTerminalManager` stands
// in: it has no terminal to open, and every creation fails with `kNoTerminalService` instead of
// reporting a terminal that does not exist.
//
//   terminal::NoTerminalManager terminals;
//   auto created = terminals.create("t1", "/home/ada/app", 80, 24);
//   if (!created) return Err(created.error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::terminal {

inline constexpr vintrel::i18n::UiText kNoTerminalService{
    vintrel::i18n::TextKey::NoTerminalService};

class TerminalManager {
 public:
  virtual ~TerminalManager() = default;

  // Opens terminal `id` (nothing when it is open already) in `working_dir` when that is an
  // existing folder, else in the home folder, at least 1 x 1 in size.
  [[nodiscard]] virtual vintrel::Result<void, std::string>
  create(std::string_view id, const std::optional<std::string>& working_dir, std::uint16_t cols,
         std::uint16_t rows) = 0;
};

// No terminal service exists in this build.
class NoTerminalManager final : public TerminalManager {
 public:
  vintrel::Result<void, std::string> create(std::string_view, const std::optional<std::string>&,
                                            std::uint16_t, std::uint16_t) override;
};

}  // namespace kelvane::terminal
