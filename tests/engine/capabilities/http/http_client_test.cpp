#include "engine/capabilities/http/http_client.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/loopback_http_server.h"
#include "tests/support/test_tls.h"
#include "tests/support/watched_clock.h"

namespace vintrel::http {
namespace {

using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ServerIdentity;
using kelvane::testing::TestCertificateAuthority;
using kelvane::testing::WatchedClock;
using std::chrono::seconds;

SharedHttpClient build(HttpClientBuilder builder = {}) {
  auto client = builder.build();
  EXPECT_TRUE(client);
  return client ? *client : nullptr;
}

std::string read_all(HttpResponse& response) {
  std::string body;
  while (true) {
    ChunkRead read = response.read_chunk(Clock::real(), std::nullopt, CancellationToken::never());
    if (auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      body += chunk->bytes;
      continue;
    }
    EXPECT_TRUE(read.is<ChunkRead::End>());
    return body;
  }
}

RootCertificate root_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return RootCertificate(cert);
}

// The chain's texts joined with ": ", for messages of failed checks.
std::string chain_text(const HttpError& error) {
  std::string text;
  for (const ErrorLink& link : error.chain) {
    if (!text.empty()) text += ": ";
    text += link.text;
  }
  return text;
}

// What the chain says of how the connection ended: the I/O kind of the first link that names one,
// and whether a link says the message was cut short.
struct ConnectionEnd {
  std::optional<IoErrorKind> io_kind;
  bool incomplete = false;
  friend bool operator==(const ConnectionEnd&, const ConnectionEnd&) = default;
};
ConnectionEnd connection_end(const HttpError& error) {
  ConnectionEnd end;
  for (const ErrorLink& link : error.chain) {
    if (link.io_kind && !end.io_kind) end.io_kind = link.io_kind;
    end.incomplete = end.incomplete || link.incomplete_message;
  }
  return end;
}

class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackHttpServer server_;
  WatchedClock clock_;
  CancellationToken cancel_;
};

TEST_F(HttpClientTest, SendsTheRequestAndStreamsTheBody) {
  server_.push(
      ConnectionScript::stream(200, {"hello ", "world"}, {{"Content-Type", "text/event-stream"}}));
  HttpRequest request = HttpRequest::post(server_.url("/v1/chat?x=1"), "{\"a\":1}");
  request.header("content-type", "application/json").header("x-empty", "").bearer_auth("sk-1");
  auto response = build()->send(std::move(request), seconds(90), clock_, cancel_);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->headers().get("content-type"), "text/event-stream");
  EXPECT_EQ(read_all(*response), "hello world");

  const std::vector<kelvane::testing::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat?x=1");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen.header("x-empty"), "");
  EXPECT_EQ(seen.header("user-agent"), "vintrel");
  EXPECT_EQ(seen.header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, HandsBackRedirectsWithoutFollowingThem) {
  LoopbackHttpServer elsewhere;
  server_.push(ConnectionScript::respond(307, "", {{"Location", elsewhere.url("/steal")}}));
  auto response =
      build()->send(HttpRequest::post(server_.url("/v1"), "{}").bearer_auth("sk-secret"),
                    std::nullopt, clock_, cancel_);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 307);
  EXPECT_EQ(elsewhere.connections(), 0u);
}

// libcurl alone would read "host\@other" as the user name "host\" at "other"; the client sends
// to the host before the backslash, as browsers and the managed-endpoint check read it.
TEST_F(HttpClientTest, ABackslashInTheAuthorityIsASlash) {
  LoopbackHttpServer elsewhere;
  const std::string other = "127.0.0.1:" + std::to_string(elsewhere.port());
  const std::string url =
      "http:\\\\127.0.0.1:" + std::to_string(server_.port()) + "\\@" + other + "/v1";
  server_.push(ConnectionScript::respond(200, "here"));
  HttpRequest request = HttpRequest::get(url);
  EXPECT_EQ(request.url(),
            "http://127.0.0.1:" + std::to_string(server_.port()) + "/@" + other + "/v1");
  auto response = build()->send(std::move(request), seconds(90), clock_, cancel_);
  ASSERT_TRUE(response);
  EXPECT_EQ(read_all(*response), "here");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/@" + other + "/v1");
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(HttpClientTest, HeaderTimeLimitRunsOnTheCallersClock) {
  auto gate = std::make_shared<Gate>();
  server_.push(ConnectionScript().read_request().wait(gate));
  auto sent = std::async(std::launch::async, [&] {
    return build()->send(HttpRequest::post(server_.url("/"), "{}"), seconds(90), clock_, cancel_);
  });
  ASSERT_TRUE(clock_.wait_for_pending(1));
  EXPECT_EQ(clock_.pending().front() - clock_.now(), seconds(90));
  clock_.advance(seconds(90));
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<SendError::HeadersTimedOut>());
}

