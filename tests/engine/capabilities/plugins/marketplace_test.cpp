// Marketplace manifests in real marketplace folders: where the manifest is found, the plugin
// source forms and their pins, the faults that make the file unreadable, and path sources that
// would leave the marketplace.
#include "engine/capabilities/plugins/marketplace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/plugins/root_folder.h"

namespace vintrel::plugins {
namespace {

// Tried before .claude-plugin/marketplace.json. A bare marketplace.json in the root is no
// candidate, unlike plugin.json for plugins.
constexpr std::string_view kFirstMarketplaceFile = ".vintrel-plugin/marketplace.json";

struct Marketplace : RootFolder {
  Marketplace() : RootFolder("market") {}
  // The loader tells two outcomes apart: an error when a manifest cannot be read, and an empty
  // optional when there is none. This helper records an error as a test failure and then returns
  // the empty optional as well, so tests that expect an error call load_marketplace_manifest
  // directly.
  [[nodiscard]] std::optional<MarketplaceManifest> load() const {
    auto manifest = load_marketplace_manifest(root);
    EXPECT_TRUE(manifest) << manifest.error().message();
    return manifest ? *manifest : std::nullopt;
  }
};

// The one plugin entry of a manifest whose "plugins" holds `entry`.
PluginEntry single_entry(const std::string& entry) {
  const Marketplace market;
  market.write(kFirstMarketplaceFile, R"({"name": "m", "plugins": [)" + entry + "]}");
  const auto manifest = market.load();
  // front() needs an element, so a missing manifest or a wrong count is recorded as a failure and
  // a default entry is returned, with which the caller runs on.
  if (!manifest || manifest->plugins.size() != 1) {
    ADD_FAILURE() << "no single entry";
    return {};
  }
  return manifest->plugins.front();
}

TEST(MarketplaceManifest, OnlyTheTwoCandidatesAreLookedAt) {
  struct Case {
    std::vector<std::string_view> present;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"marketplace.json"}, std::nullopt},
      {{".claude-plugin/marketplace.json"}, ".claude-plugin/marketplace.json"},
      {{".claude-plugin/marketplace.json", kFirstMarketplaceFile},
       std::string(kFirstMarketplaceFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    const Marketplace market;
    for (std::string_view file : c.present) {
      market.write(file, R"({"name": ")" + std::string(file) + R"("})");
    }
    const auto manifest = market.load();
    // Finding no candidate is a successful load without a value, not an error.
    EXPECT_EQ(manifest.has_value(), c.name.has_value());
    if (manifest && c.name) {
      EXPECT_EQ(manifest->name, *c.name);
    }
  }
}

TEST(MarketplaceManifest, ANameAloneIsAnEmptyMarketplace) {
  const Marketplace market;
  market.write(kFirstMarketplaceFile, R"({"name": "official"})");
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments. The
  // false is the default of forceRemoveDeletedPlugins.
  EXPECT_EQ(market.load(), (MarketplaceManifest{"official", {}, false, {}}));
}

TEST(MarketplaceManifest, ReadsEntriesDomainsAndCards) {
  const Marketplace market;
  // The owner key is not one the reader knows, so the repeated x inside it does no harm, and null
  // for route_domain reads as absent.
  market.write(kFirstMarketplaceFile, R"({
    "name": "official", "forceRemoveDeletedPlugins": true, "owner": {"x": 1, "x": 2},
    "domains": [{"slug": "dev", "display_zh": "开发", "route_domain": null}],
    "plugins": [{"name": "review", "tier": "system", "keywords": ["a", "b"], "version": "1.2",
                 "author": {"name": "A"}, "description_zh": "审查",
                 "capabilities": [{"id": "report", "dependencies": ["base"]}]}]})");
  const auto manifest = market.load();
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->force_remove_deleted_plugins);
  EXPECT_EQ(manifest->domains, (std::vector<DomainEntry>{{"dev", "开发", std::nullopt}}));
  ASSERT_EQ(manifest->plugins.size(), 1U);
  const PluginEntry& entry = manifest->plugins.front();
  // The entry names no source, so it gets the default, which the next test shows to be the path
  // "./".
  EXPECT_EQ(entry.source, default_plugin_source());
  EXPECT_EQ(entry.tier, "system");
  EXPECT_EQ(entry.keywords, (std::vector<std::string>{"a", "b"}));
  // The first star opens the optional, the second reaches the JSON value, which is kept as it was
  // written.
  EXPECT_EQ(json::dump(**entry.author), R"({"name":"A"})");
  ASSERT_EQ(entry.capabilities.size(), 1U);
  // A card is the shorter record: unlike a plugin's own definition it has no skill, persona_ref or
  // output_format key, so the two do not serialise alike even for the same id.
  EXPECT_EQ(json::dump(to_json(entry.capabilities.front())),
            R"({"dependencies":["base"],"display_zh":"","domain":null,"example_prompt_zh":"",)"
            R"("id":"report","summary_zh":"","version":null})");
}

