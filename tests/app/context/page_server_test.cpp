#include "app/context/page_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/context/embedded_bundle.h"
#include "tests/app/context/fixture_bundle.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kelvane::context {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::read_file;

// A bundle over files in memory, for documents that the fixture front end has no reason to hold.
class MapBundle final : public FrontendBundle {
 public:
  MapBundle(std::map<std::string, std::string> files, std::vector<PolicyHash> hashes)
      : files_(std::move(files)), hashes_(std::move(hashes)) {}
  std::optional<std::string> get(std::string_view key) const override {
    const auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<BundleEntry> entries() const override { return {}; }
  std::vector<PolicyHash> policy_hashes(std::string_view /*document_key*/) const override {
    return hashes_;
  }

 private:
  std::map<std::string, std::string> files_;
  std::vector<PolicyHash> hashes_;
};

NonceSource counting_nonces() {
  return [next = std::uint64_t{0}]() mutable -> std::optional<std::uint64_t> {
    return ++next;
  };
}

std::string origin(std::string_view path) {
  return std::string(kAppOrigin) + std::string(path);
}

TEST(PageServerTest, RequestPathCutsDecodesAndDefaultsToTheEntryDocument) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {origin("/"), "index.html"},
      {origin(""), "index.html"},
      {"/", "index.html"},
      {"", "index.html"},
      {origin("/chat/x?y#z"), "chat/x"},
      {origin("/chat/x#z?y"), "chat/x"},
      {origin("/?next=/settings"), "index.html"},
      {origin("/assets/a.js/"), "assets/a.js"},
      {origin("/assets/a.js//"), "assets/a.js/"},  // only one trailing "/" goes
      {origin("//assets/a.js"), "/assets/a.js"},   // only one leading "/" goes
      {origin("/assets/icon%20sprite.svg"), "assets/icon sprite.svg"},
      {origin("/%E4%BD%A0%E5%A5%BD"), "你好"},
      {origin("/%FFx"), "\xEF\xBF\xBDx"},
      {origin("/100%25/%zz/%4"), "100%/%zz/%4"},
      {"https://example.com/assets/a.js", "index.html"},  // another origin names nothing here
      {"//example.com/assets/a.js", "index.html"},
      {"kelvane-app://localhost.example.com/assets/a.js", "index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(request_path(c.url), c.expected);
  }
}

TEST(PageServerTest, ServesFilesRoutesAndFallbacksFromTheBundle) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  const ContentSecurityPolicy policy = content_security_policy();
  struct Case {
    std::string url;
    std::string key;
    std::string mime;
  };
  const Case cases[] = {
      {origin("/"), "/index.html", "text/html"},
      {origin(""), "/index.html", "text/html"},
      {origin("/chat/x?y#z"), "/index.html", "text/html"},  // a client-side route
      {origin("/assets/index-Bq3xK9_a.js"), "/assets/index-Bq3xK9_a.js", "text/javascript"},
      {origin("/assets/index-Bq3xK9_a.js/"), "/assets/index-Bq3xK9_a.js", "text/javascript"},
      {origin("/assets/Index-Bq3xK9_a.js"), "/index.html", "text/html"},
      {origin("/assets/index-C8pTq1Zw.css?v=2"), "/assets/index-C8pTq1Zw.css", "text/css"},
      {origin("/assets/icon%20sprite-Q1w2E3r4.svg"), "/assets/icon sprite-Q1w2E3r4.svg",
       "image/svg+xml"},
      {origin("/assets/KaTeX_Caligraphic-Regular-Di6jR-x-.woff2"),
       "/assets/KaTeX_Caligraphic-Regular-Di6jR-x-.woff2", "font/woff2"},
      {origin("/assets/logo-Hk2_9aQz.png"), "/assets/logo-Hk2_9aQz.png", "image/png"},
      {origin("/assets/complete-Hh7_Kk2L.wav"), "/assets/complete-Hh7_Kk2L.wav", "audio/wav"},
      {origin("/help"), "/help.html", "text/html"},          // p + ".html"
      {origin("/legal"), "/legal/index.html", "text/html"},  // p + "/index.html"
      {origin("/legal/"), "/legal/index.html", "text/html"},
      {"https://example.com/assets/logo-Hk2_9aQz.png", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto asset = serve(bundle, policy, c.url);
    ASSERT_TRUE(asset) << asset.error();
    EXPECT_EQ(asset->key, c.key);
    EXPECT_EQ(asset->mime_type, c.mime);
    EXPECT_EQ(asset->body, read_file(fixture_frontend_dir() / c.key.substr(1)));
    EXPECT_EQ(asset->content_security_policy.has_value(), c.key.ends_with(".html"));
  }
}

