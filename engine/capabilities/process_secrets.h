// The product's own secrets, taken out of the process environment at start-up so that no child
// can read them back.
//
// A child of the product sees its parent's environment through /proc/$PPID/environ, whatever
// environment the child itself was given: that file shows the block the process started with.
// `take_process_secrets` therefore copies each variable of `secret_env::kSecretVariables` (and
// those the caller names besides) into
// memory, removes it from the environment, overwrites its text in the start-up block, and makes
// the process non-dumpable (prctl PR_SET_DUMPABLE 0), so that processes of the same user can no
// longer open its /proc files or attach to it.
//
// It must be called first thing in `main`, before any thread exists: it writes the environment,
// which glibc does not guard against concurrent readers. The providers then read the values with
// `process_secret`.
//
//   int main(int argc, char** argv) {
//     vintrel::capabilities::take_process_secrets();
//     ...
//     std::optional<std::string> key = vintrel::capabilities::process_secret("EXA_API_KEY");
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::capabilities {

struct TakenSecrets {
  std::size_t taken = 0;      // variables that were set and are now held in memory only
  bool non_dumpable = false;  // the process could be made non-dumpable
};

// See the header comment. A second call takes what has been set since and keeps the values
// already held.
TakenSecrets take_process_secrets();

// The same, also taking the variables named in `more` (the ones the user's bot records name for
// their tokens). A name that is not an environment variable's name (letters, digits, "_"), or that
// the process itself runs on (PATH, HOME, the locale, the display, ...), is not taken.
TakenSecrets take_process_secrets(std::span<const std::string> more);

// The value of a secret variable: the one taken at start-up. A name start-up did not know (a bot
// record made since) is read from the environment as it stands, if start-up would have taken it;
// none when it is not set. Safe to call from any thread.
[[nodiscard]] std::optional<std::string> process_secret(std::string_view name);

}  // namespace vintrel::capabilities
