// The plugin installer against a real marketplace repository whose plugins come from each source
// kind that a machine can reach locally: paths of the marketplace, other repositories (plain,
// pinned, one sub-folder), a folder of this machine; then update, uninstall, enable and list, and
// the hostile cases (a link inside a copied plugin, a state file naming folders elsewhere).
#include "app/plugin_install/installer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/plugin_install/registry.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/temp_dir.h"

namespace kelvane::plugin_install {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using testing::PluginFixture;
using testing::Repo;

// The table covers what is tidied and what is refused. " owner/name.git " loses its spaces and its
// ".git" before the address is built, so the suffix appears once in the result. An empty segment,
// as in "owner//name", counts as a wrong form and not as a wrong character.
TEST(InstallerHelpers, GithubRepositoriesAreOwnerAndName) {
  struct Case {
    std::string_view repo;
    std::string_view result;  // the address, or the error
  };
  const Case cases[] = {
      {"owner/name", "https://github.com/owner/name.git"},
      {" owner/name.git ", "https://github.com/owner/name.git"},
      {"/owner/name/", "https://github.com/owner/name.git"},
      {"owner", "github repo must be in `owner/name` form, got `owner`"},
      {"a/b/c", "github repo must be in `owner/name` form, got `a/b/c`"},
      {"owner//name", "github repo must be in `owner/name` form, got `owner//name`"},
      {"-owner/name", "github repo `-owner/name` segment must not start with '-'"},
      {"own er/name", "github repo `own er/name` contains disallowed characters"},
      {"owner/a..b", "github repo `owner/a..b` contains disallowed characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    const auto url = github_clone_url(c.repo);
    EXPECT_EQ(url ? *url : url.error().message(), c.result);
  }
}

// An empty path passes and stands for the marketplace's own root. "a/../../x" is refused because
// it holds "..", and the error quotes the path as it was given.
TEST(InstallerHelpers, SourcePathsStayInsideTheMarketplace) {
  struct Case {
    std::string path;
    bool passes;
  };
  // The last path is built with an explicit length of 3, since a plain literal would end at the
  // NUL and test only "a".
  const Case cases[] = {
      {"", true},
      {"./a/./b", true},
      {"plugins/x/", true},
      {"../x", false},
      {"a/../../x", false},
      {"/abs/x", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = check_source_path(c.path);
    EXPECT_EQ(!!checked, c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().message(),
                "plugin source path '" + c.path + "' contains disallowed components");
    }
  }
  // Outer spaces, a trailing slash and ".git" are dropped so that two spellings of one address
  // compare equal. The case of letters is kept, as "B" in the next line shows.
  EXPECT_EQ(normalize_git_url(" https://h/a/b.git/ "), "https://h/a/b");
  EXPECT_EQ(normalize_git_url("https://h/a/B"), "https://h/a/B");
  EXPECT_EQ(normalize_subdir_path("././tools/x//"), "tools/x");
  // Two plain segments are taken as a GitHub repository and an address in the git@ form is passed
  // through unchanged. Three plain segments fit neither form and are refused.
  EXPECT_EQ(resolve_subdir_repo_url("owner/repo"), "https://github.com/owner/repo.git");
  EXPECT_EQ(resolve_subdir_repo_url("git@h:a/b"), "git@h:a/b");
  const auto nested = resolve_subdir_repo_url("a/b/c");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "unsupported or malformed git url: a/b/c");
}

// Every test starts with one registered marketplace, "My-Tools", whose manifest lists a plugin for
// each source kind plus entries that must fail. The repositories and folders it names are built
// first, and nothing is installed yet.
class Installer : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    if (HasFatalFailure()) return;
    plugin = make_repo("plugin", {{"p.txt", "one"}});
    // Taken between the two commits, so a plugin pinned to it must hold "one" while an unpinned
    // clone holds "two".
    first_commit = plugin.head();
    plugin.write("p.txt", "two").commit("second");
    // The file beside tools/sub is there to show whether a checkout of the sub-folder brings in
    // its neighbours.
    mono = make_repo("mono", {{"tools/sub/s.txt", "sub"}, {"tools/other.txt", "other"}});
    local = home() / "plugins" / "copied";
    stdfs::create_directories(local / "skills");
    std::ofstream(local / "skills" / "SKILL.md") << "skill";
    // Three links a copy must not follow: one to a folder outside, one to a file outside, and one
    // back to the copied folder itself, which would make a recursive copy that follows links
    // descend without end.
    stdfs::create_symlink("/etc", local / "etc-link");
    stdfs::create_symlink("/etc/passwd", local / "skills" / "passwd");
    stdfs::create_symlink(local, local / "loop");
    broken_copy = home() / "plugins" / "broken-copy";
    stdfs::create_directories(broken_copy / ".vintrel-plugin");
    std::ofstream(broken_copy / ".vintrel-plugin" / "plugin.json") << kTruncatedManifest;
    // manifest() reads plugin.url, first_commit and mono.url, so those repositories must already
    // exist here.
    market = make_repo("market", {{".vintrel-plugin/marketplace.json", manifest("1")},
                                  {"plugins/inline/i.txt", "inline"},
                                  {"plugins/broken/.vintrel-plugin/plugin.json",
                                   std::string(kTruncatedManifest)}});
    const auto added = marketplace::add_marketplace(market.url);
    ASSERT_TRUE(added) << added.error().message();
    // The manifest says "My Tools"; the space becomes a dash, and the tests use the dashed name
    // from here on.
    ASSERT_EQ(added->name, "My-Tools");
  }

  // Builds the marketplace manifest; the version goes to "inline" and "cloned" alone, so calling
  // it again with another number gives an update something to pick up. The address of "self" is
  // put together from root() because market is still empty on the first call. It also ends in a
  // slash, so it matches the marketplace's own address only after both are normalized.
  std::string manifest(std::string_view version) const {
    return R"({"name": "My Tools", "plugins": [
      {"name": "inline", "source": "./plugins/inline/", "version": ")" +
           std::string(version) + R"("},
      {"name": "root", "source": "./"},
      {"name": "self", "source": {"source": "url", "url": ")" +
           "file://" + (root() / "remote" / "market.git").string() + R"(/"}},
      {"name": "cloned", "source": {"source": "url", "url": ")" +
           plugin.url + R"("}, "version": ")" + std::string(version) + R"("},
      {"name": "pinned", "source": {"source": "git", "url": ")" +
           plugin.url + R"(", "commit": ")" + first_commit + R"("}},
      {"name": "sub dir", "source": {"source": "git-subdir", "url": ")" +
           mono.url + R"(", "path": "./tools/sub/"}},
      {"name": "copied", "source": {"source": "local", "path": "~/plugins/copied"}},
      {"name": "odd", "source": {"source": "svn", "url": "x"}},
      {"name": "missing", "source": "./missing"},
      {"name": "broken", "source": "./plugins/broken"},
      {"name": "broken copy", "source": {"source": "local", "path": "~/plugins/broken-copy"}}
    ]})";
  }

  // The text stops where the value of "skills" should begin, so the file exists and starts well
  // but does not parse.
  static constexpr std::string_view kTruncatedManifest = R"({"name": "broken", "skills": )";

  Repo plugin;
  Repo mono;
  Repo market;
  std::string first_commit;
  stdfs::path local;
  stdfs::path broken_copy;
};

