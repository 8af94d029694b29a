// The connection test against loopback fakes of OpenAI-compatible, Anthropic and Ollama
// endpoints, in the case's own HOME.

#include "app/providers/provider_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/providers/providers.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::provider_test {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using providers::ProviderDto;
using vintrel::json::Json;

constexpr std::string_view kOpenAiList = R"({"data":[{"id":"gpt-a"},{"id":"gpt-b"}]})";
// Five entries, of which three count as models. "bare" has no `name` and is known by its `model`
// field; the entry whose name is a number is skipped although it has a `model`, and so is the
// plain 7.
constexpr std::string_view kOllamaTags =
    R"({"models":[{"name":"llava:7b","capabilities":["completion","vision"]},)"
    R"({"name":"nomic","capabilities":["embedding"]},{"model":"bare"},{"name":3,"model":"x"},7]})";

// The address and key are kept exactly as given, blanks and trailing slashes included, so the
// cleaning up is left to the code under test.
ProviderDto dto(std::string type, std::string base_url, std::optional<std::string> key) {
  ProviderDto provider;
  provider.type = std::move(type);
  provider.model = "probe-model";
  provider.base_url = std::move(base_url);
  provider.api_key = std::move(key);
  provider.models = {{"probe-model"}};
  return provider;
}

// Member order matters: `home_` must exist before its path is put into HOME, and destruction runs
// in reverse, so the environment guard goes before the directory.
class ProviderTestTest : public ::testing::Test {
 protected:
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  LoopbackHttpServer server_;
};

// One server takes all the probes, so the scripts must be pushed in the order the requests arrive.
// The request list at the end is indexed the same way: one for OpenAI, one for Claude, two for
// Ollama.
TEST_F(ProviderTestTest, EachProtocolProbesItsOwnEndpoint) {
  server_.push(ConnectionScript::respond(200, kOpenAiList));
  // The trailing slash and blank in the address and the blanks around the key must be gone from
  // the request, which is checked below.
  const TestResult openai = provider_test(dto("openai", server_.url("/v1/") + " ", " sk-o "), {});
  EXPECT_TRUE(openai.ok) << openai.message;
  EXPECT_EQ(openai.status, 200);
  EXPECT_EQ(openai.message, "连接成功 · 共 2 个模型");
  ASSERT_EQ(openai.models.size(), 2U);
  EXPECT_EQ(openai.models[1].id, "gpt-b");

  // This protocol is probed with a tiny message instead of a model list, so success carries no
  // models and the text has no count.
  server_.push(ConnectionScript::respond(200, R"({"id":"msg","content":[]})"));
  const TestResult claude = provider_test(dto("claude", server_.url(""), "sk-c"), {});
  EXPECT_TRUE(claude.ok) << claude.message;
  EXPECT_EQ(claude.message, "连接成功");
  EXPECT_TRUE(claude.models.empty());

  server_.push(ConnectionScript::respond(200, kOllamaTags));
  // The second Ollama answer supplies context lengths. Its entries are used even though the status
  // is 500, so this request cannot turn a successful test into a failure.
  server_.push(ConnectionScript::respond(
      500,
      R"({"models":[{"name":"llava:7b","context_length":32768},)"
      R"({"model":"bare","context_length":4294967296},{"name":"nomic","context_length":0}]})"));
  const TestResult ollama = provider_test(dto("ollama", server_.url("//"), std::nullopt), {});
  EXPECT_TRUE(ollama.ok) << ollama.message;
  EXPECT_EQ(ollama.message, "连接成功 · 共 3 个模型");
  ASSERT_EQ(ollama.models.size(), 3U);
  EXPECT_EQ(ollama.models[0].id, "llava:7b");
  EXPECT_EQ(ollama.models[0].display_name, "llava:7b");
  // The modalities are derived from the capabilities: "completion" gives text and "vision" gives
  // image.
  EXPECT_EQ(ollama.models[0].modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(ollama.models[0].context_len, 32768U);
  EXPECT_EQ(ollama.models[1].model_type, "embedding");
  // A reported length of 0 counts as unknown.
  EXPECT_EQ(ollama.models[1].context_len, std::nullopt);
  EXPECT_EQ(ollama.models[2].id, "bare");
  EXPECT_TRUE(ollama.models[2].modalities.empty());
  // 4294967296 is one more than 32 bits can hold, so it is dropped rather than cut down to 0.
  EXPECT_EQ(ollama.models[2].context_len, std::nullopt);

  // Waits until the server has recorded the four requests, because the indexing below needs them.
  ASSERT_TRUE(server_.wait_for_requests(4));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-o");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v1/messages");
  EXPECT_EQ(requests[1].header("x-api-key"), "sk-c");
  EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
  // The key travels in `x-api-key` alone; sending it a second time as a bearer token would be an
  // error.
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
  // Comparing parsed values makes the check independent of key order and spacing. The reply limit
  // of 1 keeps the probe small.
  EXPECT_EQ(Json::parse(requests[1].body),
            Json::parse(R"({"model":"probe-model","max_tokens":1,)"
                        R"("messages":[{"role":"user","content":"ping"}]})"));
  EXPECT_EQ(requests[2].target, "/api/tags");
  EXPECT_EQ(requests[2].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[3].target, "/api/ps");
}

