// The text of an HTTP status as error messages show it: the code and its standard reason phrase.
//
//   http_status_text(404);  // "404 Not Found"
//   http_status_text(418);  // "418"
#pragma once

#include <cstdint>
#include <string>

namespace vintrel::http {

// An HTTP status with its standard reason phrase where one is known: "404 Not Found", "418".
[[nodiscard]] std::string http_status_text(std::uint16_t status);

}  // namespace vintrel::http
