// The update check and the download and installation, end to end: a static feed and its packages
// served over HTTPS on loopback, packages signed in the test with minisign, debug.json and
// "updater.log" in the case's own HOME, the installation into a temporary install root.
#include "app/updater_channel/check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/debug_config/channel_switch.h"
#include "app/debug_config/debug_config.h"
#include "app/updater_channel/install.h"
#include "engine/toolkit/json.h"
#include "tests/app/updater_channel/release_kit.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::updater_channel {
namespace {

namespace stdfs = std::filesystem;
using debug_config::DebugConfig;
using testing::ConnectionScript;
using vintrel::json::Json;

// The program that ReleaseKit packs prints its version, so this value also turns up as "echo
// 2.4.5" wherever a test checks that nothing was replaced.
constexpr std::string_view kRunning = "2.4.5";
// The bed's clock stands at this instant, which is 1796000000 in Unix seconds. The same moment
// therefore appears as checkedAt, as the stamp of each log line and as the ?t= number in the feed
// request.
constexpr std::string_view kCheckedAt = "2026-11-30T00:53:20+00:00";

// GoogleTest builds a new fixture for each test, so handles, events, server replies and the
// install root start afresh. Within one test they carry over from case to case. A full pass queues
// a feed, calls check_channel, queues the package, then passes the handle from the check to
// download_install.
class UpdateFlowTest : public ::testing::Test {
 protected:
  // A constructor cannot use the ASSERT macros, because they return from the function, so a failed
  // installation is reported here with EXPECT and the test body still runs. The text after << is
  // evaluated only on failure, which is why calling error() there is fine when a value is present.
  UpdateFlowTest() {
    // The running version, installed as the product installs it.
    const auto installed = install::install_package(root(), kRunning, bed_.kit.package(kRunning));
    EXPECT_TRUE(installed) << installed.error();
  }

  [[nodiscard]] stdfs::path root() const {
    return bed_.home.path() / ".local" / "share" / "kelvane";
  }
  // Feed addresses contain the server's own port, so expected endpoints are built with this helper
  // and not written out.
  [[nodiscard]] std::string feed(std::string_view name) const {
    return bed_.server.url("/kelvane-ai/" + std::string(name));
  }

  // Each call returns a new environment, but the clock, the table and the event list behind it
  // belong to the fixture. That is why a handle issued under one env() can be redeemed under the
  // next. The environment must not outlive the fixture, since it holds pointers into it.
  [[nodiscard]] UpdaterEnvironment env(bool development = false) {
    return UpdaterEnvironment{
        .current_version = std::string(kRunning),
        .development = development,
        .pubkey = bed_.kit.pubkey(),
        .feeds = {.release = feed("releases/raw/main/latest.json"),
                  .beta = feed("releases/raw/main/latest-beta.json"),
                  .debug = feed("debug/raw/main/latest.json")},
        .install_root = root(),
        .extra_roots_pem = bed_.ca.certificate_pem(),
        .clock = &bed_.clock,
        .table = &table_,
        .emit_progress = [this](const Json& payload) { events_.push_back(payload); },
    };
  }

  // Queues one reply for the next request. Replies are not tied to a path, so they must be pushed
  // in the order in which the code under test asks for them. `extra` is a fragment of JSON text
  // handed on to feed_json, such as a "mandatory" member.
  void serve_feed(std::string_view version, std::string_view signature,
                  std::string_view extra = "") {
    bed_.server.push(ConnectionScript::respond(
        200,
        testing::feed_json(version, bed_.server.url("/packages/kelvane.tar.gz"), signature, extra),
        {{"Content-Type", "application/json"}}));
  }
  // A release of `version` that verifies: its feed now, its package at the download.
  std::string serve_release(std::string_view version, std::string_view extra = "") {
    // The signature covers exactly these bytes, so they are returned for the caller to queue with
    // serve_package once the check has used up the feed reply.
    std::string package = bed_.kit.package(version);
    serve_feed(version, bed_.kit.sign(package, version), extra);
    return package;
  }
  void serve_package(std::string_view bytes) {
    bed_.server.push(ConnectionScript::respond(200, bytes));
  }

