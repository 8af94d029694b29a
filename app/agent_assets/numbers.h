// The digit runs of a text, as the checks of model-written text against its inputs compare them.
//
//   extract_numbers("PR 1,234 at v2.0")  // {"1234", "2", "0"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::agent_assets {

// The maximal runs of the ASCII digits 0 to 9 in order of occurrence. A comma inside or before a
// run is skipped without ending it (so a thousands separator drops out); any other character,
// full-width digits included, ends the run.
[[nodiscard]] std::vector<std::string> extract_numbers(std::string_view text);

}  // namespace kelvane::agent_assets
