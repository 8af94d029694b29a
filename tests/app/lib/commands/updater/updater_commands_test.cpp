// The two update commands through the real dispatcher: the check answers the offer, the download
// and installation reaches every window with its progress and makes the new version current; the
// feed and the package come from an HTTPS server on loopback, signed in the test.
#include "app/lib/commands/updater/updater_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_version/app_version.h"
#include "app/context/app_config.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/platform/headless_platform.h"
#include "app/updater_channel/install.h"
#include "engine/toolkit/json.h"
#include "tests/app/updater_channel/release_kit.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/shell_handles.h"

namespace kelvane::updater_commands {
namespace {

namespace stdfs = std::filesystem;
using testing::ConnectionScript;
using vintrel::json::Json;

// Runs the two update commands through a handler registry against a loopback server that answers
// from a queue the test fills. A case queues a feed, calls the check, takes `updateRid` from its
// answer, queues the package and passes that id to the installation, so each response has to be
// pushed before the call that fetches it. Key and install location come from `config_` and from
// the settings given at registration. Cases that need other settings register the commands in a
// registry of their own and share the remaining fixture state. The last two tests cover the
// override helpers, which need no server.
class UpdaterCommandsTest : public ::testing::Test {
 protected:
  // The key is written into the configuration rather than into the settings, so the fixture's own
  // handlers verify with whatever `config_` holds when a command runs. Tests change that entry
  // later without registering again.
  UpdaterCommandsTest() {
    config_.plugins["updater"]["pubkey"] = bed_.kit.pubkey();
    register_updater_commands(handlers_, settings());
  }

  // `pubkey` and `running_program` keep their defaults here; a case that needs them sets them on
  // the returned copy. The clock is passed by address, so `bed_` has to outlive the registry that
  // holds these settings.
  [[nodiscard]] UpdaterCommandSettings settings() const {
    return {.feeds = {.release = bed_.server.url("/latest.json"),
                      .beta = bed_.server.url("/latest-beta.json"),
                      .debug = bed_.server.url("/debug.json")},
            .install_root = root(),
            .extra_roots_pem = bed_.ca.certificate_pem(),
            .clock = &bed_.clock};
  }

  // Nothing in the fixture creates this folder, which lets a test take its absence as proof that
  // no installation went there.
  [[nodiscard]] stdfs::path root() const { return bed_.home.path() / "install"; }

  ipc::Answer call(std::string_view command, Json payload = Json::object()) {
    return call_on(handlers_, command, std::move(payload));
  }
  // Takes the registry as a parameter so that a case with its own settings still runs against the
  // fixture's managed state, runtime and configuration.
  ipc::Answer call_on(ipc::HandlerRegistry& handlers, std::string_view command,
                      Json payload = Json::object()) {
    ipc::DispatchContext context{handlers, managed_, runtime_};
    return ipc::testing::answer_of(context, runtime_, command, std::move(payload));
  }

  // The order of the members matters: `app_` is built from `platform_` and `config_`, and
  // `managed_` takes the address of `app_`. Destruction runs in reverse, so the handlers go before
  // the clock in `bed_` that they were given.
  testing::UpdateTestBed bed_;
  context::AppConfig config_ = context::build_app_config().value();
  platform::HeadlessPlatform platform_;
  testing::PlatformHandleOver app_{platform_, config_};
  ipc::HandlerRegistry handlers_;
  ipc::testing::GivenManagedState managed_{nullptr, &app_};
  ipc::testing::QueuedRuntime runtime_;
};

TEST_F(UpdaterCommandsTest, AnOfferedUpdateIsDownloadedInstalledAndReported) {
  const std::string package = bed_.kit.package("2.5.0");
  // The signature covers the version as well as the bytes, so the version in the feed and the one
  // passed to `sign` have to agree.
  bed_.server.push(
      ConnectionScript::respond(200, testing::feed_json("2.5.0", bed_.server.url("/kelvane.tar.gz"),
                                                        bed_.kit.sign(package, "2.5.0"))));
  const ipc::Answer checked = call("updater_check_channel");
  // A refused command answers with a plain string, so the lookups by key below make sense only
  // after success; hence ASSERT and not EXPECT.
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value["hasUpdate"], true);
  EXPECT_EQ(checked.value["currentVersion"], app_version::current());
  EXPECT_EQ(checked.value["latestVersion"], "2.5.0");
  EXPECT_EQ(checked.value["endpoint"], bed_.server.url("/latest.json"));

