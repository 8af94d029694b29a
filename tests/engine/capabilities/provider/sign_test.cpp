/*
 * Checks request signing from three sides: the code string that each error kind maps to, what a
 * signer does about an unauthorized answer when it adds no recovery of its own, and how signed
 * headers and a bearer token are merged into an HTTP request. The last part also checks that what
 * was merged is marked as secret, since hiding credentials later depends on it.
 */
#include "engine/capabilities/provider/sign.h"

#include <gtest/gtest.h>

namespace vintrel::provider {
namespace {

using http::HttpRequest;

// Overrides `sign` alone, so `recover_unauthorized` below runs the base class's default.
class FixedSigner final : public RequestSigner {
 public:
  Result<SignedAuth, RequestSigningError> sign(std::string_view) override { return SignedAuth{}; }
};

TEST(RequestSigningErrorTest, EachKindHasItsCode) {
  struct Case {
    SigningErrorKind kind;
    std::string_view code;
  };
  const Case cases[] = {
      {SigningErrorKind::AuthenticationUnavailable, "authentication_unavailable"},
      {SigningErrorKind::RequestSigningFailed, "request_signing_failed"},
      {SigningErrorKind::AuthenticationRefreshTransient, "authentication_refresh_transient"},
      {SigningErrorKind::AuthenticationExpired, "authentication_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ((RequestSigningError{.kind = c.kind, .message = "m"}).code(), c.code);
  }
}

TEST(RequestSignerTest, DefaultRecoveryDoesNotRecover) {
  FixedSigner signer;
  // Two results are possible here: the call itself succeeds, and its value says that nothing was
  // recovered.
  auto recovered = signer.recover_unauthorized(SignedAuth{}, CancellationToken::never());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, UnauthorizedRecovery::NotRecovered);
}

TEST(ApplySignedAuthTest, SignerBearerReplacesTheKeyAndEveryValueIsSecret) {
  struct Case {
    const char* name;
    std::optional<std::string> bearer;
    std::string expected_authorization;
  };
  const Case cases[] = {
      {"signer bearer", "signed-token", "Bearer signed-token"},
      {"configured key", std::nullopt, "Bearer sk-configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedAuth auth{.headers = {{"x-key-id", "kid-1"}, {"x-signature", "sig-2"}},
                          .bearer = c.bearer,
                          .opaque = std::nullopt};
    const HttpRequest request =
        apply_signed_auth(HttpRequest::post("https://h/v1", "{}"), auth, "sk-configured");
    // One Authorization header plus the two signed ones; sending the configured key beside the
    // signer's bearer would make four.
    ASSERT_EQ(request.headers().size(), 3u);
    EXPECT_EQ(request.headers()[0].name, "Authorization");
    EXPECT_EQ(request.headers()[0].value, c.expected_authorization);
    EXPECT_EQ(request.headers()[1].name, "x-key-id");
    EXPECT_EQ(request.headers()[2].value, "sig-2");
    for (const HttpRequest::Header& header : request.headers()) EXPECT_TRUE(header.sensitive);
    const std::string token = c.bearer.value_or("sk-configured");
    // The secret is the bare token, without the "Bearer " that the header value carries: "Bearer
    // signed-token" is sent, "signed-token" is listed. The order follows the headers.
    EXPECT_EQ(request.secrets(), (std::vector<std::string>{token, "kid-1", "sig-2"}));
  }
}

}  // namespace
}  // namespace vintrel::provider
