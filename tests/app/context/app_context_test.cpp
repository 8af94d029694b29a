/*
 * Builds the application context from the compiled-in front-end bundle and reads back the values
 * it carries. A null bundle has to come back as an error text and not as a half-built context.
 */
#include "app/context/app_context.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/context/embedded_bundle.h"

namespace kelvane::context {
namespace {

TEST(AppContextTest, HoldsTheConfigurationTheBundleTheIconAndTheAuthority) {
  auto context = app_context(app_frontend_bundle());
  ASSERT_TRUE(context) << context.error();
  EXPECT_NE(context->config.window("main"), nullptr);
  // Compares addresses, so the context must point at the one shared icon object and not at an
  // equal copy.
  EXPECT_EQ(context->default_window_icon, &default_window_icon());
  EXPECT_EQ(context->package.name, "Kelvane");
  EXPECT_EQ(to_string(context->package.version), "2.4.5");
  EXPECT_EQ(context->ipc_pattern, IpcPattern::Direct);
  EXPECT_EQ(context->authority.allowed_commands().size(), 128U);
  // The bundle moved in is the one the shell serves the window from.
  EXPECT_TRUE(context->frontend_bundle().get("/index.html"));
}

TEST(AppContextTest, RefusesToBeBuiltWithoutABundle) {
  const auto context = app_context(nullptr);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "the front-end bundle is missing");
}

}  // namespace
}  // namespace kelvane::context
