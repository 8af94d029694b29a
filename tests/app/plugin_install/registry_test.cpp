// The marketplace registry against real repositories: adding by address (with and without a
// manifest), the refusals that leave nothing behind, updates that move forward, re-clone, refuse a
// diverged clone, remove delisted plugins and refresh the versions of plugins used in place.
#include "app/plugin_install/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/plugin_install/installer.h"
#include "engine/capabilities/plugins/state.h"
#include "engine/capabilities/session/git_command.h"
#include "tests/app/plugin_install/plugin_fixture.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"

namespace kelvane::plugin_install {
namespace {

namespace stdfs = std::filesystem;
using testing::PluginFixture;

// Wraps a comma-separated list of plugin objects, possibly empty, in a manifest. The name has a
// space on purpose: what gets registered is "My-Tools".
std::string manifest(std::string_view plugins, bool force_remove = false) {
  return R"({"name": "My Tools", "forceRemoveDeletedPlugins": )" +
         std::string(force_remove ? "true" : "false") + R"(, "plugins": [)" + std::string(plugins) +
         "]}";
}

// Only "a" carries a version, and "b b" has a space, so it is listed as "b-b".
constexpr std::string_view kTwoInline =
    R"({"name": "a", "source": "./a", "version": "1"}, {"name": "b b", "source": "./b"})";

// A TCP server on loopback that accepts every connection and never sends a byte, as a stalled or
// hostile remote does. Its connections close when it goes (or on `hang_up`).
class SilentServer {
 public:
  // The address is zero-initialised, so the port asked for is 0 and the system picks a free one,
  // which getsockname then reads back. EXPECT is used because ASSERT returns from the function and
  // cannot be used in a constructor. The socket already listens when the thread starts, so a
  // client may connect as soon as the constructor is done.
  SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        // Waits without holding the mutex, so the other methods are not blocked while no client
        // comes.
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // shut down
        const std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        accepted_.notify_all();
      }
    });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  // The order matters. Shutting the listener down makes the waiting accept4 fail, which ends the
  // thread. Joining before hang_up means no connection can be added after the list has been
  // closed. The listener's descriptor is closed last because the thread uses it until the join.
  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    hang_up();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The condition is checked before waiting, so a connection accepted earlier returns true at
  // once. False means that the time limit passed without one.
  [[nodiscard]] bool wait_for_connection() {
    std::unique_lock lock(mutex_);
    return accepted_.wait_for(lock, kelvane::testing::kRealTimeLimit,
                              [&] { return !connections_.empty(); });
  }
  // Clearing the list lets the destructor call this again after a test has done so, without
  // closing a descriptor number twice.
  void hang_up() {
    const std::lock_guard lock(mutex_);
    for (const int connection : connections_) ::close(connection);
    connections_.clear();
  }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable accepted_;
  // Raw descriptors owned by the server and guarded by mutex_, as the accepting thread and the
  // test both touch them.
  std::vector<int> connections_;
  // Declared last, so the mutex, the condition and the list exist before a thread can use them.
  std::thread acceptor_;
};

// The names are sorted because a directory iterator gives them in no fixed order. Names that start
// with a dot are included, so a leftover temporary clone would show. A missing folder throws.
std::vector<std::string> entries_of(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MarketplaceNames, AreInferredFromTheAddress) {
  struct Case {
    std::string_view address;
    std::string_view name;
  };
  const Case cases[] = {
      {"https://host/team/tools.git", "tools"},
      {"git@host:team/tools.git", "tools"},
      {"file:///srv/tools/", "tools"},
      {"git@host:tools", "tools"},
      {"https://host/", "cannot infer name from url: https://host/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto name = marketplace::infer_name(c.address);
    EXPECT_EQ(name ? *name : name.error().message(), c.name);
  }
}

class Registry : public PluginFixture {};

TEST_F(Registry, AddRegistersTheManifestsSanitisedName) {
  const auto market = make_repo(
      "market", {{".vintrel-plugin/marketplace.json", manifest(kTwoInline)}, {"a/x.txt", "a"}});
  const auto added = marketplace::add_marketplace(market.url);
  ASSERT_TRUE(added) << added.error().message();
  // Compares the whole record: the cleaned name, the address as given, the commit of the remote's
  // main, and the plugins in manifest order with "b b" cleaned as well.
  EXPECT_EQ(*added,
            (marketplace::MarketplaceInfo{"My-Tools", market.url, market.head(), {"a", "b-b"}}));
  EXPECT_EQ(commit_count(plugin_home() / "marketplaces/My-Tools"), 1);
  EXPECT_EQ(marketplace::list_marketplaces(), std::vector{*added});
  // The folder's entire content is compared, so a clone left under another name would fail the
  // test.
  EXPECT_EQ(entries_of(plugin_home() / "marketplaces"), std::vector<std::string>{"My-Tools"});

  // Again: refused, and no temporary clone stays.
  const auto twice = marketplace::add_marketplace(market.url);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "marketplace `My-Tools` already exists; remove first");
  EXPECT_EQ(entries_of(plugin_home() / "marketplaces"), std::vector<std::string>{"My-Tools"});
}

