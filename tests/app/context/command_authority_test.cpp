/*
 * Checks the built-in table of command grants and the decisions made from it. A decision takes a
 * command, a window label, a webview label and the origin of the page, and yields application
 * access, plugin access with the matching grants, or a refusal with a fixed text. Grants may carry
 * the number of a scope, which is looked up separately from the scopes kept per module. The last
 * test covers the star patterns on their own.
 */
#include "app/context/command_authority.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"

namespace kelvane::context {
namespace {

using vintrel::json::Json;

class CommandAuthorityTest : public ::testing::Test {
 protected:
  // Uses one label for both the window and the webview, and treats the page as local unless told
  // otherwise.
  AccessDecision decide(std::string_view command, std::string_view window,
                        PageOrigin page = PageOrigin::Local) const {
    return authority_.decide(
        {.command = command, .window_label = window, .webview_label = window, .page = page});
  }

  const CommandAuthority authority_ = CommandAuthority::builtin();
};

TEST_F(CommandAuthorityTest, TheTableGrants128KeysByModule) {
  const auto& allowed = authority_.allowed_commands();
  EXPECT_EQ(allowed.size(), 128U);
  EXPECT_TRUE(authority_.denied_commands().empty());

  // The transparent comparison is part of the map type, and the expected map below must have the
  // same type for the two to compare.
  std::map<std::string, std::size_t, std::less<>> per_module;
  std::size_t grants = 0;
  for (const auto& [key, list] : allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The prefix "plugin:" is 7 characters long. In "plugin:window|close" the bar is at 13, so 6
    // characters from position 7 give "window".
    ++per_module[key.substr(7, bar - 7)];
    grants += list.size();
    for (const Grant& grant : list) {
      SCOPED_TRACE(key);
      EXPECT_EQ(grant.context, PageOrigin::Local);
      // The order of the patterns counts here, since vectors compare element by element.
      EXPECT_EQ(grant.windows, (std::vector<std::string>{"main", "session-*"}));
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
  // The counts add up to the 128 keys checked above. A command added to or dropped from a module
  // has to be changed in both places.
  const std::map<std::string, std::size_t, std::less<>> expected = {
      {"app", 8},       {"deep-link", 1},     {"dialog", 3},  {"event", 4},   {"image", 5},
      {"menu", 22},     {"notification", 16}, {"opener", 3},  {"path", 8},    {"process", 2},
      {"resources", 1}, {"tray", 12},         {"updater", 4}, {"webview", 5}, {"window", 34}};
  EXPECT_EQ(per_module, expected);
  // 128 keys, plus the second and third grants of the keys granted more than once.
  EXPECT_EQ(grants, 137U);
}

TEST_F(CommandAuthorityTest, KeysGrantedMoreThanOnceAndTheOpenerScopes) {
  struct Case {
    std::string_view key;
    // An empty value means that the grant brings no command scope of its own. A number is the key
    // to pass to command_scope.
    std::vector<std::optional<std::uint64_t>> scopes;  // one per grant
  };
  // The scopes are compared in grant order. For open_url the first grant is unscoped and the
  // second carries scope 2, an order that other tests rely on when they pick a grant by index.
  const Case cases[] = {
      {"plugin:event|emit", {std::nullopt, std::nullopt, std::nullopt}},
      {"plugin:event|listen", {std::nullopt, std::nullopt, std::nullopt}},
      {"plugin:event|emit_to", {std::nullopt, std::nullopt}},
      {"plugin:event|unlisten", {std::nullopt, std::nullopt}},
      {"plugin:dialog|open", {std::nullopt, std::nullopt}},
      {"plugin:window|is_fullscreen", {std::nullopt, std::nullopt}},
      {"plugin:opener|open_url", {std::nullopt, 2}},
      {"plugin:opener|open_path", {1}},
      {"plugin:opener|reveal_item_in_dir", {std::nullopt}},
      {"plugin:window|close", {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto found = authority_.allowed_commands().find(c.key);
    ASSERT_NE(found, authority_.allowed_commands().end());
    std::vector<std::optional<std::uint64_t>> scopes;
    for (const Grant& grant : found->second) scopes.push_back(grant.scope);
    EXPECT_EQ(scopes, c.scopes);
  }

  // Number 1 is the scope on open_path and number 2 the one on the second open_url grant, as the
  // table above shows.
  const Scope* paths = authority_.command_scope(1);
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->allow, (std::vector<Json>{Json{{"path", "**"}}}));
  const Scope* settings = authority_.command_scope(2);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->allow, (std::vector<Json>{Json{{"url", "ms-settings:*"}},
                                                Json{{"url", "x-apple.systempreferences:*"}}}));
  // Module scopes are found by module name and not by number. This one holds the general URL
  // patterns, while the command scope above adds only the system settings.
  const Scope* opener = authority_.module_scope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(opener->allow,
            (std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                               Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}));
  EXPECT_TRUE(paths->deny.empty() && settings->deny.empty() && opener->deny.empty());
  // An unknown scope number and a module without a scope both give a null pointer, so callers have
  // to test the result before they read it.
  EXPECT_EQ(authority_.command_scope(3), nullptr);
  EXPECT_EQ(authority_.module_scope("dialog"), nullptr);
}

TEST_F(CommandAuthorityTest, DecidesByCommandWindowAndPage) {
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view window;
    PageOrigin page;
    Access access;
  };
  // The "plugin:" prefix decides which path a command takes. With it, a local page needs a grant
  // whose window pattern matches; without it, a local page gets application access from any
  // window, even for a name nobody knows. A remote page is refused on both paths.
  const Case cases[] = {
      {"granted in main", "plugin:window|close", "main", PageOrigin::Local, Access::Plugin},
      {"granted in a session window", "plugin:window|close", "session-7f3a", PageOrigin::Local,
       Access::Plugin},
      {"the star matches nothing", "plugin:event|listen", "session-", PageOrigin::Local,
       Access::Plugin},
      {"no dash, no grant", "plugin:event|listen", "session", PageOrigin::Local, Access::Refused},
      {"labels are case-sensitive", "plugin:event|listen", "Main", PageOrigin::Local,
       Access::Refused},
      {"set_title is not granted", "plugin:window|set_title", "main", PageOrigin::Local,
       Access::Refused},
      {"set_size is not granted", "plugin:window|set_size", "session-1", PageOrigin::Local,
       Access::Refused},
      {"no new webview windows", "plugin:webview|create_webview_window", "main", PageOrigin::Local,
       Access::Refused},
      {"window state is the plugin's own", "plugin:window-state|save_window_state", "main",
       PageOrigin::Local, Access::Refused},
      {"window state restore", "plugin:window-state|restore_state", "main", PageOrigin::Local,
       Access::Refused},
      {"remote page, granted key", "plugin:window|close", "main", PageOrigin::Remote,
       Access::Refused},
      {"remote page, application command", "session_list", "main", PageOrigin::Remote,
       Access::Refused},
      {"application command, any window", "session_list", "settings", PageOrigin::Local,
       Access::Application},
      {"unknown application name still passes to the dispatcher", "no_such_command", "main",
       PageOrigin::Local, Access::Application},
      {"prefix is case-sensitive", "Plugin:window|close", "main", PageOrigin::Local,
       Access::Application},
      {"empty module", "plugin:|close", "main", PageOrigin::Local, Access::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessDecision decision = decide(c.command, c.window, c.page);
    EXPECT_EQ(decision.access, c.access);
    if (c.access == Access::Refused) {
      // The refusal repeats the command exactly as it was given, even when its module part is
      // empty.
      EXPECT_EQ(decision.refusal, "Command " + std::string(c.command) + " not allowed by ACL");
      EXPECT_TRUE(decision.grants.empty());
    } else {
      EXPECT_TRUE(decision.refusal.empty());
      // Application access comes with no grants, and plugin access always brings at least one, so
      // an empty list alone does not mean a refusal.
      EXPECT_EQ(decision.grants.empty(), c.access == Access::Application);
    }
  }
}

TEST_F(CommandAuthorityTest, SetTitleIsRefusedWithTheAclText) {
  const AccessDecision decision = decide("plugin:window|set_title", "main");
  EXPECT_EQ(decision.access, Access::Refused);
  EXPECT_EQ(decision.refusal, "Command plugin:window|set_title not allowed by ACL");
}

TEST_F(CommandAuthorityTest, WindowsOutsideThePatternsMayCallNoPluginCommand) {
  // The labels are near misses as well as strangers: "session" lacks the dash, "mainx" only begins
  // with a permitted name, and one label is empty. With 128 keys each, the loop takes 640
  // decisions.
  for (std::string_view window : {"settings", "session", "", "mainx", "preview-1"}) {
    for (const auto& [key, grants] : authority_.allowed_commands()) {
      const AccessDecision decision = decide(key, window);
      // A fatal check stops at the first wrong decision and so avoids hundreds of repeated
      // failures.
      ASSERT_EQ(decision.access, Access::Refused) << key << " from " << window;
      ASSERT_EQ(decision.refusal, "Command " + key + " not allowed by ACL");
    }
  }
}

TEST_F(CommandAuthorityTest, TheMatchedGrantsCarryTheirScopes) {
  const AccessDecision url = decide("plugin:opener|open_url", "session-2");
  ASSERT_EQ(url.access, Access::Plugin);
  // The size has to be settled by a fatal check, because the next line reads the second element.
  ASSERT_EQ(url.grants.size(), 2U);
  EXPECT_EQ(url.grants[1].scope, 2U);
  const AccessDecision emit = decide("plugin:event|emit", "main");
  // All three grants of the key match and all are returned, not just the first one found.
  EXPECT_EQ(emit.grants.size(), 3U);
}

TEST(GlobMatchTest, StarStandsForAnyRunOfCharacters) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // The pattern has to cover the whole text. For "a*b*c" the stars take X and Y in "aXbYc", but
  // "aXbY" has no c left at the end, and "*.md" fails on "notes.md.exe" because text remains after
  // the match.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "", false},
      {"session-*", "session-", true},
      {"session-*", "session-abc/def", true},
      {"session-*", "session", false},
      {"session-*", "xsession-1", false},
      {"https://*", "https://example.com/a?b", true},
      {"https://*", "http://example.com", false},
      {"**", "/any/path", true},
      {"**", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*.md", "notes.md.exe", false},
      {"x?", "xy", false},  // only "*" is special
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
  }
  // A long label against a pattern with several stars stays quick and on one stack frame.
  EXPECT_FALSE(glob_match("*a*a*a*a*b", std::string(100000, 'a')));
}

}  // namespace
}  // namespace kelvane::context