TEST(MarketplaceManifest, SourcesReadAsPathExternalOrOther) {
  using Kind = ExternalSource::Kind;
  struct Case {
    std::string_view name;
    std::string source;  // the "source" member of the entry, or empty for none
    PluginSource expected;
  };
  // Builds the expected value for a source that fits no known form; its JSON is kept and the
  // manifest still loads.
  const auto other = [](std::string_view text) {
    return PluginSource(OtherSource{json::parse_or_discarded(text)});
  };
  // A pin lists branch, tag, commit and ref in that order, after the kind, url, repo and path of
  // its source. A source that nearly fits, such as git-subdir without path or a numeric tag,
  // becomes OtherSource and not an error. So does an explicit null, whereas leaving source out
  // means "./". A repeated key also leads there, with the later url b kept. A null branch counts
  // as no pin, and local ignores its branch.
  const Case cases[] = {
      {"no source", "", PathSource{"./"}},
      {"a path, kept exactly", R"("plugins/foo ")", PathSource{"plugins/foo "}},
      {"github without pin", R"({"source": "github", "repo": "owner/name"})",
       ExternalSource{Kind::Github, "", "owner/name", "", {}}},
      {"github on a branch at a commit",
       R"({"source": "github", "repo": "o/n", "branch": "dev", "commit": "abc"})",
       ExternalSource{Kind::Github, "", "o/n", "", {"dev", std::nullopt, "abc", std::nullopt}}},
      {"url with tag and ref",
       R"({"source": "url", "url": "https://h/r.git", "tag": "v1", "ref": "r"})",
       ExternalSource{
           Kind::Url, "https://h/r.git", "", "", {std::nullopt, "v1", std::nullopt, "r"}}},
      {"git with a null pin", R"({"source": "git", "url": "u", "branch": null})",
       ExternalSource{Kind::Git, "u", "", "", {}}},
      {"git-subdir", R"({"source": "git-subdir", "url": "u", "path": "p", "ref": "main"})",
       ExternalSource{
           Kind::GitSubdir, "u", "", "p", {std::nullopt, std::nullopt, std::nullopt, "main"}}},
      {"local skips the pin", R"({"source": "local", "path": "~/p", "branch": "b"})",
       ExternalSource{Kind::Local, "", "", "~/p", {}}},
      {"git-subdir without path", R"({"source": "git-subdir", "url": "u"})",
       other(R"({"source": "git-subdir", "url": "u"})")},
      {"an unknown kind", R"({"source": "npm", "package": "x"})",
       other(R"({"source": "npm", "package": "x"})")},
      {"a pin of the wrong type", R"({"source": "git", "url": "u", "tag": 1})",
       other(R"({"source": "git", "url": "u", "tag": 1})")},
      {"a repeated key", R"({"source": "git", "url": "a", "url": "b"})",
       other(R"({"source": "git", "url": "b"})")},
      {"null", "null", other("null")},
      {"a number", "3", other("3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string member = c.source.empty() ? "" : R"(, "source": )" + c.source;
    EXPECT_EQ(single_entry(R"({"name": "p")" + member + "}").source, c.expected);
  }
}

TEST(MarketplaceManifest, AuthorOfAnyFormAndTiersAsWritten) {
  // Each element is copied into a std::string because the list holds plain C strings, and the
  // concatenation below needs a string object on one side of each plus.
  for (const std::string author : {R"("A")", R"({"name": "A"})", "7", "null"}) {
    SCOPED_TRACE(author);
    const PluginEntry entry =
        single_entry(R"({"name": "p", "tier": "System", "author": )" + author + "}");
    // Of these forms null alone counts as no author. The tier keeps its capital S.
    EXPECT_EQ(entry.author.has_value(), author != "null");
    EXPECT_EQ(entry.tier, "System");
  }
}

TEST(MarketplaceManifest, EachFaultMakesTheWholeManifestUnreadable) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view cause;
  };
  // Unlike an unknown source form, a path source that is absolute or leaves the marketplace fails
  // the whole file. In ./plugins/../../x the first .. returns to the marketplace and the second
  // leaves it. Card dependencies must be strings, while a plugin manifest also takes objects
  // there.
  const Case cases[] = {
      {"no name", R"({"plugins": []})", "missing field `name` at $"},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\": \"m\"}", "line 1 column 1"},
      {"name repeated", R"({"name": "m", "name": "n"})", "duplicate field `name`"},
      {"an entry without name", R"({"name": "m", "plugins": [{}]})",
       "missing field `name` at $.plugins[0]"},
      {"a key repeated in an entry", R"({"name": "m", "plugins": [{"name": "a", "name": "b"}]})",
       "duplicate field `name`"},
      {"keywords null", R"({"name": "m", "plugins": [{"name": "a", "keywords": null}]})",
       "invalid type at $.plugins[0].keywords"},
      {"a keyword that is no string",
       R"({"name": "m", "plugins": [{"name": "a", "keywords": [1]}]})",
       "invalid type at $.plugins[0].keywords[0]"},
      {"plugins null", R"({"name": "m", "plugins": null})", "invalid type at $.plugins"},
      {"flag not a boolean", R"({"name": "m", "forceRemoveDeletedPlugins": "yes"})",
       "invalid type at $.forceRemoveDeletedPlugins"},
      {"a domain without slug", R"({"name": "m", "domains": [{"display_zh": "x"}]})",
       "missing field `slug` at $.domains[0]"},
      {"a domain without display name", R"({"name": "m", "domains": [{"slug": "x"}]})",
       "missing field `display_zh` at $.domains[0]"},
      {"a key repeated in a domain",
       R"({"name": "m", "domains": [{"slug": "x", "slug": "y", "display_zh": "d"}]})",
       "duplicate field `slug`"},
      {"a card dependency that is a number",
       R"({"name": "m", "plugins": [{"name": "a", "capabilities": [{"id": "c", "dependencies": [1]}]}]})",
       "invalid type at $.plugins[0].capabilities[0].dependencies[0]"},
      {"a key repeated in a card",
       R"({"name": "m", "plugins": [{"name": "a", "capabilities": [{"id": "c", "id": "d"}]}]})",
       "duplicate field `id`"},
      {"an absolute path source", R"({"name": "m", "plugins": [{"name": "a", "source": "/etc"}]})",
       "absolute path"},
      {"a path source climbing out",
       R"({"name": "m", "plugins": [{"name": "a", "source": "./plugins/../../x"}]})", "路径越界"},
      {"a path source through a link out",
       R"({"name": "m", "plugins": [{"name": "a", "source": "out"}]})", "路径越界"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Marketplace market;
    // The link leads to the temporary folder around the marketplace, which lies outside its root.
    // As text the source out looks like a folder inside, so the last row fails only if the link is
    // followed.
    std::filesystem::create_directory_symlink(market.dir.path(), market.root / "out");
    market.write(kFirstMarketplaceFile, c.text);
    const auto manifest = load_marketplace_manifest(market.root);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().context, "parse " + (market.root / kFirstMarketplaceFile).string());
    EXPECT_NE(manifest.error().cause.find(c.cause), std::string::npos) << manifest.error().cause;
  }
}

TEST(MarketplaceManifest, AFolderAtTheFirstCandidateIsAReadError) {
  const Marketplace market;
  // A valid second candidate stands ready, but the folder at the first name already counts as
  // found and must fail the load instead of being passed over.
  market.write(".claude-plugin/marketplace.json", R"({"name": "m"})");
  std::filesystem::create_directories(market.root / kFirstMarketplaceFile);
  const auto manifest = load_marketplace_manifest(market.root);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().context, "read " + (market.root / kFirstMarketplaceFile).string());
}

}  // namespace
}  // namespace vintrel::plugins