// The name comes from the address, and the dot in "my.plugin" becomes a dash. Marketplace and
// plugin share that name, and the plugin's folder is the whole clone.
TEST_F(Registry, ARepositoryWithoutAManifestIsOnePlugin) {
  const auto single = make_repo("my.plugin", {{"README.md", "hi"}});
  const auto added = marketplace::add_marketplace(single.url);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->name, "my-plugin");
  EXPECT_EQ(added->plugins, std::vector<std::string>{"my-plugin"});
  const auto installed = installer::install("my-plugin", "my-plugin");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->plugin_dir, "marketplaces/my-plugin");
}

TEST_F(Registry, RefusedAddsLeaveNothingBehind) {
  const auto market = make_repo("market", {{".vintrel-plugin/marketplace.json", manifest("")}});
  // A folder with the final name but no registry entry. The first case must refuse to overwrite
  // it, and in every case it is the one entry that may remain.
  stdfs::create_directories(plugin_home() / "marketplaces" / "My-Tools");
  struct Case {
    std::string address;
    std::string error;
  };
  // The address is well formed, so this case passes the checks on the text and fails in git
  // itself.
  const std::string missing = "file://" + (root() / "missing").string();
  // The manifest breaks off after "name":, so the clone succeeds and reading it fails; the clone
  // must then be removed.
  const auto malformed =
      make_repo("malformed", {{".vintrel-plugin/marketplace.json", R"({"name": )"}});
  const Case cases[] = {
      {market.url, "directory " + (plugin_home() / "marketplaces/My-Tools").string() +
                       " already exists but is not registered; remove it manually"},
      {"https://host/", "git url missing repository path: https://host/"},
      {"-oops", "malformed git url: -oops"},
      {missing, "clone " + missing + ": git clone failed: "},
      // The file is named in the repository, not in the clone's temporary folder.
      {malformed.url, "parse .vintrel-plugin/marketplace.json in " + malformed.url + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto added = marketplace::add_marketplace(c.address);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message().starts_with(c.error)) << added.error().message();
    EXPECT_EQ(entries_of(plugin_home() / "marketplaces"), std::vector<std::string>{"My-Tools"});
  }
  EXPECT_EQ(marketplace::list_marketplaces()->size(), 0U);
}

// A marketplace address on a server that accepts and then sends nothing: the clone is stopped at
// its deadline (the test's clock is moved there once git has connected), and nothing is left.
TEST_F(Registry, AnAddFromARemoteThatNeverAnswersEndsAtTheGitDeadline) {
  SilentServer server;
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/market.git";
  vintrel::ManualClock clock;
  std::promise<Result<marketplace::MarketplaceInfo, PluginError>> done;
  auto added = done.get_future();
  std::thread adding([&] { done.set_value(marketplace::add_marketplace(address, clock)); });
  ASSERT_TRUE(server.wait_for_connection());
  clock.advance(vintrel::session::kGitChildTimeout);
  // The outcome is kept and checked with EXPECT, so that hang_up and join run in either case.
  // Returning early would destroy a thread that is still joinable, which ends the whole program.
  const bool ended = added.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the add still runs past its deadline";
  server.hang_up();  // so that a hung add ends and the test can finish
  adding.join();
  const auto result = added.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("clone " + address + ": git clone failed: "))
      << result.error().message();
  EXPECT_TRUE(entries_of(plugin_home() / "marketplaces").empty());
  EXPECT_EQ(marketplace::list_marketplaces()->size(), 0U);
}