// Installs each working entry in turn, then checks the folder recorded, the enabled flag and the
// content that arrived.
TEST_F(Installer, EverySourceKindInstallsWhereItBelongs) {
  struct Case {
    std::string_view name;
    std::string_view plugin_dir;
    std::string_view file;  // inside the plugin folder
    std::string_view text;
  };
  // Plugins that are part of the marketplace are used in place, below "marketplaces/". "self"
  // belongs with them, since its address is the marketplace's own and needs no second clone. The
  // others are fetched below "installed/". "sub dir" becomes the folder "sub-dir", and its plugin
  // folder is the sub-folder within that checkout.
  const Case cases[] = {
      {"inline", "marketplaces/My-Tools/plugins/inline", "i.txt", "inline"},
      {"root", "marketplaces/My-Tools", "plugins/inline/i.txt", "inline"},
      {"self", "marketplaces/My-Tools", "plugins/inline/i.txt", "inline"},
      {"cloned", "installed/My-Tools/cloned", "p.txt", "two"},
      {"pinned", "installed/My-Tools/pinned", "p.txt", "one"},
      {"sub dir", "installed/My-Tools/sub-dir/tools/sub", "s.txt", "sub"},
      {"copied", "installed/My-Tools/copied", "skills/SKILL.md", "skill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = installer::install(c.name, "My-Tools");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->plugin_dir, c.plugin_dir);
    EXPECT_TRUE(installed->enabled);
    EXPECT_EQ(read_file(plugin_home() / c.plugin_dir / c.file), c.text);
  }
  // The source repository has two commits, so a count of 1 shows that the clone is shallow.
  EXPECT_EQ(commit_count(plugin_home() / "installed/My-Tools/cloned"), 1);
  // The branch has moved on to the second commit, so this HEAD can come only from the pin.
  EXPECT_EQ(git_line(plugin_home() / "installed/My-Tools/pinned", {"rev-parse", "HEAD"}),
            first_commit);
  // The sparse checkout holds the one sub-folder only.
  EXPECT_FALSE(stdfs::exists(plugin_home() / "installed/My-Tools/sub-dir/tools/other.txt"));
  // Links in the copied folder are skipped: nothing of /etc arrives, and the loop ends.
  const stdfs::path copied = plugin_home() / "installed/My-Tools/copied";
  EXPECT_FALSE(stdfs::exists(copied / "etc-link"));
  EXPECT_FALSE(stdfs::exists(copied / "skills" / "passwd"));
  EXPECT_FALSE(stdfs::exists(copied / "loop"));

  const auto listed = installer::list_installed(std::nullopt);
  ASSERT_TRUE(listed);
  // One record for each row of the table. "cloned" comes first although it was installed fourth,
  // so the list is not in order of installation.
  ASSERT_EQ(listed->size(), 7U);
  EXPECT_EQ(listed->front().name, "cloned");
  EXPECT_EQ(listed->front().version, "1");

  // An unknown kind does not spoil the whole manifest: the other entries installed above, and this
  // one fails only when it is asked for. The error carries the source object as JSON without
  // spaces.
  const auto odd = installer::install("odd", "My-Tools");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "plugin `odd` uses an unsupported source type and cannot be installed by this build: "
            R"({"source":"svn","url":"x"})");
}

