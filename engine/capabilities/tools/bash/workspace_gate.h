// The bash workspace gate: the paths a shell command line would destroy, read from its text.
//
// A command destroys the files it overwrites by output redirection and the operands of rm, rmdir,
// unlink, mv, cp (its destination), shred, truncate and dd (its of= file). Nothing is run,
// expanded or resolved; a path that is only known at run time makes the answer `Unresolved`.
// The shell tools keep a call whose destroyed paths may be sensitive out of the allow-all group,
// and the destructive-command classifier reads the redirection targets.
//
//   DestructiveScan scan = scan_destructive_bash("rm -rf build dist");
//   if (const auto* targets = scan.get_if<DestructiveScan::Targets>()) ...  // build, dist
//   if (destructive_targets_sensitive(sensitive, arguments_json)) ...      // not allow-all
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/kernel/variant_form.h"

namespace vintrel::tools::bash {

struct DestructiveScan : kernel::FormAccess<DestructiveScan> {
  // The command destroys nothing the scan recognises.
  struct NoTargets {
    friend bool operator==(const NoTargets&, const NoTargets&) = default;
  };
  // The destroyed paths in order of discovery (redirections first), unquoted but as written.
  struct Targets {
    std::vector<std::string> paths;
    friend bool operator==(const Targets&, const Targets&) = default;
  };
  // The command destroys something whose path the text does not tell: `dynamic` when a path
  // holds a variable or a command substitution, false when only a change of directory (cd) makes
  // a relative path unknown.
  struct Unresolved {
    bool dynamic = false;
    friend bool operator==(const Unresolved&, const Unresolved&) = default;
  };

  using Form = std::variant<NoTargets, Targets, Unresolved>;

  template <kernel::FormOf<Form> F>
  DestructiveScan(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const DestructiveScan&, const DestructiveScan&) = default;
};

// The "command" string of a shell tool call's JSON arguments (a JSON array holding exactly one
// string is read as that command). None for invalid JSON, a missing, repeated or non-string
// "command".
[[nodiscard]] std::optional<std::string> bash_command(std::string_view arguments);

// The output-redirection targets (">" and ">>") of a command line, unquoted, in order; descriptor
// duplications and /dev/null, /dev/stdout, /dev/stderr are left out, and so are comparisons
// inside [[ ]] and (( )). None when some target is computed at run time.
[[nodiscard]] std::optional<std::vector<std::string>>
redirect_write_targets(std::string_view command);

// The paths the command line destroys.
[[nodiscard]] DestructiveScan scan_destructive_bash(std::string_view command);

// True when a shell tool call (its JSON arguments) destroys a path of `sensitive`, or destroys
// something whose path cannot be told from the text and so may be sensitive. False when the
// arguments hold no command or the command destroys nothing.
[[nodiscard]] bool destructive_targets_sensitive(const SensitivePaths& sensitive,
                                                 std::string_view arguments);

}  // namespace vintrel::tools::bash