  // Replaces the whole stored configuration, so a loop can call it to undo what the previous case
  // settled. The switch version is written only with a pending switch. A failed ASSERT here leaves
  // only this helper, not the calling test.
  static void store(std::string channel, std::optional<std::string> installed, bool pending) {
    DebugConfig config;
    config.updater_channel = std::move(channel);
    config.installed_updater_channel = std::move(installed);
    config.channel_reinstall_pending = pending;
    if (pending) config.channel_switch_app_version = std::string(kRunning);
    ASSERT_TRUE(debug_config::save(config));
  }

  // Reads the program through the current folder, so it shows which version is really in effect
  // and not merely unpacked. With no current version it returns a marker that equals no program
  // text, and the comparison fails readably.
  [[nodiscard]] std::string current_program() const {
    const auto folder = install::current_folder(root());
    if (!folder) return "<none>";
    return testing::read_file(*folder / install::kProgram);
  }

  // The lines of "updater.log" without their time stamps.
  [[nodiscard]] static std::vector<std::string> log_lines() {
    // If the log does not exist yet, the stream fails to open and the result is an empty list, so
    // a caller must know that something was logged before it uses back().
    std::ifstream in(app_home::app_data_dir() / "logs" / "updater.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(line.starts_with("[2026-11-30T00:53:20+00:00] ")) << line;
      // Cuts after the first "] ", so "[2026-11-30T00:53:20+00:00] download_start current=2.4.5"
      // becomes "download_start current=2.4.5".
      lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
  }

  // Declared first and so destroyed last: the clock and the server that env() refers to outlive
  // the table and the events.
  testing::UpdateTestBed bed_;
  // Links the two halves of an update: check_channel puts the offer in here and returns its
  // number, and download_install looks that number up.
  UpdateTable table_;
  // Progress payloads in the order they were emitted. Nothing empties the list between downloads,
  // so a test that looks at events after several downloads has to clear it itself.
  std::vector<Json> events_;
};

TEST_F(UpdateFlowTest, AGoodUpdateIsOfferedInstalledAndMadeCurrent) {
  const std::string package = serve_release("2.5.0");
  const auto checked = check_channel(env());
  ASSERT_TRUE(checked) << checked.error();
  // The dumped text is compared, not the parsed object, so the names and the order of the keys are
  // pinned as well as the values.
  EXPECT_EQ(to_json(*checked).dump(),
            R"({"hasUpdate":true,"currentVersion":"2.4.5","latestVersion":"2.5.0",)"
            R"("releaseNotes":"Release 2.5.0","checkedAt":"2026-11-30T00:53:20+00:00",)"
            R"("updaterChannel":"release","endpoint":")" +
                feed("releases/raw/main/latest.json") +
                R"(","updateRid":1,"channelReinstall":false,"mandatoryUpdate":false})");
  // The server records requests on its own side, so the test waits until one is there before it
  // indexes the list.
  ASSERT_TRUE(bed_.server.wait_for_requests(1));
  EXPECT_EQ(bed_.server.requests()[0].target,
            "/kelvane-ai/releases/raw/main/latest.json?t=1796000000");

  serve_package(package);
  // The literal 1 is the updateRid from the JSON above, the first handle of a new table.
  const auto done = download_install(env(), 1);
  ASSERT_TRUE(done) << done.error();
  // Request 0 was the feed, so request 1 is the download.
  EXPECT_EQ(bed_.server.requests()[1].header("accept"), "application/octet-stream");
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.5.0\n");
  // Nothing was stored in debug.json beforehand, so this value was written by the download itself.
  EXPECT_EQ(debug_config::load().installed_updater_channel, "release");