// Each row fails at a different stage: the folder is absent, the manifest in the marketplace does
// not parse, or the manifest parses no better once the folder has been copied.
TEST_F(Installer, APluginThatCannotBeUsedIsRefusedAndNotRecorded) {
  const stdfs::path market_dir = plugin_home() / "marketplaces/My-Tools";
  struct Case {
    std::string_view name;
    std::string error_start;
  };
  // The paths tell where the check took place. "broken" is read in the marketplace's clone, while
  // "broken copy" names the copy below "installed/", so the copy was made before its manifest was
  // read.
  const Case cases[] = {
      {"missing", "plugin `missing` has no folder at " + (market_dir / "missing").string()},
      {"broken", "plugin `broken` cannot be used: parse " +
                     (market_dir / "plugins/broken/.vintrel-plugin/plugin.json").string() + ": "},
      {"broken copy",
       "plugin `broken copy` cannot be used: parse " +
           (plugin_home() / "installed/My-Tools/broken-copy/.vintrel-plugin/plugin.json").string() +
           ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = installer::install(c.name, "My-Tools");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message().starts_with(c.error_start))
        << installed.error().message();
  }
  // A refused install must not write a record, or the plugin would count as installed and block a
  // later attempt.
  EXPECT_EQ(installer::list_installed(std::nullopt)->size(), 0U);
  // The copy that could not be used is not left behind.
  EXPECT_FALSE(stdfs::exists(plugin_home() / "installed/My-Tools/broken-copy"));
  // The clean-up takes the copy and leaves the user's own folder, which is the source of it.
  EXPECT_TRUE(stdfs::exists(broken_copy / ".vintrel-plugin" / "plugin.json"));
}

