/*
 * Runs texts through one shared list of secrets and compares what comes back after hiding. The
 * list holds a key, a longer secret that begins with that key, and an empty string, so each row
 * also shows that the other entries do no harm.
 */
#include "engine/capabilities/provider/secret_list.h"

#include <gtest/gtest.h>

#include <string>

namespace vintrel::provider {
namespace {

TEST(SecretListTest, HidesEveryKnownSecretAndEveryBearerToken) {
  SecretList secrets("sk-abc");
  // Replacing the shorter key first would turn "sk-abc-longer" into "***-longer" and leak the
  // tail.
  secrets.add("sk-abc-longer");
  // An empty secret matches at every position, so "plain text" must still come back unchanged.
  secrets.add("");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"no secret", "plain text", "plain text"},
      {"the key twice", "sk-abc and sk-abc", "*** and ***"},
      {"a longer secret holding the key is hidden whole", "got sk-abc-longer", "got ***"},
      {"a bearer token in JSON", R"({"auth":"Bearer tok.1-2"})", R"({"auth":"Bearer ***"})"},
      {"any case, and several", "bearer a; BEARER b", "bearer ***; BEARER ***"},
      {"a bare word bearer", "the bearer  ", "the bearer  "},
      {"already hidden", "Bearer ***", "Bearer ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secrets.hide(c.text), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::provider