TEST(PageServerTest, EntryDocumentPolicyGainsTheScriptHashesAndNothingElse) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  const ContentSecurityPolicy policy = content_security_policy();
  const auto page = serve(bundle, policy, origin("/"));
  ASSERT_TRUE(page) << page.error();

  ContentSecurityPolicy expected = policy;
  for (CspDirective& directive : expected.directives) {
    if (directive.name != "script-src") continue;
    for (const PolicyHash& hash : bundle.policy_hashes("/index.html")) {
      directive.sources.push_back(hash.source);
    }
  }
  EXPECT_EQ(page->content_security_policy, expected.text());
  EXPECT_NE(page->content_security_policy->find("; script-src 'self' 'wasm-unsafe-eval' 'sha256-"),
            std::string::npos);
  EXPECT_NE(page->content_security_policy->find("; style-src 'self' 'unsafe-inline'; "),
            std::string::npos);
}

TEST(PageServerTest, AnotherDocumentsPolicyAlsoAllowsItsInlineScript) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  const auto page = serve(bundle, content_security_policy(), origin("/legal"));
  ASSERT_TRUE(page) << page.error();
  const std::vector<PolicyHash> hashes = bundle.policy_hashes("/legal/index.html");
  ASSERT_EQ(hashes.size(), 5U);
  EXPECT_NE(page->content_security_policy->find(hashes.back().source + "; frame-src"),
            std::string::npos);
}

TEST(PageServerTest, EachFallbackIsLoggedAndADirectHitIsNot) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  LogCapture logs;
  ASSERT_TRUE(serve(bundle, content_security_policy(), origin("/assets/logo-Hk2_9aQz.png")));
  EXPECT_TRUE(logs.lines().empty());

  ASSERT_TRUE(serve(bundle, content_security_policy(), origin("/chat/x?y#z")));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[frontend-bundle] asset `chat/x` not found; trying `chat/x.html`",
                              "[frontend-bundle] asset `chat/x.html` not found; trying "
                              "`chat/x/index.html`",
                              "[frontend-bundle] asset `chat/x` not found; serving the entry "
                              "document index.html instead",
                          }));
}

TEST(PageServerTest, PlaceholdersBecomeFreshNoncesThatThePolicyAllows) {
  const std::string document =
      std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
      "\">a()</script><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
      "\">b()</script><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">p{}</style>";
  const MapBundle bundle({{"/index.html", document}}, {{PolicyHashKind::Script, "'sha256-s'"},
                                                       {PolicyHashKind::Style, "'sha256-t'"}});
  const auto page = serve(bundle, content_security_policy(), origin("/"), counting_nonces());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "<script nonce=\"1\">a()</script><script nonce=\"2\">b()</script>"
                        "<style nonce=\"3\">p{}</style>");
  const std::string& csp = *page->content_security_policy;
  EXPECT_NE(csp.find("; style-src 'self' 'unsafe-inline' 'nonce-3' 'sha256-t'; "),
            std::string::npos);
  EXPECT_NE(csp.find("; script-src 'self' 'wasm-unsafe-eval' 'nonce-1' 'nonce-2' 'sha256-s'; "),
            std::string::npos);
}

TEST(PageServerTest, AMissingDirectiveIsCreatedAtTheEnd) {
  const MapBundle bundle({{"/index.html", "<p>"}}, {{PolicyHashKind::Script, "'sha256-s'"}});
  const ContentSecurityPolicy policy{{CspDirective{"default-src", {"'self'"}}}};
  const auto page = serve(bundle, policy, origin("/"), counting_nonces());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->content_security_policy, "default-src 'self'; script-src 'sha256-s'");
}

TEST(PageServerTest, FailsRatherThanServeAPageWithoutItsParts) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> files;
    NonceSource nonces;
    std::string error;
  };
  const Case cases[] = {
      {"no entry document",
       {{"/a.js", "x"}},
       counting_nonces(),
       "the front-end bundle has neither `chat/x` nor the entry document index.html"},
      {"no randomness for a nonce",
       {{"/index.html", std::string(kScriptNoncePlaceholder)}},
       [] { return std::optional<std::uint64_t>(); },
       "no random nonce could be drawn for the policy of `/index.html`"},
  };
  const LogCapture logs;  // the fall-backs' lines, checked elsewhere
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MapBundle bundle(c.files, {});
    const auto page = serve(bundle, content_security_policy(), origin("/chat/x"), c.nonces);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.error);
  }
}

TEST(PageServerTest, ADocumentThatIsNotUtf8IsServedWithReplacements) {
  const MapBundle bundle({{"/index.html", "<p>\xFF</p>"}}, {});
  const auto page = serve(bundle, content_security_policy(), origin("/"), counting_nonces());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "<p>\xEF\xBF\xBD</p>");
  // Nothing to add: the policy goes out as configured.
  EXPECT_EQ(page->content_security_policy, content_security_policy().text());
}

TEST(PageServerTest, RandomNoncesDiffer) {
  const auto first = random_nonce();
  const auto second = random_nonce();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace kelvane::context