// A path source must stay inside the repository both as text and after links are followed. The
// refusal comes while the manifest is read, so it is reported as a parse error and the clone is
// dropped.
TEST_F(Registry, AManifestWhosePathSourcesLeaveTheRepositoryIsRefused) {
  struct Case {
    std::string_view name;
    std::string_view source;
    bool link;  // "./inside" is a link to /etc
  };
  // "./inside" has nothing wrong in its text; only following the link shows that it ends in /etc.
  const Case cases[] = {
      {"parent", "../outside", false},
      {"absolute", "/etc", false},
      {"linked", "./inside", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto market =
        make_repo(c.name, {{".vintrel-plugin/marketplace.json",
                            R"({"name": "bad", "plugins": [{"name": "p", "source": ")" +
                                std::string(c.source) + R"("}]})"}});
    // Git stores the link itself, so after this push the clone holds it too.
    if (c.link) {
      stdfs::create_symlink("/etc", market.work / "inside");
      market.commit("link");
    }
    const auto added = marketplace::add_marketplace(market.url);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().message().starts_with("parse ")) << added.error().message();
    EXPECT_EQ(entries_of(plugin_home() / "marketplaces"), std::vector<std::string>{});
  }
}

// Covers a normal step forward, a clone that has vanished, a registry entry with a name that is a
// path, and a name that is not registered.
TEST_F(Registry, UpdateMovesForwardAndReclonesAMissingClone) {
  const auto market =
      make_repo("market", {{".vintrel-plugin/marketplace.json", manifest(kTwoInline)}});
  ASSERT_TRUE(marketplace::add_marketplace(market.url));
  // The new manifest drops both old plugins, so a list of just "c" can come only from the updated
  // clone.
  market.write(".vintrel-plugin/marketplace.json", manifest(R"({"name": "c", "source": "./c"})"))
      .commit("c only");
  const auto updated = marketplace::update_marketplace("My-Tools", out);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->git_commit, market.head());
  EXPECT_EQ(updated->plugins, std::vector<std::string>{"c"});
  // The result that was returned must also be what the registry now holds.
  EXPECT_EQ(marketplace::list_marketplaces()->front(), *updated);

  // The folder is deleted by hand while its registry entry stays. The update then clones from the
  // recorded address, and the new commit shows that the remote's current state was fetched.
  stdfs::remove_all(plugin_home() / "marketplaces/My-Tools");
  market.write("new.txt", "n").commit("another");
  const auto recloned = marketplace::update_marketplace("My-Tools", out);
  ASSERT_TRUE(recloned) << recloned.error().message();
  EXPECT_EQ(recloned->git_commit, market.head());

  // A registry entry whose name leads elsewhere is not cloned there.
  std::ofstream(plugin_home() / "marketplaces.json")
      << R"({"version":1,"marketplaces":{"../../evil":{"source":")" << market.url
      << R"(","added_at":"t","git_commit":"c"}}})";
  // From "marketplaces/", the name "../../evil" leads to "evil" in the engine home, the place
  // checked below. The name is a registered key here, so it is the folder that is refused and not
  // the lookup.
  const auto evil = marketplace::update_marketplace("../../evil", out);
  ASSERT_FALSE(evil);
  EXPECT_TRUE(evil.error().message().starts_with("marketplace folder ")) << evil.error().message();
  EXPECT_FALSE(stdfs::exists(engine_home() / "evil"));

  const auto unknown = marketplace::update_marketplace("nope", out);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "marketplace `nope` not found");
}

// A clone with a commit of its own and a remote with a different one cannot be fast-forwarded.
// Both ways of updating must refuse and leave the recorded commit as it was.
TEST_F(Registry, ADivergedCloneIsNotUpdatedByEitherGit) {
  struct Case {
    std::string_view name;
    bool embedded;
    std::string_view error_start;
  };
  const Case cases[] = {
      {"program", false, "git pull failed: "},
      {"embedded", true, "本地与远端历史分叉，拒绝非 fast-forward 更新（等价 git pull --ff-only）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto market = make_repo(c.name, {{"a.txt", "one"}});
    const auto added = marketplace::add_marketplace(market.url);
    ASSERT_TRUE(added) << added.error().message();
    const stdfs::path clone = plugin_home() / "marketplaces" / std::string(c.name);
    // Gives the clone a commit the remote lacks; the remote's next commit then makes the two
    // histories diverge.
    git(clone, {"commit", "--quiet", "--allow-empty", "-m", "local"});
    market.write("a.txt", "two").commit("remote");
    if (c.embedded) {
      // A full clone, as the embedded git makes one, in place of the shallow one.
      stdfs::remove_all(clone);
      git(root(), {"clone", "--quiet", market.url, clone.string()});
      // The new clone already holds the remote's second commit. Going back one and committing
      // locally makes the histories part after "first". This needs the parent commit, which a
      // shallow clone would not have.
      git(clone, {"reset", "--quiet", "--hard", "HEAD~1"});
      git(clone, {"commit", "--quiet", "--allow-empty", "-m", "local"});
      without_git_program();
    }
    const auto updated = marketplace::update_marketplace(c.name, out);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().message().starts_with(c.error_start)) << updated.error().message();
    const auto listed = marketplace::list_marketplaces();
    ASSERT_TRUE(listed);
    // In the second round the registry holds the marketplaces of both cases, so the entry is
    // picked by name.
    for (const marketplace::MarketplaceInfo& market_info : *listed) {
      if (market_info.name == c.name) {
        EXPECT_EQ(market_info.git_commit, added->git_commit);
      }
    }
  }
}