// A second install is refused in two ways. A plugin used in place is caught by its record, a
// fetched one by the folder that already stands at its destination.
TEST_F(Installer, AnInstalledPluginIsNotInstalledTwice) {
  ASSERT_TRUE(installer::install("inline", "My-Tools"));
  const auto again = installer::install("inline", "My-Tools");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "plugin `inline@My-Tools` is already installed.\nPS: To reinstall, first run `/plugin "
            "uninstall inline@My-Tools` then `/plugin install inline@My-Tools`");

  // The same mistake as above with a fetched plugin: the existing folder is reported, and the
  // message gives its full path.
  ASSERT_TRUE(installer::install("cloned", "My-Tools"));
  const auto fetched_again = installer::install("cloned", "My-Tools");
  ASSERT_FALSE(fetched_again);
  EXPECT_EQ(fetched_again.error().message(),
            "plugin install dir already exists and is registered: " +
                (plugin_home() / "installed/My-Tools/cloned").string());

  // Deleted by hand: the refetch is removed again and the install refused until an uninstall.
  stdfs::remove_all(plugin_home() / "installed/My-Tools/cloned");
  // With the folder gone the fetch can go ahead, and only then does the record stop the install.
  // That is why the message is now the one about the record and why the new folder has to be
  // cleared away.
  const auto refetched = installer::install("cloned", "My-Tools");
  ASSERT_FALSE(refetched);
  EXPECT_TRUE(refetched.error().message().starts_with("plugin `cloned@My-Tools` is already"));
  EXPECT_FALSE(stdfs::exists(plugin_home() / "installed/My-Tools/cloned"));
  // Uninstalling succeeds although the folder is already missing. It removes the record, which is
  // what lets the next install through.
  ASSERT_TRUE(installer::uninstall("cloned", "My-Tools"));
  EXPECT_TRUE(installer::install("cloned", "My-Tools"));

  // The two lookups fail with different messages: here the marketplace is known and the plugin is
  // not, and below the marketplace itself is not registered.
  const auto unknown = installer::install("nobody", "My-Tools");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "plugin `nobody` not found in marketplace `My-Tools`");
  const auto unregistered = installer::install("inline", "Other");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "marketplace `Other` not registered");
}

// An update replaces the content and the version but keeps what belongs to the user's record: the
// enabled flag and the time of installation.
TEST_F(Installer, UpdateRefetchesAndKeepsTheRecord) {
  ASSERT_TRUE(installer::install("cloned", "My-Tools"));
  // A new install is enabled, so the plugin is disabled first; an update that wrote a fresh record
  // would turn it on again and be noticed.
  ASSERT_TRUE(installer::set_enabled("cloned", "My-Tools", false));
  const auto file = plugin_home() / "installed_plugins.json";
  // Read from the state file before the update, to be compared with the value found there
  // afterwards.
  const std::string installed_at = [&] {
    const auto loaded = vintrel::plugins::state::load_installed_plugins_file(file);
    return loaded->plugins.at("cloned@My-Tools").installed_at;
  }();

  // Both repositories move: the plugin's gets the text "three" and the marketplace's declares
  // version "2". The marketplace is updated before the plugin, because the version comes from its
  // local clone of the manifest.
  plugin.write("p.txt", "three").commit("third");
  market.write(".vintrel-plugin/marketplace.json", manifest("2")).commit("version 2");
  ASSERT_TRUE(marketplace::update_marketplace("My-Tools", out));
  const auto updated = installer::update_plugin("cloned", "My-Tools");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->version, "2");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(read_file(plugin_home() / "installed/My-Tools/cloned/p.txt"), "three");
  const auto loaded = vintrel::plugins::state::load_installed_plugins_file(file);
  EXPECT_EQ(loaded->plugins.at("cloned@My-Tools").installed_at, installed_at);

  // "inline" is in the marketplace but was not installed here; an update does not install it.
  const auto missing = installer::update_plugin("inline", "My-Tools");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "plugin `inline@My-Tools` not installed");
}

TEST_F(Installer, UninstallRemovesOnlyWhatWasFetched) {
  ASSERT_TRUE(installer::install("cloned", "My-Tools"));
  ASSERT_TRUE(installer::install("inline", "My-Tools"));
  ASSERT_TRUE(installer::uninstall("cloned", "My-Tools"));
  EXPECT_FALSE(stdfs::exists(plugin_home() / "installed/My-Tools/cloned"));
  ASSERT_TRUE(installer::uninstall("inline", "My-Tools"));
  // "inline" is used in place, so its folder is part of the marketplace's clone. Deleting it would
  // damage the marketplace for later installs.
  EXPECT_EQ(read_file(plugin_home() / "marketplaces/My-Tools/plugins/inline/i.txt"), "inline");
  EXPECT_EQ(installer::list_installed(std::nullopt)->size(), 0U);
  // A repeated uninstall is an error and not a silent success, since the record is gone.
  const auto again = installer::uninstall("inline", "My-Tools");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "plugin `inline@My-Tools` not installed");
}