  // The least possible sequence is started, one progress and finished. The check also protects the
  // loop and front() and back() below.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), Json::parse(R"({"event":"started","data":{"content_length":)" +
                                         std::to_string(package.size()) + "}}"));
  std::uint64_t received = 0;
  // Skips the first and the last event. Writing i + 1 < size() instead of i < size() - 1 avoids
  // unsigned wraparound on an empty list.
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i]["event"], "progress");
    // chunk_length is the size of one piece, not a running total, so the pieces have to add up to
    // the package size.
    received += events_[i]["data"]["chunk_length"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(events_.back(), Json::parse(R"({"event":"finished"})"));

  // Installed and closed: the handle is gone.
  const auto again = download_install(env(), 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The resource id 1 is invalid.");
  // The whole log is compared, which also shows that the successful check wrote no line of its
  // own.
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "download_start current=2.4.5 target=2.5.0 rid=1",
                "download_ok current=2.4.5 target=2.5.0 installed_channel=release",
                "download_install_ok current=2.4.5 target=2.5.0 installed_channel=release",
                "ERROR stage=download_get_update rid=1 err=The resource id 1 is invalid.",
            }));
}

TEST_F(UpdateFlowTest, AnUnverifiedPackageNeverInstalls) {
  // A switch is pending, so a package that got through would settle it in debug.json.
  store("release", "beta", true);
  // Taken after store(), so the comparison in the loop covers every field of the configuration
  // that a download might touch.
  const DebugConfig before = debug_config::load();
  // A second kit in its own folder has its own key pair, while env() keeps handing out the public
  // key of the first.
  const testing::ReleaseKit stranger(bed_.home.path() / "stranger");
  const std::string package = bed_.kit.package("2.5.0");
  std::string bent = package;
  // Flipping one bit changes the content but not the length, so a check of the size alone would
  // not notice it.
  bent[bent.size() / 2] ^= 0x20;

  struct Case {
    std::string_view name;
    std::string signature;
    std::string served;
    std::string_view error;
  };
  // The signatures are wrong in different ways: the digest does not match, the key is not ours, or
  // the text is no signature at all. In the fourth case the signature is made for version 2.5.0
  // but over the bytes of 2.5.1, so the version it names cannot be what gives it away.
  const Case cases[] = {
      {"a changed byte (wrong digest)", bed_.kit.sign(package, "2.5.0"), bent, "更新包与签名不符"},
      {"a longer package", bed_.kit.sign(package, "2.5.0"), package + "x", "更新包与签名不符"},
      {"signed by another key", stranger.sign(package, "2.5.0"), package, "更新包由另一把密钥签名"},
      {"the signature of another package", bed_.kit.sign(bed_.kit.package("2.5.1"), "2.5.0"),
       package, "更新包与签名不符"},
      {"no minisign signature", "bm90IGEgc2lnbmF0dXJl", package, "签名不是 minisign 签名"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the "finished" event of the previous case could satisfy the check of
    // events_.back() below.
    events_.clear();
    serve_feed("2.5.0", c.signature);
    const auto checked = check_channel(env());
    // The check succeeds even with a bad signature, since the signature is judged only once the
    // package has been downloaded.
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->update_rid);
    serve_package(c.served);
    const auto done = download_install(env(), *checked->update_rid);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    // The whole body arrived before the signature was checked.
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), Json::parse(R"({"event":"finished"})"));
    EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
    // The pending switch must still be pending: only a verified package may settle it.
    EXPECT_EQ(debug_config::load(), before);
    EXPECT_TRUE(table_.get(*checked->update_rid));  // kept for another try
    EXPECT_TRUE(log_lines().back().starts_with("ERROR stage=download current=2.4.5 target=2.5.0"));
  }
}

