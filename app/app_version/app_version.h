// The product's version, one fact of the build: the project version of the top CMakeLists.txt,
// compiled into app_version.cpp alone, so that a program of another version differs from this
// one by that one object.
//
//   auto version = parse_semver(app_version::current());  // "2.4.5"
#pragma once

#include <string_view>

namespace kelvane::app_version {

[[nodiscard]] std::string_view current();

}  // namespace kelvane::app_version
