// The project a Kimi Code session folder belongs to, read from the name of its project folder.
//
// Kimi Code names a project folder "wd_" + project + "_" + twelve hexadecimal digits; any other
// name is taken as the project's name itself.
//
//   kimi_project_from_dir_name("wd_shop_0123456789ab");  // "shop"
//   kimi_project_from_dir_name("shop");                  // "shop"
#pragma once

#include <string>
#include <string_view>

namespace kelvane::agent_assets {

// The part between "wd_" and the last underscore when that underscore is followed by exactly
// twelve ASCII hexadecimal digits up to the end; otherwise the whole name. Never fails.
[[nodiscard]] std::string kimi_project_from_dir_name(std::string_view name);

}  // namespace kelvane::agent_assets