// The feed is not signed: a feed offering 9.9.9 with the package address and the genuine signature
// of an old release must not install that release as 9.9.9. The signature names what it signs.
TEST_F(UpdateFlowTest, APackageInstallsOnlyAsTheVersionAndPlatformItsSignatureNames) {
  const std::string old_package = bed_.kit.package("2.4.0");
  const std::string platform(platform_target());
  // Yields a platform other than the running one on every machine: on linux-x86_64 it is
  // linux-aarch64, and anywhere else it is linux-x86_64.
  const std::string other_platform = platform == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  struct Case {
    std::string_view name;
    std::string signature;
  };
  // All five signatures are made with the right key over the very bytes that are served, so digest
  // and key both match. Only the trusted comment differs, and it alone has to cause the refusal.
  // The last case would pass if the version were compared as a prefix, because "9.9.9-rc" begins
  // with "9.9.9".
  const Case cases[] = {
      {"the old release's own signature", bed_.kit.sign(old_package, "2.4.0")},
      {"a comment naming no version", bed_.kit.sign_with_comment(old_package, "kelvane release")},
      {"the version for another platform",
       bed_.kit.sign_with_comment(old_package, release_trusted_comment("9.9.9", other_platform))},
      {"a second version beside the offered one",
       bed_.kit.sign_with_comment(old_package,
                                  release_trusted_comment("9.9.9", platform) + " version:2.4.0")},
      {"a version that only begins alike",
       bed_.kit.sign_with_comment(old_package, release_trusted_comment("9.9.9-rc", platform))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_feed("9.9.9", c.signature);
    const auto checked = check_channel(env());
    ASSERT_TRUE(checked && checked->update_rid);
    serve_package(old_package);
    const auto done = download_install(env(), *checked->update_rid);
    ASSERT_FALSE(done);
    // The message is the same for all five cases and names the offered version, not the one found
    // in the signature.
    EXPECT_EQ(done.error(),
              "签名校验失败：签名的可信注释没有写明这是 9.9.9 版（" + platform + " 平台）的更新包");
    // Had the package got through, this would read 2.4.0, the version actually inside it.
    EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
  }
  // Signed as what it is, the same package installs.
  const std::string package = serve_release("9.9.9");
  const auto checked = check_channel(env());
  ASSERT_TRUE(checked && checked->update_rid);
  serve_package(package);
  const auto done = download_install(env(), *checked->update_rid);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 9.9.9\n");
}

// Only https reaches the updater, and http to loopback, where the tests' feeds are: over plain
// http anyone on the way could rewrite the feed.
TEST_F(UpdateFlowTest, FeedsAndPackagesComeOverHttpsOrFromLoopback) {
  struct Address {
    std::string_view url;
    bool accepted;
  };
  // The refused entries include hosts that only look like loopback. Text before an @ is user
  // information and the host follows it, and a name that merely starts with the loopback number is
  // an ordinary domain. The last entry has the right scheme but no host.
  const Address addresses[] = {
      {"https://hollect.example/kelvane-ai/releases/raw/main/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/latest.json", true},
      {"http://[::1]:9/latest.json", true},
      {"http://hollect.example/latest.json", false},
      {"http://127.0.0.1@hollect.example/latest.json", false},
      {"http://127.0.0.1.hollect.example/latest.json", false},
      {"ftp://hollect.example/latest.json", false},
      {"https://", false},
  };
  for (const Address& a : addresses) {
    SCOPED_TRACE(a.url);
    // A new builder for each address, so that no endpoint accepted earlier can influence the
    // result.
    UpdaterBuilder builder;
    const auto set = builder.set_endpoint(std::string(a.url));
    EXPECT_EQ(set.has_value(), a.accepted);
    if (!a.accepted) {
      EXPECT_EQ(set.error(), "更新源必须是 https 地址：" + std::string(a.url));
    }
  }
  {
    // The English locale lasts only to the end of this block, and the Chinese message expected
    // further down depends on that.
    const testing::ScopedLocale english(vintrel::i18n::Locale::English);
    UpdaterBuilder builder;
    const auto set = builder.set_endpoint("http://hollect.example/latest.json");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(),
              "the update feed must be an https address: http://hollect.example/latest.json");
  }

  // A feed on loopback that sends the download elsewhere over plain http: nothing is fetched.
  const std::string package = bed_.kit.package("2.5.0");
  const std::string elsewhere = "http://hollect.example/kelvane.tar.gz";
  // Pushed by hand because serve_feed always points the download at the test server.
  bed_.server.push(ConnectionScript::respond(
      200, testing::feed_json("2.5.0", elsewhere, bed_.kit.sign(package, "2.5.0")),
      {{"Content-Type", "application/json"}}));
  const auto checked = check_channel(env());
  // The check still hands out a handle for this feed: the package address is judged when the
  // download begins.
  ASSERT_TRUE(checked && checked->update_rid);
  const auto done = download_install(env(), *checked->update_rid);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "更新包必须从 https 地址下载：" + elsewhere);
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
}

