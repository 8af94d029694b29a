// inline_scripts: the bodies of the inline scripts of an HTML document, whose hashes the page's
// security policy must allow.
//
//   inline_scripts("<script>boot()</script><script src=/a.js></script>");  // {"boot()"}
//
// A script element with a `src` attribute is not inline; comments are skipped; tag and attribute
// names are matched without regard to case, as HTML does. The body is the text between the
// start tag and the first "</script", byte for byte, which is what the browser hashes.
#pragma once

#include <string_view>
#include <vector>

namespace kelvane::context::bundle_gen {

[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace kelvane::context::bundle_gen
