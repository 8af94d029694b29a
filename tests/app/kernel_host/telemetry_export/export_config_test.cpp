// The exporter's settings, permission, identity block and request signing: the environment rules
// case by case, the user's own switch in the interface preferences, the machine's real platform,
// and signatures checked against the openssl program.
#include "app/kernel_host/telemetry_export/export_config.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/telemetry_env/telemetry_env.h"
#include "app/ui_preferences/ui_preferences.h"
#include "engine/toolkit/base64.h"
#include "tests/app/kernel_host/telemetry_export/export_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/fake_collector.h"

namespace kelvane::telemetry_export {
namespace {

// Two functions read the same environment here: one answers yes or no, the other names the
// variable that forbids export, with no name read as "". The two variables follow different rules.
// DO_NOT_TRACK forbids by being present, so even "0" or an empty value counts, while
// KELVANE_TELEMETRY forbids only with exactly "0".
TEST(ExportPermission, FollowsDoNotTrackAndTheSwitchVariable) {
  struct Case {
    std::string_view name;
    Vars vars;
    bool allowed;
    std::string_view hold;
  };
  // A DO_NOT_TRACK value that is not valid UTF-8 has no effect, as if the variable were unset.
  // With both variables set, DO_NOT_TRACK is the one named.
  const Case cases[] = {
      {"nothing set", {}, true, ""},
      {"DO_NOT_TRACK empty", {{"DO_NOT_TRACK", ""}}, false, "DO_NOT_TRACK"},
      {"DO_NOT_TRACK 0", {{"DO_NOT_TRACK", "0"}}, false, "DO_NOT_TRACK"},
      {"DO_NOT_TRACK not text", {{"DO_NOT_TRACK", "\xff\xfe"}}, true, ""},
      {"KELVANE_TELEMETRY 0", {{"KELVANE_TELEMETRY", "0"}}, false, "KELVANE_TELEMETRY"},
      {"both", {{"KELVANE_TELEMETRY", "0"}, {"DO_NOT_TRACK", "1"}}, false, "DO_NOT_TRACK"},
      {"KELVANE_TELEMETRY false", {{"KELVANE_TELEMETRY", "false"}}, true, ""},
      {"KELVANE_TELEMETRY 00", {{"KELVANE_TELEMETRY", "00"}}, true, ""},
      {"KELVANE_TELEMETRY blank 0", {{"KELVANE_TELEMETRY", " 0"}}, true, ""},
      {"KELVANE_TELEMETRY empty", {{"KELVANE_TELEMETRY", ""}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_allows_export(env_of(c.vars)), c.allowed);
    // The settings name the variable that holds the switch off.
    EXPECT_EQ(environment_export_hold(env_of(c.vars)).value_or(""), c.hold);
  }
}

class UserSwitchTest : public ExportTest {};

// One env serves the whole test while the saved preference changes under it, so telemetry_enabled
// has to read the preference afresh on each call. An answer kept from the first call would fail
// the second check.
TEST_F(UserSwitchTest, TheSettingTurnsExportOffAndOnAgain) {
  const Environment env = env_of({});
  // Nothing has been saved by the test yet, so this is the default: on.
  EXPECT_TRUE(telemetry_enabled(env));
  ASSERT_TRUE(ui_preferences::save({.telemetry_enabled = false}));
  EXPECT_FALSE(telemetry_enabled(env));
  EXPECT_FALSE(ui_preferences::load().telemetry_enabled);
  ASSERT_TRUE(ui_preferences::save({.telemetry_enabled = true}));
  EXPECT_TRUE(telemetry_enabled(env));
  // The preference is on at this point, so the refusal comes from the variable alone: the user's
  // switch cannot override the environment.
  EXPECT_FALSE(telemetry_enabled(env_of({{"DO_NOT_TRACK", "1"}})));
}

// A number that cannot be read in full falls back to its default without an error. Blanks around a
// key id are treated by origin: the built-in id is trimmed, while one from the environment is kept
// as written unless it is blank throughout.
TEST(ExportSettings, NumbersAndKeysFallBackToTheirDefaults) {
  const SigningSettings defaults{.key_id = " built-in-id ", .sign_key = "a2V5"};
  struct Case {
    std::string_view name;
    Vars vars;
    std::size_t batch;
    std::size_t interval;
    std::optional<std::string> key_id;
  };
  // Zero is a number like any other and is kept, not taken as unset. "250 " fails on its last
  // character, and 99999999999999999999 is above the 64-bit maximum of 18446744073709551615, so
  // both give 500.
  const Case cases[] = {
      {"nothing set", {}, 500, 60, "built-in-id"},
      {"plus sign", {{"KELVANE_TELEMETRY_BATCH", "+250"}}, 250, 60, "built-in-id"},
      {"zero",
       {{"KELVANE_TELEMETRY_BATCH", "0"}, {"KELVANE_TELEMETRY_INTERVAL", "0"}},
       0,
       0,
       "built-in-id"},
      {"trailing blank", {{"KELVANE_TELEMETRY_BATCH", "250 "}}, 500, 60, "built-in-id"},
      {"negative", {{"KELVANE_TELEMETRY_BATCH", "-5"}}, 500, 60, "built-in-id"},
      {"empty", {{"KELVANE_TELEMETRY_BATCH", ""}}, 500, 60, "built-in-id"},
      {"lone plus", {{"KELVANE_TELEMETRY_INTERVAL", "+"}}, 500, 60, "built-in-id"},
      {"20 digits", {{"KELVANE_TELEMETRY_BATCH", "99999999999999999999"}}, 500, 60, "built-in-id"},
      {"interval", {{"KELVANE_TELEMETRY_INTERVAL", "5"}}, 500, 5, "built-in-id"},
      {"blank key id", {{"KELVANE_TELEMETRY_KEY_ID", "   "}}, 500, 60, "built-in-id"},
      {"key id with blanks kept", {{"KELVANE_TELEMETRY_KEY_ID", " k-1 "}}, 500, 60, " k-1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExportConfig config = ExportConfig::from_env(env_of(c.vars), defaults);
    EXPECT_EQ(config.batch, c.batch);
    EXPECT_EQ(config.interval_secs, c.interval);
    EXPECT_EQ(config.key_id, c.key_id);
    // No row sets a key in the environment, so the built-in one must come through unchanged each
    // time.
    EXPECT_EQ(config.key_b64, "a2V5");
  }
  // A built-in id made of blanks trims to nothing and becomes nullopt, not an empty string.
  // signed_headers depends on that difference to tell a missing value from a present one.
  const ExportConfig blank = ExportConfig::from_env(env_of({}), {.key_id = " ", .sign_key = ""});
  EXPECT_EQ(blank.key_id, std::nullopt);
  EXPECT_EQ(blank.key_b64, std::nullopt);
}

// Base64 turns 3 bytes into 4 characters: 30 of the 32 bytes give 40 characters, and the last 2
// bytes give 4 more with padding, hence 44.
TEST(ExportSettings, TheBuiltInKeyIsAFifteenCharacterIdAndThirtyTwoBytes) {
  const SigningSettings built_in;
  EXPECT_EQ(built_in.key_id.size(), 15u);
  ASSERT_EQ(built_in.sign_key.size(), 44u);
  auto key = vintrel::base64::decode(built_in.sign_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
}

// The rows fix the order of preference: LC_ALL before LC_MESSAGES and LANG, and LANG before
// LANGUAGE. A value that is C, POSIX or empty before its dot is passed over and the search goes
// on. "zh_CN.UTF-8" is cut at the dot and becomes "zh-CN"; "ja_JP:en_US" gives its first entry,
// "ja-JP".
TEST(ExportIdentity, LocaleIsTakenFromTheFirstUsableVariable) {
  struct Case {
    std::string_view name;
    Vars vars;
    std::optional<std::string> locale;
  };
  const Case cases[] = {
      {"LANG with encoding", {{"LANG", "en_US.UTF-8"}}, "en-US"},
      {"C skipped", {{"LC_ALL", "C"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, "zh-CN"},
      {"POSIX skipped", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "de-DE"},
      {"modifier kept", {{"LANG", "sr_RS@latin"}}, "sr-RS@latin"},
      {"nothing before the dot", {{"LANG", ".UTF-8"}, {"LANGUAGE", "fr_FR:en"}}, "fr-FR"},
      {"preferred languages", {{"LANGUAGE", "ja_JP:en_US"}}, "ja-JP"},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locale_from(env_of(c.vars)), c.locale);
  }
}

class EnvelopeTest : public ExportTest {};

// The uname values pass through the same os_name and arch_name as the expected result, so the test
// holds on any machine. That comparison alone would not notice a wrong mapping, which is why
// literal names follow where the build target is known.
TEST_F(EnvelopeTest, ReportsThisMachinesPlatformAndArchitecture) {
  struct utsname machine {};
  ASSERT_EQ(::uname(&machine), 0);
  const Envelope envelope = Envelope::from_runtime(env_of({{"LANG", "en_GB.UTF-8"}}));
  EXPECT_EQ(envelope.os, os_name(machine.sysname));
  EXPECT_EQ(envelope.arch, arch_name(machine.machine));
#if defined(__linux__)
  EXPECT_EQ(envelope.os, "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(envelope.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(envelope.arch, "aarch64");
#endif
  EXPECT_EQ(envelope.product_id, "kelvane");
  EXPECT_EQ(envelope.mode, "desktop");
  EXPECT_EQ(envelope.app_version, "2.4.5");
  EXPECT_EQ(envelope.locale, "en-GB");
  EXPECT_EQ(envelope.device_id.size(), 36u);
  EXPECT_EQ(envelope.launch_id.size(), 36u);
  // These names are mapped directly, so the macOS spellings are covered on a Linux machine too.
  EXPECT_EQ(os_name("Darwin"), "macos");
  EXPECT_EQ(arch_name("arm64"), "aarch64");
}

// Scheme and host are dropped, a query stays part of the signed path, and a path with nothing left
// becomes "/". "/api/v1/events//" shows that the whole run of slashes goes, not just the last one.
TEST(RequestSigning, SignsThePathWithoutItsTrailingSlashes) {
  struct Case {
    std::string_view url;
    std::string_view path;
  };
  const Case cases[] = {
      {"https://t.example/api/v1/events", "/api/v1/events"},
      {"https://t.example/api/v1/events/", "/api/v1/events"},
      {"https://t.example", "/"},
      {"https://t.example/", "/"},
      {"https://t.example/api/v1/events?x=1", "/api/v1/events?x=1"},
      {"/api/v1/events//", "/api/v1/events"},
      {"", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(signing_path(c.url), c.path);
  }
}

class SigningTest : public ::testing::Test {
 protected:
  // The signing switch is global to the process, so a test that turned it off would change the
  // tests after it. TearDown also runs after a failed assertion.
  void TearDown() override { telemetry_env::set_telemetry_signing_enabled(true); }
  // A fixed time makes the timestamp header predictable: this many milliseconds must appear as
  // "1700000000042".
  vintrel::ManualClock clock_{vintrel::WallTime(std::chrono::milliseconds(1'700'000'000'042))};
};

// The test rebuilds the request as a collector would receive it from the six returned headers,
// then has check_signature compute the HMAC independently. An empty result means agreement.
TEST_F(SigningTest, HeadersCarryAnHmacThatOpensslAgreesWith) {
  ASSERT_TRUE(kelvane::testing::find_program("openssl"))
      << "the openssl program is not installed (scripts/setup)";
  // 0x00..0x1f, with blanks and a line feed around it that the decoder ignores.
  const ExportConfig config{.key_id = " kid ",
                            .key_b64 = " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"};
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  for (const std::string& body : {std::string("{\"a\":1}\n"), std::string()}) {
    SCOPED_TRACE(body);
    auto headers =
        config.signed_headers("http://127.0.0.1:9/api/v1/events/", "dev-1", body, clock_);
    ASSERT_TRUE(headers) << headers.error();
    // The checks below index into the headers, so a short list has to end the test here.
    ASSERT_EQ(headers->size(), 6u);
    const std::vector<std::string> names = {"X-Kelvane-KeyId",        "X-Kelvane-Ts",
                                            "X-Kelvane-Nonce",        "X-Kelvane-Sign",
                                            "X-Kelvane-Sign-Version", "X-Kelvane-Device-Id"};
    // The target has no trailing slash although the URL passed in has one. The signature matches
    // only if the slash was removed before signing.
    kelvane::testing::RecordedRequest request;
    request.method = "POST";
    request.target = "/api/v1/events";
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ((*headers)[i].first, names[i]);
      request.headers.push_back((*headers)[i]);
    }
    request.body = body;
    // The id is sent with its blanks, unlike the key, whose surrounding blanks vanish in decoding.
    EXPECT_EQ((*headers)[0].second, " kid ");
    EXPECT_EQ((*headers)[1].second, "1700000000042");
    // The nonce changes from call to call, so only its length can be pinned.
    EXPECT_EQ((*headers)[2].second.size(), 24u);
    EXPECT_EQ((*headers)[5].second, "dev-1");
    EXPECT_EQ(kelvane::testing::FakeCollector::check_signature(request, key_hex), "");
  }
}

// Signing off, or neither id nor key, gives success with no headers. Having just one of the two is
// an error that names the missing variable, so a half-finished setup is reported rather than sent
// unsigned.
TEST_F(SigningTest, ConfigurationFaultsAndTheSwitchDecideWhetherToSign) {
  struct Case {
    std::string_view name;
    bool sign_on;
    std::optional<std::string> key_id;
    std::optional<std::string> key;
    std::optional<std::size_t> headers;  // none: an error starting with `error`
    std::string_view error;
  };
  const Case cases[] = {
      {"signing off", false, "k", "a2V5", 0, ""},
      {"no key material", true, std::nullopt, std::nullopt, 0, ""},
      {"no key", true, "k", std::nullopt, std::nullopt, "缺少 KELVANE_TELEMETRY_SIGN_KEY"},
      {"no key id", true, std::nullopt, "a2V5", std::nullopt, "缺少 KELVANE_TELEMETRY_KEY_ID"},
      {"not base64", true, "k", "not base64!", std::nullopt,
       "KELVANE_TELEMETRY_SIGN_KEY 不是合法 base64: "},
      {"both", true, "k", "a2V5", 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry_env::set_telemetry_signing_enabled(c.sign_on);
    const ExportConfig config{.key_id = c.key_id, .key_b64 = c.key};
    auto headers = config.signed_headers("https://t.example/api/v1/events", "d", "", clock_);
    // This asks whether a count is present, not whether it is nonzero: the rows with 0 belong
    // here, as a success with an empty list.
    if (c.headers) {
      ASSERT_TRUE(headers) << headers.error();
      EXPECT_EQ(headers->size(), *c.headers);
    } else {
      ASSERT_FALSE(headers);
      // Only the start is compared, because the decoder's own detail may follow the colon.
      EXPECT_TRUE(headers.error().starts_with(c.error)) << headers.error();
    }
  }
}

// The diagnostic is written to the export log, so it reports presence as yes or no. Comparing the
// whole string leaves no room for a value to slip in.
TEST_F(SigningTest, TheDiagnosticNamesNoKeyMaterial) {
  const ExportConfig config{.key_id = "secret-id", .key_b64 = "c2VjcmV0"};
  EXPECT_EQ(sign_diag(config), "sign_runtime=on key_id=yes key_b64=yes");
  telemetry_env::set_telemetry_signing_enabled(false);
  EXPECT_EQ(sign_diag(ExportConfig{.key_id = "", .key_b64 = std::nullopt}),
            "sign_runtime=off key_id=no key_b64=no");
}

class ExportLogTest : public ExportTest {};

TEST_F(ExportLogTest, LinesAreStampedAndTheLogLiesBesideTheDatabase) {
  EXPECT_EQ(db_path(), dir_.path() / "kelvane.db");
  EXPECT_EQ(export_log_path(), dir_.path() / "logs" / "telemetry-export.log");
  append_export_log("hello", clock_);
  std::ifstream in(*export_log_path());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // "[YYYY-MM-DD HH:MM:SS.mmm] hello"
  ASSERT_EQ(line.size(), 31u);
  EXPECT_EQ(line.front(), '[');
  // The characters are '[' at 0, the date at 1 to 10, a blank, the time at 12 to 19, then the
  // milliseconds at 20. Only the milliseconds are compared, which no time zone changes.
  EXPECT_EQ(line.substr(20, 4), ".123");
  EXPECT_EQ(line.substr(24), "] hello");
}

}  // namespace
}  // namespace kelvane::telemetry_export