TEST_F(UpdateFlowTest, AnOlderReleaseIsOfferedOnlyAfterAChannelSwitch) {
  struct Case {
    std::string_view name;
    std::string_view feed_version;
    std::optional<std::string> installed;
    bool pending;
    bool offered;
  };
  // The order matters. The last case really installs 2.4.0, while the cases before it expect 2.4.5
  // to be current.
  const Case cases[] = {
      {"older, no switch", "2.4.0", std::nullopt, false, false},
      {"the same, no switch", "2.4.5", "release", false, false},
      {"older, after switching from beta", "2.4.0", "beta", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store("release", c.installed, c.pending);
    const std::string package = serve_release(c.feed_version);
    const auto checked = check_channel(env());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->has_update, c.offered);
    EXPECT_EQ(checked->update_rid.has_value(), c.offered);
    EXPECT_EQ(checked->channel_reinstall, c.offered);
    if (!c.offered) {
      // With nothing to offer, the result repeats the running version, even though the feed in the
      // first case says 2.4.0.
      EXPECT_EQ(checked->latest_version, kRunning);
      EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
      // The package is never queued on this path, so no unused reply is left over for the next
      // case's check.
      continue;
    }
    EXPECT_EQ(checked->latest_version, c.feed_version);
    serve_package(package);
    const auto done = download_install(env(), *checked->update_rid);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.0\n");
    // The older release is now installed, so the switch is settled and the next check does not ask
    // for the reinstall again.
    EXPECT_FALSE(debug_config::needs_channel_reinstall(debug_config::load()));
  }
}

TEST_F(UpdateFlowTest, AFailedInstallationLeavesTheRunningVersionCurrent) {
  store("release", "beta", true);
  // The package lacks its program but is signed correctly, so it passes verification and fails
  // only in the installation step.
  const std::string package = bed_.kit.package("2.5.0", testing::ReleaseKit::Contents::NoProgram);
  serve_feed("2.5.0", bed_.kit.sign(package, "2.5.0"));
  const auto checked = check_channel(env());
  ASSERT_TRUE(checked && checked->update_rid);
  serve_package(package);
  const auto done = download_install(env(), *checked->update_rid);
  ASSERT_FALSE(done);
  // The page's language, Chinese unless it was switched.
  EXPECT_EQ(done.error(), "安装更新失败：更新包中没有程序 bin/kelvane");
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
  // The switch settled with the verified package, before the installation was tried.
  const DebugConfig after = debug_config::load();
  EXPECT_EQ(after.installed_updater_channel, "release");
  EXPECT_FALSE(after.channel_reinstall_pending);
  // The handle survives a failed installation, so the same offer can be tried again; a successful
  // one removes it.
  EXPECT_TRUE(table_.get(*checked->update_rid));
  const std::vector<std::string> lines = log_lines();
  // Guards the index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "download_ok current=2.4.5 target=2.5.0 installed_channel=release");
  EXPECT_TRUE(lines.back().starts_with("ERROR stage=install current=2.4.5 target=2.5.0 rid=1 "
                                       "err=安装更新失败：更新包中没有程序 bin/kelvane"));
}

