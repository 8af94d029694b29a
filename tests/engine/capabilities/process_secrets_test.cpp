#include "engine/capabilities/process_secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace vintrel::capabilities {
namespace {

using kelvane::testing::run_program;
using kelvane::testing::TempDir;

constexpr std::string_view kApiKey = "exa-secret-4711";
constexpr std::string_view kBotToken = "bot-secret-0815";

// The child takes its secrets as `main` does and lets bash read /proc/$PPID/environ: neither the
// values nor the names are left there, bash inherits none of them, and the values stay readable
// in memory.
TEST(ProcessSecretsTest, AShellChildFindsNoSecretInItsParentsEnvironment) {
  const TempDir home;
  const char* path = std::getenv("PATH");
  const kelvane::testing::ChildResult child =
      run_program({kelvane::test_paths::kSecretsChild},
                  {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                   "HOME=" + home.path().native(), "EXA_API_KEY=" + std::string(kApiKey),
                   "TELEGRAM_BOT_TOKEN=" + std::string(kBotToken), "KELVANE_HARMLESS=visible"},
                  "", home.path());
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_TRUE(child.out.starts_with("taken=2 dumpable=0 kept=" + std::string(kApiKey) + "\n"))
      << child.out;
  const std::string seen = child.out.substr(child.out.find('\n') + 1);
  EXPECT_EQ(seen.find(kApiKey), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kBotToken), std::string::npos) << seen;
  EXPECT_EQ(seen.find("EXA_API_KEY="), std::string::npos) << seen;
  EXPECT_NE(seen.find("KELVANE_HARMLESS=visible"), std::string::npos) << seen;
  EXPECT_NE(seen.find("child sees: nothing"), std::string::npos) << seen;
}

TEST(ProcessSecretsTest, AnUnsetSecretHasNoValue) {
  EXPECT_EQ(process_secret("EXA_API_KEY_NOT_A_SECRET"), std::nullopt);
}

}  // namespace
}  // namespace vintrel::capabilities