TEST_F(Installer, EnablingTheSameValueWritesNothing) {
  ASSERT_TRUE(installer::install("inline", "My-Tools"));
  const auto file = plugin_home() / "installed_plugins.json";
  // The state is written by hand on a single line, with "x" for the time. A rewrite in any other
  // layout would then show in the comparison of the whole text below.
  const std::string compact =
      R"({"version":1,"plugins":{"inline@My-Tools":{"marketplace":"My-Tools","plugin":"inline",)"
      R"("plugin_dir":"marketplaces/My-Tools/plugins/inline","installed_at":"x","enabled":true}}})";
  std::ofstream(file) << compact;
  ASSERT_TRUE(installer::set_enabled("inline", "My-Tools", true));
  EXPECT_EQ(read_file(file), compact);
  // The opposite value does take effect, which shows that the call above left the file alone
  // because nothing changed, not because the record was missed.
  ASSERT_TRUE(installer::set_enabled("inline", "My-Tools", false));
  EXPECT_FALSE(installer::list_installed(std::nullopt)->front().enabled);
}

// The project scopes come from the session's workspace only: a program started from a terminal
// inside a repository lists the user's records and nothing of the repository's.
TEST_F(Installer, ListingAddsTheProjectScopesOfTheWorkspaceNeverOfTheCurrentFolder) {
  ASSERT_TRUE(installer::install("inline", "My-Tools"));
  const stdfs::path project = root() / "project";
  const auto write_scope = [&](const stdfs::path& file, std::string_view text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  // A valid project record, which must appear only when the project is passed as the workspace.
  write_scope(project / ".kelvane/plugins/installed_plugins.json",
              R"({"version":1,"plugins":{"p@m":{"marketplace":"m","plugin":"p",)"
              R"("plugin_dir":"x","installed_at":"t","scope":"project"}}})");
  // The second scope file of the project is not valid JSON. The listing below must still succeed
  // with the records of the other files.
  write_scope(project / ".kelvane/plugins/local/installed_plugins.json", "{broken");
  // The current folder belongs to the whole process. It is put back before the assertions, since a
  // failing ASSERT returns at once and would leave later tests running in a temporary folder.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(project);
  const auto from_inside = installer::list_installed(std::nullopt);
  stdfs::current_path(before);
  ASSERT_TRUE(from_inside);
  ASSERT_EQ(from_inside->size(), 1U);
  EXPECT_EQ((*from_inside)[0].name, "inline");

  // Two records are expected: the user's "inline" first, then the project's "p". The unreadable
  // file adds neither a record nor an error.
  const auto listed = installer::list_installed(project);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].name, "inline");
  EXPECT_EQ((*listed)[1].name, "p");
  EXPECT_EQ((*listed)[1].scope, vintrel::plugins::InstallScope::Project);
}