// After a marketplace update the user's records must follow the new manifest, each in its own way:
// a delisted plugin goes, a plugin used in place takes the new version data, and a fetched one
// keeps what it has.
TEST_F(Registry, UpdateKeepsInstalledPluginsInStep) {
  const auto extra = make_repo("extra", {{"e.txt", "e"}});
  const std::string three = std::string(kTwoInline) +
                            R"(, {"name": "fetched", "source": {"source": "url", "url": ")" +
                            extra.url + R"("}, "version": "9"})";
  // The flag is true in this manifest and in the later one; it asks for plugins that are no longer
  // listed to be uninstalled.
  const auto market =
      make_repo("market", {{".vintrel-plugin/marketplace.json", manifest(three, true)},
                           {"a/x.txt", "a"},
                           {"b/x.txt", "b"}});
  ASSERT_TRUE(marketplace::add_marketplace(market.url));
  for (const std::string_view name : {"a", "b b", "fetched"}) {
    ASSERT_TRUE(installer::install(name, "My-Tools")) << name;
  }
  // A repository's record of the delisted plugin, in the folder the program runs in: the removal
  // reads no project scope of the current folder, so it neither tries nor fails to remove it.
  const stdfs::path project = root() / "project";
  stdfs::create_directories(project / ".kelvane/plugins");
  std::ofstream(project / ".kelvane/plugins/installed_plugins.json")
      << R"({"version":1,"plugins":{"b-b@My-Tools":{"marketplace":"My-Tools","plugin":"b-b",)"
         R"("plugin_dir":"x","installed_at":"t","scope":"project"}}})";

  // "b b" is delisted, "a" loses its version, "fetched" changes its version.
  market
      .write(
          ".vintrel-plugin/marketplace.json",
          manifest(
              R"({"name": "a", "source": "./a"}, {"name": "fetched", "source": {"source": "url", "url": ")" +
                  extra.url + R"("}, "version": "10"})",
              true))
      .commit("delist b");
  // The update runs from inside the project, and the old folder is restored before the first
  // ASSERT that could return.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(project);
  const auto updated = marketplace::update_marketplace("My-Tools", out);
  stdfs::current_path(before);
  ASSERT_TRUE(updated) << updated.error().message();

  const auto listed = installer::list_installed(std::nullopt);
  ASSERT_TRUE(listed);
  // An empty optional stands for a record without a version, which is different from a plugin that
  // is missing from the map.
  std::map<std::string, std::optional<std::string>> versions;
  for (const InstalledPluginInfo& plugin : *listed) {
    if (plugin.scope == vintrel::plugins::InstallScope::User)
      versions[plugin.name] = plugin.version;
  }
  // "b-b" is gone. "a" has lost its version because its files are the clone that was just updated.
  // "fetched" still says "9" although the manifest says "10", since its own folder was not fetched
  // again; that takes an update of the plugin.
  EXPECT_EQ(versions, (std::map<std::string, std::optional<std::string>>{{"a", std::nullopt},
                                                                         {"fetched", "9"}}));
  // The stream was handed to the update, so a message about a removal that failed would have shown
  // up here.
  EXPECT_EQ(out.str(), "");
  // The project's file is read directly, not through the listing, to show that its record of the
  // delisted plugin is still there.
  const auto in_project = vintrel::plugins::state::load_installed_plugins_file(
      project / ".kelvane/plugins/installed_plugins.json");
  ASSERT_TRUE(in_project);
  EXPECT_TRUE(in_project->plugins.contains("b-b@My-Tools"));
}

}  // namespace
}  // namespace kelvane::plugin_install
