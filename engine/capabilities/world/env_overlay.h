// The process-wide environment overlay: variables that every child spawned by the product gets on
// top of the environment this process inherited.
//
// Writing the process environment (`setenv`, `putenv`, `unsetenv`) while other threads run is a
// data race in glibc: a thread reading `environ` or calling `getenv` meanwhile can see a freed
// entry. The process environment is therefore written only during start-up, and a value that
// changes later (the revision author, say) lives here instead, behind a mutex. `Command` applies
// the overlay when it builds a child's environment, before the command's own changes, so a
// per-call `set_env` or `remove_env` still has the last word.
//
//   EnvOverlay::process().set("KELVANE_REVISION_AUTHOR", "Ada");
//   EnvOverlay::process().remove("KELVANE_REVISION_AUTHOR");  // children do not see it at all
//
// `getenv` in this process never sees the overlay; nothing here reads the variables back.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::world {

class EnvOverlay {
 public:
  // Variable name to its value for children; `std::nullopt` removes an inherited variable.
  using Entries = std::map<std::string, std::optional<std::string>, std::less<>>;

  EnvOverlay() = default;
  EnvOverlay(const EnvOverlay&) = delete;
  EnvOverlay& operator=(const EnvOverlay&) = delete;

  // The one overlay that every child of this process applies.
  [[nodiscard]] static EnvOverlay& process();

  // Children get `name` set to `value`.
  void set(std::string_view name, std::string_view value);
  // Children do not get `name`, even when this process inherited it.
  void remove(std::string_view name);
  // Forgets what the overlay says of `name`: children inherit it as this process did.
  void reset(std::string_view name);

  // A copy of the entries as they stand now.
  [[nodiscard]] Entries snapshot() const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
};

}  // namespace vintrel::world