TEST_F(UpdateFlowTest, ADownloadReportsItsChunksInOrder) {
  const std::string package = bed_.kit.package("2.5.0");
  serve_feed("2.5.0", bed_.kit.sign(package, "2.5.0"));
  const auto checked = check_channel(env());
  ASSERT_TRUE(checked && checked->update_rid);
  // Integer division may leave a remainder, which the last piece takes: 100 bytes would be sent as
  // 33, 33 and 34.
  const std::size_t third = package.size() / 3;
  // Chunked: no Content-Length is announced.
  bed_.server.push(ConnectionScript::stream(
      200, {package.substr(0, third), package.substr(third, third), package.substr(2 * third)}));
  const auto done = download_install(env(), *checked->update_rid);
  ASSERT_TRUE(done) << done.error();
  ASSERT_GE(events_.size(), 3u);
  // Without an announced length the field is present and null, not left out or zero.
  EXPECT_EQ(events_.front(), Json::parse(R"({"event":"started","data":{"content_length":null}})"));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    received += events_[i]["data"]["chunk_length"].get<std::uint64_t>();
  }
  // Only the sum is checked, because the pieces the client reads need not match the pieces the
  // server sent.
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(events_.back(), Json::parse(R"({"event":"finished"})"));
}

TEST_F(UpdateFlowTest, AFailedCheckIsExplainedByTheProbe) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string probe_line;
    std::string error;  // the whole message, or for the updater's own error a part of it
    bool whole;
  };
  // The probe line takes trace_id from the JSON body and shows "-" when there is none. The last
  // body is one byte over the limit, so its size is what gets it refused, although the status is
  // 200.
  const Case cases[] = {
      {"refused", 403, R"({"trace_id":"tr-42"})", "check_remote_probe status=403 trace_id=tr-42",
       "更新服务器拒绝了本次检查（Hollect 服务端，HTTP 403），请稍后再试。", true},
      {"throttled", 429, "slow down", "check_remote_probe status=429 trace_id=-",
       "更新服务器正在限流（Hollect 服务端，HTTP 429），请稍后再试。", true},
      {"missing", 404, "<html>not here</html>", "check_remote_probe status=404 trace_id=-",
       "（HTTP 404）", false},
      {"a feed too large to be one", 200, std::string(kMaxFeedBytes + 1, ' '),
       "check_remote_probe status=200 trace_id=-", "更新服务器的回复超出了预期的大小", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed check is followed by a second request, the probe, so each case needs two replies.
    // With only one queued, the probe would have no answer scripted for it.
    bed_.server.push(ConnectionScript::respond(c.status, c.body));  // the check
    bed_.server.push(ConnectionScript::respond(c.status, c.body));  // the probe
    const auto checked = check_channel(env());
    ASSERT_FALSE(checked);
    const std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The text after err= is left open here; the message returned to the caller is checked
    // separately below.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(
        "ERROR stage=check_remote endpoint=" + feed("releases/raw/main/latest.json") +
        " channel=release current=2.4.5 err="));
    EXPECT_EQ(lines.back(), c.probe_line);
    if (c.whole) {
      EXPECT_EQ(checked.error(), c.error);
    } else {
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    }
  }
  // Every request carried the cache breaker; no result or line shows it.
  for (const auto& request : bed_.server.requests())
    EXPECT_NE(request.target.find("?t="), std::string::npos);
  // The error lines contain the endpoint, so this shows that it is logged without its query.
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find("?t="), std::string::npos);
}

