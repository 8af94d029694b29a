/*
 * Feeds small HTML texts to the inline script finder and compares the script bodies it returns, in
 * document order. These bodies are what a content security policy hashes, and such a hash covers
 * the exact bytes, so spaces and line breaks have to survive untouched.
 */
#include "app/context/bundle_gen/inline_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::context::bundle_gen {
namespace {

TEST(InlineScriptsTest, FindsTheBodiesOfScriptsWithoutSource) {
  using Bodies = std::vector<std::string_view>;
  struct Case {
    std::string_view name;
    std::string_view html;
    Bodies expected;
  };
  // An empty script gives one empty body, which differs from finding no script at all. A script
  // that is never closed runs to the end of the text, and markup inside a comment is passed over.
  const Case cases[] = {
      {"none", "<!doctype html><div id=app></div>", {}},
      {"external only",
       "<script type=\"module\" src=\"/a.js\"></script><script src=/b.js>"
       "</script>",
       {}},
      {"one inline", "<p><script>boot()</script></p>", {"boot()"}},
      {"kept byte for byte", "<script>\n  a < b && c()\n</script>", {"\n  a < b && c()\n"}},
      {"upper case", "<SCRIPT TYPE=\"text/javascript\">x()</SCRIPT >", {"x()"}},
      {"SRC in capitals is a source", "<script SRC='/a.js'></script>", {}},
      {"a quoted > in an attribute", "<script data-x=\"a>b\">y()</script>", {"y()"}},
      {"an attribute named like src", "<script data-src=\"/a.js\">z()</script>", {"z()"}},
      {"empty body", "<script></script>", {""}},
      {"inside a comment", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"not a script tag", "<scripts>no()</scripts><scriptx>no()</scriptx>", {}},
      {"unclosed", "<script>tail()", {"tail()"}},
      {"several",
       "<script>a()</script><script src=/x.js></script><script>b()</script>",
       {"a()", "b()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_scripts(c.html), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::context::bundle_gen
