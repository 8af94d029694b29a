// The engine's version text, fixed for the life of the process, and the product's HTTP user agent
// built from it.
//
//   builder.user_agent = kernel_host::user_agent();  // "Kelvane/2.4.5(vintrel/5.2.3)"
#pragma once

#include <string>
#include <string_view>

namespace kelvane::kernel_host {

// The engine's version (for example "5.2.3"), read once from the build description compiled into
// the program; the empty text when the description names none.
[[nodiscard]] std::string_view vintrel_version();

// "Kelvane/2.4.5(vintrel/{})" with the engine's version, or "unknown" when it is empty: the user
// agent of the host's model-provider clients and of every request to the hosted service.
[[nodiscard]] std::string user_agent();

// The version that a build description gives: the text between the first two double quotes of the
// first `version` line inside its `[workspace.package]` section, or the empty text.
[[nodiscard]] std::string_view parse_engine_version(std::string_view build_description);

}  // namespace kelvane::kernel_host