// A feed that answers what is no release is refused in the user's language, and so is a package
// address that answers an error.
TEST_F(UpdateFlowTest, AFeedThatOffersNoReleaseSaysWhyInTheUsersLanguage) {
  using vintrel::i18n::Locale;
  const std::string platform(platform_target());
  struct Case {
    std::string_view name;
    std::string body;
    std::string chinese;
    std::string english;
  };
  // Each body gets one step further than the one before: no JSON, then JSON without a version,
  // then a version without platforms, then platforms without the one this build needs.
  const Case cases[] = {
      {"a web page", "<html>moved</html>", "更新源返回的不是 JSON 对象",
       "the update feed is not a JSON object"},
      {"no version", R"({"notes":"x","platforms":{}})", "更新源没有给出有效的版本号",
       "the update feed names no valid version"},
      {"no platforms", R"({"version":"9.0.0"})", "更新源没有列出任何平台",
       "the update feed lists no platforms"},
      {"another platform",
       R"({"version":"9.0.0","platforms":{"plan9-mips":{"url":"u","signature":"s"}}})",
       "更新源没有 " + platform + " 平台的安装包",
       "the update feed has no package for " + platform},
  };
  // The loops below call set_locale directly, so this guard puts the earlier locale back at the
  // end of the test, also when an ASSERT leaves it early.
  const kelvane::testing::ScopedLocale restored(vintrel::i18n::current_locale());
  for (const Case& c : cases) {
    for (const auto& [locale, wanted] :
         {std::pair{Locale::SimplifiedChinese, c.chinese}, std::pair{Locale::English, c.english}}) {
      SCOPED_TRACE(std::string(c.name) +
                   (locale == Locale::English ? " in English" : " in Chinese"));
      vintrel::i18n::set_locale(locale);
      bed_.server.push(ConnectionScript::respond(200, c.body));  // the check
      bed_.server.push(ConnectionScript::respond(200, c.body));  // the probe
      const auto checked = check_channel(env());
      ASSERT_FALSE(checked);
      // The probe gets a 200 as well, and the reason found by the check is still the one reported.
      EXPECT_EQ(checked.error(), wanted);
    }
  }
  // A feed no one answers at: the connection's own error follows the sentence.
  UpdaterEnvironment unreachable = env();
  // Only the release feed is redirected: no channel was stored, so that is the feed the check
  // asks.
  unreachable.feeds.release =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/latest.json";
  for (const auto& [locale, wanted] :
       {std::pair{Locale::SimplifiedChinese, "无法连接更新服务器："},
        std::pair{Locale::English, "The update server could not be reached: "}}) {
    vintrel::i18n::set_locale(locale);
    const auto checked = check_channel(unreachable);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(wanted)) << checked.error();
    // Being longer than the opening sentence proves that the connection's own error was appended,
    // without fixing its wording.
    EXPECT_GT(checked.error().size(), std::string_view(wanted).size()) << checked.error();
  }
  // The Chinese message wraps the English sentence, while in English that sentence stands alone.
  for (const auto& [locale, wanted] :
       {std::pair{Locale::SimplifiedChinese,
                  "下载更新包失败（Download request failed with status: 404）"},
        std::pair{Locale::English, "Download request failed with status: 404"}}) {
    vintrel::i18n::set_locale(locale);
    // The signature can be any text here, because the 404 ends the download before there is a
    // package to verify.
    serve_feed("9.0.0", "unused");
    const auto checked = check_channel(env());
    ASSERT_TRUE(checked) << checked.error();
    bed_.server.push(ConnectionScript::respond(404, "gone"));
    const auto installed = download_install(env(), *checked->update_rid);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), wanted);
  }
}

TEST_F(UpdateFlowTest, AnUnreachableBetaFeedIsNoUpdateAndSettlesTheSwitch) {
  store("beta", "release", true);
  UpdaterEnvironment unreachable = env();
  unreachable.feeds.beta =
      "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/b.json";
  // On the release channel an unreachable feed is an error, as the test above shows. On beta the
  // check succeeds and reports no update.
  const auto checked = check_channel(unreachable);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->has_update);
  EXPECT_EQ(checked->latest_version, kRunning);
  EXPECT_EQ(checked->checked_at, kCheckedAt);
  // The switch settles although the beta feed was never read, so it does not stay pending while
  // that feed is away.
  EXPECT_FALSE(debug_config::needs_channel_reinstall(debug_config::load()));
  EXPECT_TRUE(log_lines().back().starts_with("beta_check_fail_align current=2.4.5 err="));
}