  // The feed's package address is on the same server, so the next connection receives the raw
  // archive.
  bed_.server.push(ConnectionScript::respond(200, package));
  const ipc::Answer installed =
      call("updater_download_install", Json{{"updateRid", checked.value["updateRid"]}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, Json(nullptr));
  const auto current = updater_channel::install::current_folder(root());
  ASSERT_TRUE(current);
  EXPECT_TRUE(stdfs::exists(*current / updater_channel::install::kProgram));

  const auto events = platform_.events();
  // Three is the least that shows progress: "started", something in between, and "finished". The
  // exact number is left open.
  ASSERT_GE(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.name, "updater-download-progress");
    EXPECT_FALSE(event.window.has_value());  // to every window
  }
  EXPECT_EQ(events.front().payload["event"], "started");
  // The last payload is compared whole, so an additional field would fail here, while "started"
  // may carry more than its event name.
  EXPECT_EQ(events.back().payload, Json::parse(R"({"event":"finished"})"));

  // The handle was closed by the installation.
  const ipc::Answer again =
      call("updater_download_install", Json{{"updateRid", checked.value["updateRid"]}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, Json("The resource id 1 is invalid."));
}

TEST_F(UpdaterCommandsTest, AConfigurationWithoutAKeyInstallsNothing) {
  // Replaces the key after the constructor has registered the handlers, so the case passes only if
  // the check reads the configuration at the time of the call.
  config_.plugins["updater"]["pubkey"] = "";
  const ipc::Answer checked = call("updater_check_channel");
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.value, Json("no public key to verify updates with"));
  // No response was queued either: the missing key has to be noticed before the feed is asked.
  EXPECT_EQ(bed_.server.connections(), 0u);
}

TEST_F(UpdaterCommandsTest, AnUnpackedArchiveIsUpdatedInItsFolderWithTheKeyOfTheSetting) {
  // The configuration holds the compiled-in key; the packages are signed with the setting's.
  config_.plugins["updater"]["pubkey"] =
      context::build_app_config().value().plugins["updater"]["pubkey"];
  const stdfs::path apps = bed_.home.path() / "apps";
  // Has to name the folder that unpacking 2.4.5 under `apps` produces, since the running program
  // is placed there and read back from there after the update.
  const stdfs::path folder = apps / "kelvane-2.4.5";
  bed_.kit.unpack(bed_.kit.package("2.4.5", testing::ReleaseKit::Contents::Relocatable), apps);
  UpdaterCommandSettings relocatable = settings();
  relocatable.pubkey = bed_.kit.pubkey();
  // The path of the running program is what turns this into an update in place; `install_root` is
  // still set to `root()` and has to be passed over.
  relocatable.running_program = folder / updater_channel::install::kProgram;
  ipc::HandlerRegistry handlers;
  register_updater_commands(handlers, std::move(relocatable));

  const std::string package = bed_.kit.package("2.5.0", testing::ReleaseKit::Contents::Relocatable);
  bed_.server.push(
      ConnectionScript::respond(200, testing::feed_json("2.5.0", bed_.server.url("/kelvane.tar.gz"),
                                                        bed_.kit.sign(package, "2.5.0"))));
  const ipc::Answer checked = call_on(handlers, "updater_check_channel");
  ASSERT_TRUE(checked.ok) << checked.value;
  bed_.server.push(ConnectionScript::respond(200, package));
  const ipc::Answer installed = call_on(handlers, "updater_download_install",
                                        Json{{"updateRid", checked.value["updateRid"]}});
  ASSERT_TRUE(installed.ok) << installed.value;
  // The folder keeps its name, `kelvane-2.4.5`, while the program inside is now the one from
  // 2.5.0: the contents are replaced, not the folder's path.
  EXPECT_EQ(testing::read_file(folder / updater_channel::install::kProgram),
            "#!/bin/sh\necho 2.5.0\n");
  EXPECT_FALSE(stdfs::exists(root())) << "nothing goes under the install root";

  // Without the setting the same package is refused: it is not signed with the compiled-in key.
  bed_.server.push(
      ConnectionScript::respond(200, testing::feed_json("2.6.0", bed_.server.url("/kelvane.tar.gz"),
                                                        bed_.kit.sign(package, "2.6.0"))));
  // `call` goes to the fixture's handlers, which have neither the key setting nor a running
  // program, so the compiled-in key from `config_` applies. The check itself still succeeds; the
  // wrong key is expected to surface in the installation.
  const ipc::Answer offered = call("updater_check_channel");
  ASSERT_TRUE(offered.ok) << offered.value;
  bed_.server.push(ConnectionScript::respond(200, package));
  const ipc::Answer refused =
      call("updater_download_install", Json{{"updateRid", offered.value["updateRid"]}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("更新包由另一把密钥签名"), std::string::npos)
      << refused.value;
}

TEST_F(UpdaterCommandsTest, AKeySettingThatIsNoKeyRefusesEveryCheck) {
  struct Case {
    std::string_view name;
    std::string pubkey;
    std::string_view error;
  };
  // The cases fail at successive stages: the first does not decode as base64, the second gets past
  // decoding and is then rejected as a key.
  const Case cases[] = {
      {"not base64", "%%% not base64 %%%", "公钥不是 base64 编码"},
      {"not a minisign key", "aGVsbG8Kd29ybGQK", "公钥不是 minisign 公钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterCommandSettings wrong = settings();
    // `config_` still holds the valid key from the constructor, so a refusal also shows that a bad
    // setting does not fall back to the configuration.
    wrong.pubkey = c.pubkey;
    ipc::HandlerRegistry handlers;
    register_updater_commands(handlers, std::move(wrong));
    const ipc::Answer checked = call_on(handlers, "updater_check_channel");
    // Stops on success, because that answer is an object and reading it as a string below would
    // throw.
    ASSERT_FALSE(checked.ok);
    EXPECT_NE(checked.value.get<std::string>().find(c.error), std::string::npos) << checked.value;
  }
  EXPECT_EQ(bed_.server.connections(), 0u);
}

TEST(KeyOverride, GivesTheKeyOnlyWhenSet) {
  EXPECT_EQ(pubkey_with_override(nullptr), std::nullopt);
  // Blank text counts as not set. Otherwise a stray newline would replace the configured key with
  // an empty one.
  EXPECT_EQ(pubkey_with_override(" \n"), std::nullopt);
  EXPECT_EQ(pubkey_with_override(" dW50cnVzdGVk\n"), "dW50cnVzdGVk");
}

TEST(FeedOverride, PointsEveryChannelAtOneFeedOnlyWhenGiven) {
  const updater_channel::Feeds product{};
  const std::string loopback = "http://127.0.0.1:9/latest.json";
  struct Case {
    const char* name;
    const char* value;
    std::string expected;  // every channel's feed; empty: the product's feeds
  };
  // Blank or undecodable values fall back to the product's feeds instead of failing; the byte 0xFF
  // cannot occur in UTF-8. A usable value is trimmed at both ends and then replaces all three
  // channels.
  const Case cases[] = {
      {"unset", nullptr, ""},
      {"empty", "", ""},
      {"blank", " \t ", ""},
      {"not UTF-8", "http://127.0.0.1/\xff", ""},
      {"a loopback feed", "http://127.0.0.1:9/latest.json", loopback},
      {"trimmed", "  http://127.0.0.1:9/latest.json\n", loopback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const updater_channel::Feeds feeds = feeds_with_override(c.value);
    EXPECT_EQ(feeds.release, c.expected.empty() ? product.release : c.expected);
    EXPECT_EQ(feeds.beta, c.expected.empty() ? product.beta : c.expected);
    EXPECT_EQ(feeds.debug, c.expected.empty() ? product.debug : c.expected);
  }
}

}  // namespace
}  // namespace kelvane::updater_commands