// A failed probe is returned as a result with `ok` false, the server's status and a text for the
// user. Status 200 is not enough: the body must also have the array that belongs to the protocol.
// A 204 is reported as an error like a 404.
TEST_F(ProviderTestTest, FailuresAreResultsWithTheirTexts) {
  struct Case {
    std::string_view name;
    std::string type;
    int status;
    std::string body;
    std::string message;
    bool counts_status = true;
  };
  // The type "anthropic" is not recognised here, unlike "claude", so it is probed as an
  // OpenAI-style endpoint and fails for want of `data`.
  const Case cases[] = {
      {"bad key", "openai", 401, "{}", "API Key 无效（401）"},
      {"forbidden", "claude", 403, "{}", "API Key 无效（403）"},
      {"no balance", "openai", 402, "{}", "账户余额不足（402），请充值后重试"},
      {"server fault", "ollama", 503, "{}", "服务异常（503）"},
      {"other status", "openai", 404, "{}", "服务返回错误（404），请检查 Base URL"},
      {"other 2xx", "openai", 204, "", "服务返回错误（204），请检查 Base URL"},
      {"wrong protocol for an OpenAI endpoint", "ollama", 200, std::string(kOpenAiList),
       "解析模型列表失败：响应缺少 models 数组"},
      {"wrong protocol for an Ollama endpoint", "openai", 200, std::string(kOllamaTags),
       "解析模型列表失败：响应缺少 data 数组"},
      {"anthropic is not a probe protocol", "anthropic", 200, R"({"content":[]})",
       "解析模型列表失败：响应缺少 data 数组"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(c.status, c.body));
    const TestResult result = provider_test(dto(c.type, server.url(""), "sk-x"), {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.models.empty());
    // One connection means no retry, and for the Ollama rows that no second request follows once
    // the first has failed.
    EXPECT_EQ(server.connections(), 1U);
  }
}

TEST_F(ProviderTestTest, NoBaseUrlOrNoPeerGivesNoStatus) {
  for (std::optional<std::string> base :
       {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    ProviderDto provider = dto("openai", "", "sk");
    // `dto` takes a plain string, so an absent address can only be set afterwards.
    provider.base_url = base;
    const TestResult result = provider_test(provider, {});
    // Comparing the whole result also shows that no status and no models are reported when nothing
    // was contacted.
    EXPECT_EQ(result, (TestResult{false, std::nullopt, "缺少 Base URL", {}}));
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port());
  const TestResult result = provider_test(dto("openai", closed, "sk-secret-key"), {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, std::nullopt);
  EXPECT_TRUE(result.message.starts_with("无法连接（地址或网络）：")) << result.message;
  // Some detail on the cause must follow the fixed prefix, and the next check makes sure that
  // detail does not contain the key.
  EXPECT_GT(result.message.size(), std::string_view("无法连接（地址或网络）：").size());
  EXPECT_EQ(result.message.find("sk-secret-key"), std::string::npos);
  // A missing status is written as null, not left out, so readers of the JSON can rely on the
  // field.
  EXPECT_TRUE(
      vintrel::json::dump(to_json(result)).starts_with(R"({"ok":false,"status":null,"message":)"));
}

// The stored key is used only when the sent key is masked or empty, a stored name is given and the
// address matches the stored one. In the other masked cases the request goes out with no
// authorization header at all.
TEST_F(ProviderTestTest, AMaskedKeyBorrowsTheStoredOneOnlyForTheStoredEndpoint) {
  LoopbackHttpServer other;
  providers::ProvidersConfigDto config;
  // The key has to be on disk before the cases run, because `provider_test` receives only a name
  // to look it up by.
  config.providers["mine"] = dto("openai", server_.url("/v1"), "sk-stored");
  ASSERT_TRUE(providers::save(config));

  struct Case {
    std::string_view name;
    std::string base;
    std::optional<std::string> key;
    std::optional<std::string> name_sent;
    LoopbackHttpServer* peer;
    std::optional<std::string> authorization;
  };
  // The address comparison ignores a trailing slash and letter case, so "/v1/" and "/V1" both
  // match the stored "/v1". The second server differs in its port, which is enough to withhold the
  // key.
  Case cases[] = {
      {"masked key, same endpoint", server_.url("/v1/"), "sk-s••••••••ored", "mine", &server_,
       "Bearer sk-stored"},
      {"empty key, same endpoint", server_.url("/V1"), "", "mine", &server_, "Bearer sk-stored"},
      {"masked key, another host", other.url("/v1"), "sk-s••••••••ored", "mine", &other,
       std::nullopt},
      {"masked key, no stored name", server_.url("/v1"), "sk-s••••••••ored", std::nullopt, &server_,
       std::nullopt},
      {"a typed key is used as typed", server_.url("/v1"), "sk-typed", "mine", &server_,
       "Bearer sk-typed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // `server_` serves four of the five cases, so its list keeps growing. Waiting for one more
    // than before ensures that `back()` is this case's request.
    const std::size_t before = c.peer->requests().size();
    c.peer->push(ConnectionScript::respond(401, "{}"));
    const TestResult result = provider_test(dto("openai", c.base, c.key), c.name_sent);
    EXPECT_EQ(result.status, 401);
    ASSERT_TRUE(c.peer->wait_for_requests(before + 1));
    EXPECT_EQ(c.peer->requests().back().header("authorization"), c.authorization);
    // A bullet never reaches the wire as if it were a key.
    EXPECT_EQ(c.peer->requests().back().header("authorization").value_or("").find("\u2022"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kelvane::provider_test