TEST_F(UpdateFlowTest, ABetaOlderThanTheRunningVersionFallsBackToANewerRelease) {
  struct Case {
    std::string_view name;
    std::string_view release;  // the release feed's version
    bool offered;
  };
  const Case cases[] = {
      {"a newer release", "2.6.0", true},
      {"a release no newer than the running version", "2.4.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case settled the switch, so it has to be made pending again.
    store("beta", "release", true);
    // Lets the exact comparison at the end see the lines of one case only. On the first pass there
    // may be no file yet, which remove() reports by returning false, not as an error.
    std::filesystem::remove(app_home::app_data_dir() / "logs" / "updater.log");
    // The beta feed is asked first and the release feed second, and the replies have to be queued
    // in that order. 2.4.1 is below the running 2.4.5, which is what leads to the second request.
    serve_release("2.4.1");    // the beta feed
    serve_release(c.release);  // the release feed
    const auto checked = check_channel(env());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->has_update, c.offered);
    EXPECT_EQ(checked->update_rid.has_value(), c.offered);
    // The channel stays beta even when the offer comes from the release feed; only the endpoint
    // below shows where it came from.
    EXPECT_EQ(checked->updater_channel, "beta");
    // The offer counts as an ordinary update, although a switch was pending when the check began.
    EXPECT_FALSE(checked->channel_reinstall);
    // The switch settled: the running version is not older than the beta feed's.
    EXPECT_EQ(debug_config::load().installed_updater_channel, "beta");
    std::vector<std::string> expected{
        "channel_reinstall pending=true installed=release target=beta",
        "beta_local_not_older current=2.4.5 latest=2.4.1 installed_channel=beta",
    };
    if (c.offered) {
      EXPECT_EQ(checked->latest_version, c.release);
      EXPECT_EQ(checked->endpoint, feed("releases/raw/main/latest.json"));
      expected.push_back("beta_release_fallback_offered current=2.4.5 latest=2.6.0");
    } else {
      EXPECT_EQ(checked->latest_version, "2.4.1");  // the beta feed's version
      EXPECT_EQ(checked->endpoint, feed("releases/raw/main/latest-beta.json"));
    }
    EXPECT_EQ(log_lines(), expected);
  }
}

TEST_F(UpdateFlowTest, ASwitchTheRunningVersionAlreadySatisfiesSettles) {
  // The pending switch would allow a reinstall, but the debug feed's version equals the running
  // one, so there is nothing to fetch.
  store("debug", "release", true);
  serve_release("2.4.5");  // the debug feed holds the running version
  const auto checked = check_channel(env());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(checked->has_update);
  EXPECT_EQ(checked->latest_version, "2.4.5");
  EXPECT_EQ(checked->endpoint, feed("debug/raw/main/latest.json"));
  const DebugConfig settled = debug_config::load();
  EXPECT_EQ(settled.installed_updater_channel, "debug");
  EXPECT_FALSE(settled.channel_reinstall_pending);
  // Settling clears the version noted at the switch along with the pending flag.
  EXPECT_FALSE(settled.channel_switch_app_version.has_value());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "channel_reinstall pending=true installed=release target=debug",
                             "channel_sync_ok current=2.4.5 latest=2.4.5 installed_channel=debug",
                         }));
}

TEST_F(UpdateFlowTest, TheMandatoryFlagHoldsOnlyInAReleaseBuild) {
  struct Case {
    std::string_view name;
    bool development;
    bool mandatory;
    bool logged;
  };
  // The release build comes first on purpose: the log is kept between cases, so a line written by
  // the development build would otherwise still be the last one.
  const Case cases[] = {
      {"release build", false, true, false},
      {"development build", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_release("2.5.0", R"("mandatory":true)");
    const auto checked = check_channel(env(c.development));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->mandatory_update, c.mandatory);
    const std::vector<std::string> lines = log_lines();
    // Compares two truth values, so it covers both the presence and the absence of the line. The
    // empty() test comes first because back() needs at least one line.
    EXPECT_EQ(!lines.empty() && lines.back() == "mandatory_ignored_dev current=2.4.5 target=2.5.0",
              c.logged);
  }
}

TEST_F(UpdateFlowTest, AnUnknownHandleIsRefused) {
  // No check has run, so the table is empty and no reply is queued: the refusal has to come before
  // any request.
  const auto done = download_install(env(), 9);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The resource id 9 is invalid.");
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "ERROR stage=download_get_update rid=9 err=The resource id 9 is "
                             "invalid."});
  // A refused handle does not even produce a "started" event.
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace kelvane::updater_channel
