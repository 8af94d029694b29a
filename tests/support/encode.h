// Test input in a legacy charset: UTF-8 text converted with the C library's iconv.
//
//   const std::string page = encode_as("SHIFT_JIS", "日本語");
//
// Fails the calling test (and gives an empty text) when the charset is unknown or cannot represent
// the text, so that a mistake in a table of cases does not pass quietly.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/tools/iconv_converter.h"

namespace kelvane::testing {

inline std::string encode_as(const std::string& charset, std::string_view utf8) {
  std::optional<std::string> encoded = vintrel::tools::convert_strict(charset, "UTF-8", utf8);
  if (!encoded) {
    ADD_FAILURE() << "cannot encode \"" << utf8 << "\" as " << charset;
    return {};
  }
  return std::move(*encoded);
}

}  // namespace kelvane::testing