TEST_F(HttpClientTest, CancellationAbortsTheTransferAtOnce) {
  server_.push(ConnectionScript().read_request().wait(std::make_shared<Gate>()));
  auto sent = std::async(std::launch::async, [&] {
    return build()->send(HttpRequest::post(server_.url("/"), "{}"), std::nullopt, clock_, cancel_);
  });
  ASSERT_TRUE(server_.wait_for_requests(1));
  cancel_.cancel();
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<SendError::Cancelled>());
}

TEST_F(HttpClientTest, DroppingTheResponseStopsAStreamThatHangs) {
  server_.push(
      ConnectionScript().read_request().head(200).chunk("a").wait(std::make_shared<Gate>()));
  auto response =
      build()->send(HttpRequest::post(server_.url("/"), "{}"), std::nullopt, clock_, cancel_);
  ASSERT_TRUE(response);
  ChunkRead first = response->read_chunk(clock_, std::nullopt, cancel_);
  ASSERT_TRUE(first.is<ChunkRead::Chunk>());
  // Leaving the scope joins the transfer thread; a transfer that ignored the drop would hang here.
}

TEST_F(HttpClientTest, MarksHowTheConnectionEnded) {
  struct Case {
    const char* name;
    ConnectionScript script;
    bool before_headers;
    ConnectionEnd end;
  };
  Case cases[] = {
      {"reset before the headers",
       ConnectionScript().read_request().reset(),
       true,
       {IoErrorKind::ConnectionReset, false}},
      {"closed before the headers",
       ConnectionScript().read_request().close(),
       true,
       {std::nullopt, true}},
      {"closed inside a chunked body",
       ConnectionScript().read_request().head(200).chunk("a").close(),
       false,
       {std::nullopt, true}},
      {"reset inside a body",
       ConnectionScript().read_request().head(200).chunk("a").reset(),
       false,
       {IoErrorKind::ConnectionReset, false}},
      {"closed inside a sized body",
       ConnectionScript()
           .read_request()
           .head(200, {{"Content-Length", "10"}}, false)
           .write("abc")
           .close(),
       false,
       {std::nullopt, true}},
  };
  const SharedHttpClient client = build();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(std::move(c.script));
    auto response =
        client->send(HttpRequest::post(server_.url("/"), "{}"), std::nullopt, clock_, cancel_);
    std::optional<HttpError> error;
    if (c.before_headers) {
      ASSERT_FALSE(response);
      ASSERT_TRUE(response.error().is<SendError::Transport>());
      error = response.error().get_if<SendError::Transport>()->error;
      EXPECT_TRUE(error->chain.front().text.starts_with("error sending request for url ("));
    } else {
      ASSERT_TRUE(response);
      ChunkRead read = response->read_chunk(clock_, std::nullopt, cancel_);
      while (read.is<ChunkRead::Chunk>())
        read = response->read_chunk(clock_, std::nullopt, cancel_);
      ASSERT_TRUE(read.is<ChunkRead::ReadError>());
      error = read.get_if<ChunkRead::ReadError>()->error;
      EXPECT_EQ(error->chain.front().text, "error reading response body");
    }
    EXPECT_EQ(connection_end(*error), c.end) << chain_text(*error);
    EXPECT_FALSE(error->connect) << chain_text(*error);
    EXPECT_FALSE(error->timeout) << chain_text(*error);
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionFailure) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  auto response = build()->send(HttpRequest::post(url, "{}"), std::nullopt, clock_, cancel_);
  ASSERT_FALSE(response);
  const HttpError& error = response.error().get_if<SendError::Transport>()->error;
  EXPECT_TRUE(error.connect);
  EXPECT_FALSE(error.proxy);
  EXPECT_EQ(connection_end(error), (ConnectionEnd{IoErrorKind::Other, false})) << chain_text(error);
  EXPECT_EQ(chain_text(error).find("failed to create underlying connection"), std::string::npos);
  EXPECT_NE(chain_text(error).find("(os error 111)"), std::string::npos) << chain_text(error);
}

