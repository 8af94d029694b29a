// What a folder dialog answers: the folders the user chose as they are on disk. A chosen path that
// is a folder now is taken, however new it is (the user may have just made it in a terminal); any
// other path is refused. The dialog never makes a folder for a typed path and never removes one.
//
//   if (auto refused = refused_folder(chosen)) show_no_such_folder(*refused);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane::platform {

// The first of `chosen` that is no folder now (missing, a file, a link to nothing), or none when
// every one is a folder and the choice can be answered.
[[nodiscard]] std::optional<std::string> refused_folder(const std::vector<std::string>& chosen);

}  // namespace kelvane::platform
