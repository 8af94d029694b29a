/*
 * Checks when connections are held to TLS 1.2: through the VINTREL_TLS_MAX variable, which acts on
 * every address tried here, or through a process-wide fallback flag, which acts on https addresses
 * of managed domains. ScopedEnv puts the variable into a known state for each case and restores it
 * afterwards. The flag has no such guard, so its test needs a process where nothing has raised it
 * yet.
 */
#include "engine/config/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/config/endpoints.h"

namespace vintrel::config {
namespace {

// Sets or clears one environment variable for the duration of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before set runs, because setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvForcesTls12Test, AcceptsOnlyTheNamesOfVersionOnePointTwo) {
  struct Case {
    std::optional<std::string> value;
    bool caps;
  };
  // Letter case and surrounding blanks do not matter, but a bare "12" does not count. The last
  // value is split in two because a hex escape swallows the hex digits after it: \xFF1 would be
  // read as one escape.
  const Case cases[] = {
      {std::nullopt, false},
      {"1.2", true},
      {"  TLSv1.2 \t", true},
      {"tls1.2", true},
      {"TLS1.2", true},
      {"1.3", false},
      {"tlsv1.3", false},
      {"12", false},
      {"", false},
      {"  ", false},
      {"v1.2", false},
      {"\xFF"
       "1.2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const ScopedEnv env("VINTREL_TLS_MAX", c.value);
    EXPECT_EQ(env_forces_tls12(), c.caps);
  }
}

TEST(ShouldCapUrlTest, EnvironmentCapsEveryAddress) {
  const ScopedEnv env("VINTREL_TLS_MAX", "1.2");
  EXPECT_TRUE(should_cap_url("https://example.org/v1"));
  EXPECT_TRUE(should_cap_url("http://127.0.0.1:8080"));
  EXPECT_TRUE(should_cap_url("not a url"));
}

// The flag cannot be lowered, so one test walks through the states in order.
TEST(ShouldCapUrlTest, FallbackFlagCapsOnlyHttpsManagedAddresses) {
  const ScopedEnv env("VINTREL_TLS_MAX", std::nullopt);
  const auto& domains = tls_fallback_domains();
  if (domains.empty()) GTEST_SKIP() << "VINTREL_TRUSTED_HOSTS leaves no managed host";
  // The api. prefix checks that a subdomain of a managed domain counts too.
  const std::string managed = "https://api." + domains.front() + "/v1/chat/completions";
  const std::string plain = "http://api." + domains.front() + "/v1/chat/completions";

  ASSERT_FALSE(tls12_fallback_active());
  EXPECT_FALSE(should_cap_url(managed));

  set_tls12_fallback();
  EXPECT_TRUE(tls12_fallback_active());
  EXPECT_TRUE(should_cap_url(managed));
  EXPECT_FALSE(should_cap_url(plain));
  EXPECT_FALSE(should_cap_url("https://example.org/v1"));

  set_tls12_fallback();
  EXPECT_TRUE(tls12_fallback_active());
}

}  // namespace
}  // namespace vintrel::config