TEST_F(HttpClientTest, ErrorBodyHidesTheRequestSecrets) {
  server_.push(
      ConnectionScript::respond(401, "{\"error\":\"invalid key sk-live-123456 for sig-abcdef\"}"));
  HttpRequest request = HttpRequest::post(server_.url("/"), "{}");
  request.bearer_auth("sk-live-123456").sensitive_header("x-signature", "sig-abcdef");
  auto response = build()->send(std::move(request), std::nullopt, clock_, cancel_);
  ASSERT_TRUE(response);
  auto body = response->read_error_body(1024 * 1024, clock_, std::nullopt, cancel_);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"error\":\"invalid key *** for ***\"}");
}

TEST_F(HttpClientTest, ErrorBodyBeyondTheLimitFails) {
  server_.push(ConnectionScript::respond(500, std::string(100, 'x')));
  auto response =
      build()->send(HttpRequest::post(server_.url("/"), "{}"), std::nullopt, clock_, cancel_);
  ASSERT_TRUE(response);
  auto body = response->read_error_body(10, clock_, std::nullopt, cancel_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().chain,
            (std::vector<ErrorLink>{{.text = "error reading response body"},
                                    {.text = "the body is longer than 10 bytes"}}));
}

TEST_F(HttpClientTest, RefusesHeaderValuesThatBreakTheLine) {
  HttpRequest request = HttpRequest::post(server_.url("/"), "{}");
  request.header("x-note", "a\r\nx-injected: 1");
  auto response = build()->send(std::move(request), std::nullopt, clock_, cancel_);
  ASSERT_FALSE(response);
  const HttpError& error = response.error().get_if<SendError::Transport>()->error;
  EXPECT_TRUE(error.chain.front().text.starts_with("error building request for url ("));
  EXPECT_FALSE(error.connect);
  EXPECT_FALSE(error.timeout);
  EXPECT_EQ(connection_end(error), ConnectionEnd{});
  EXPECT_NE(chain_text(error).find("invalid header x-note"), std::string::npos);

  HttpRequest hidden = HttpRequest::post(server_.url("/"), "{}");
  hidden.sensitive_header("x-signature", "sig\nx-injected: 1");
  auto refused = build()->send(std::move(hidden), std::nullopt, clock_, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chain_text(refused.error().get_if<SendError::Transport>()->error).find("sig"),
            std::string::npos);
  EXPECT_EQ(server_.connections(), 0u);
}

TEST(HttpClientBuilderTest, RefusesAUserAgentThatBreaksTheLine) {
  HttpClientBuilder builder;
  builder.user_agent = "vintrel\r\nx: y";
  auto client = builder.build();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().chain,
            (std::vector<ErrorLink>{{.text = "builder error"},
                                    {.text = "invalid user agent: it holds a line break or NUL"}}));
}

class HttpsClientTest : public ::testing::Test {
 protected:
  TestCertificateAuthority ca_;
  LoopbackHttpServer server_{ca_.issue({"localhost"}, {"127.0.0.1"})};
  WatchedClock clock_;
  CancellationToken cancel_;
};

TEST_F(HttpsClientTest, TrustsTheExtraRootsAndVerifiesWithoutThem) {
  server_.push(ConnectionScript::respond(200, "secure"));
  HttpClientBuilder trusting;
  trusting.extra_roots.push_back(root_of(ca_.certificate_pem()));
  auto response =
      build(trusting)->send(HttpRequest::get(server_.url("/")), std::nullopt, clock_, cancel_);
  ASSERT_TRUE(response) << chain_text(response.error().get_if<SendError::Transport>()->error);
  EXPECT_EQ(read_all(*response), "secure");

  auto refused = build()->send(HttpRequest::get(server_.url("/")), std::nullopt, clock_, cancel_);
  ASSERT_FALSE(refused);
  const HttpError& error = refused.error().get_if<SendError::Transport>()->error;
  EXPECT_TRUE(error.connect) << chain_text(error);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpsClientTest, CorruptedTlsRecordIsTlsCorruption) {
  // A TLS 1.2 application-data record whose contents cannot pass the integrity check.
  server_.push(ConnectionScript().read_request().write_raw(std::string("\x17\x03\x03\x00\x20", 5) +
                                                           std::string(32, '\x5a')));
  HttpClientBuilder trusting;
  trusting.extra_roots.push_back(root_of(ca_.certificate_pem()));
  auto response =
      build(trusting)->send(HttpRequest::get(server_.url("/")), std::nullopt, clock_, cancel_);
  ASSERT_FALSE(response);
  const HttpError& error = response.error().get_if<SendError::Transport>()->error;
  EXPECT_NE(chain_text(error).find("TLS record failed its integrity check (BadRecordMac)"),
            std::string::npos)
      << chain_text(error);
}

}  // namespace
}  // namespace vintrel::http