// Both halves concern the path built from a marketplace and a plugin name: uninstall must not
// delete through it, and install_external must not write through it, when it leaves "installed/".
TEST_F(Installer, RecordsNamingFoldersOutsideThePluginHomeRemoveNothing) {
  // A sentinel beside the plugin home, and one a link inside "installed/" points at.
  const stdfs::path sentinel = engine_home() / "keep.txt";
  std::ofstream(sentinel) << "keep";
  const stdfs::path elsewhere = root() / "elsewhere";
  stdfs::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "keep";
  stdfs::create_directories(plugin_home() / "installed" / "m");
  stdfs::create_symlink(elsewhere, plugin_home() / "installed" / "m" / "linked");

  // Traced from "installed/", the first record leads to "installed/../..", the engine home, where
  // the sentinel lies. The second leads to "installed/m/..", which is "installed/" itself. The
  // third stays below "installed/" by name but is a link to a folder elsewhere.
  std::ofstream(plugin_home() / "installed_plugins.json") << R"({"version":1,"plugins":{
    "up@m": {"marketplace": "..", "plugin": "..", "plugin_dir": "installed/x", "installed_at": "t"},
    "home@m": {"marketplace": "m", "plugin": "..", "plugin_dir": "installed/x", "installed_at": "t"},
    "linked@m": {"marketplace": "m", "plugin": "linked", "plugin_dir": "installed/x", "installed_at": "t"}
  }})";
  for (const std::string_view name : {"up", "home", "linked"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(installer::uninstall(name, "m"));  // the record goes; the folders stay
  }
  // Nor does a fetch go anywhere but below "installed/".
  vintrel::plugins::PluginEntry entry;
  entry.name = "x";
  // The source is a real folder that could be copied, so the destination is the only thing left to
  // refuse.
  auto& source = entry.source.emplace<vintrel::plugins::ExternalSource>();
  source.kind = vintrel::plugins::ExternalSource::Kind::Local;
  source.path = local.string();
  struct Place {
    std::string_view plugin;
    std::string_view marketplace;
  };
  // The three places resolve to "x" in the plugin home, to "installed/" itself, and to "x" in the
  // engine home. The first and the last are looked for below.
  for (const Place& place : {Place{"x", ".."}, Place{"..", "m"}, Place{"x", "../.."}}) {
    SCOPED_TRACE(std::string(place.plugin) + "@" + std::string(place.marketplace));
    const auto placed = installer::install_external(place.plugin, place.marketplace, entry,
                                                    "marketplaces/m", market.url);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().message().starts_with("plugin install dir "));
  }
  EXPECT_FALSE(stdfs::exists(plugin_home() / "x"));
  EXPECT_FALSE(stdfs::exists(engine_home() / "x"));
  EXPECT_EQ(read_file(sentinel), "keep");
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "keep");
  // Both the record "home@m" and the place "..@m" resolve to this folder, so its survival covers
  // the removal and the fetch.
  EXPECT_TRUE(stdfs::exists(plugin_home() / "installed"));
  EXPECT_TRUE(stdfs::exists(plugin_home() / "installed_plugins.json"));
}

// A value that starts with a dash would be read by git as an option if it were passed on as it is.
// The entries are handed to install_external directly, so no manifest has to carry them.
TEST_F(Installer, OptionsInDisguiseNeverReachGitAsOptions) {
  const stdfs::path evil = root() / "evil";
  struct Case {
    std::string_view name;
    vintrel::plugins::ExternalSource source;
    std::string error;
  };
  // With --upload-pack git runs a program of the caller's choice. If the address got through as an
  // option, "touch" would create the file that is checked for after the loop.
  vintrel::plugins::ExternalSource option_url;
  option_url.url = "--upload-pack=touch " + evil.string();
  vintrel::plugins::ExternalSource option_tag;
  option_tag.url = plugin.url;
  // The address is good here, so the clone itself goes through and the tag is what fails. As an
  // option of git checkout, --orphan would start a new branch; the expected error shows that the
  // text was looked up as a revision instead.
  option_tag.pin.tag = "--orphan=evil";
  const Case cases[] = {
      {"a", option_url, "malformed git url: --upload-pack=touch " + evil.string()},
      {"b", option_tag,
       "clone " + plugin.url +
           ": git checkout --orphan=evil failed: fatal: Needed a single "
           "revision\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vintrel::plugins::PluginEntry entry;
    entry.name = std::string(c.name);
    entry.source.emplace<vintrel::plugins::ExternalSource>(c.source);
    const auto placed =
        installer::install_external(c.name, "My-Tools", entry, "marketplaces/My-Tools", market.url);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().message(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(evil));
  EXPECT_EQ(git_line(plugin_home() / "installed/My-Tools/b", {"branch", "--list", "evil"}), "");
}

TEST_F(Installer, WithoutAProgramClonesUseTheEmbeddedGitAndSubFoldersNeedGit) {
  // Called after SetUp, so the marketplace was still cloned by the git program and only the
  // installs below go without it.
  without_git_program();
  // The pinned entry asks more of the embedded git than a plain clone: it must check out an older
  // commit, with "one" in the file and not the "two" of the branch's tip.
  const auto pinned = installer::install("pinned", "My-Tools");
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(read_file(plugin_home() / "installed/My-Tools/pinned/p.txt"), "one");
  // The sub-folder source is refused with an explanation that git has to be installed, and there
  // is no fallback to the embedded git.
  const auto sub = installer::install("sub dir", "My-Tools");
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().message().starts_with("安装该插件需要 Git：它是 git-subdir 类型"))
      << sub.error().message();
}

}  // namespace
}  // namespace kelvane::plugin_install
