#include "app/context/app_context.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvane::context {
namespace {

TEST(AppContextTest, HoldsTheConfigurationTheBundleTheIconAndTheAuthority) {
  auto context = app_context(std::make_unique<NoFrontendBundle>());
  ASSERT_TRUE(context) << context.error();
  EXPECT_NE(context->config.window("main"), nullptr);
  EXPECT_EQ(context->default_window_icon, &default_window_icon());
  EXPECT_EQ(context->package.name, "Kelvane");
  EXPECT_EQ(to_string(context->package.version), "2.4.5");
  EXPECT_EQ(context->ipc_pattern, IpcPattern::Direct);
  EXPECT_EQ(context->authority.allowed_commands().size(), 128U);
  // A build without an embedded front end serves no page rather than a made-up one.
  EXPECT_FALSE(context->frontend_bundle().get("/index.html"));
  EXPECT_TRUE(context->frontend_bundle().policy_hashes("/index.html").empty());
}

TEST(AppContextTest, RefusesToBeBuiltWithoutABundle) {
  const auto context = app_context(nullptr);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "the front-end bundle is missing");
}

}  // namespace
}  // namespace kelvane::context
