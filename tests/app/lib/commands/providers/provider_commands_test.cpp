// The model provider commands through the real dispatcher with the front end's JSON, in the
// case's own HOME, against loopback fakes of the three protocols.

#include "app/lib/commands/providers/provider_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/providers/provider_build.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/providers/providers.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/stream.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::provider_commands {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using vintrel::json::Json;

// Saves, shows, edits, tests and finally uses model providers, following one API key from the
// front end's JSON to the stored file and on to the request header. The fixture's call()
// dispatches a command and returns its one answer; ok() and refused() wrap it for the two
// outcomes. HOME points into a temporary folder, so the providers file starts out absent in every
// case. TestState stands in for the signed-in account and records what a save binds.
constexpr std::string_view kLongKey = "sk-abcdefghijk-wxyz";
// The first four and last four characters around eight bullets. The key has 19 characters, so 11
// are hidden behind 8 bullets and the mask does not give away the length.
constexpr std::string_view kMaskedLongKey = "sk-a••••••••wxyz";

struct Bind {
  std::string source;
  std::optional<std::string> account;
  friend bool operator==(const Bind&, const Bind&) = default;
};

// Implements both interfaces in one object, so the state that managed_ hands to the commands can
// also answer for the account.
class TestState final : public ipc::AppState, public ProviderAccountState {
 public:
  // Reads the field at the time of the call, so a case can sign the user out between two saves by
  // resetting it.
  std::optional<std::string> signed_in_user_id() override { return user; }
  void record_model_bind(std::string_view source,
                         const std::optional<std::string>& account_id) override {
    binds.push_back({std::string(source), account_id});
  }

  std::optional<std::string> user = "u-42";
  std::vector<Bind> binds;
};

class ProviderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { commands::register_built_handlers(handlers_); }

  // A case passes its own managed state only to replace the fixture's; with null, managed_ and so
  // state_ are used.
  ipc::Answer call(std::string_view command, Json payload, ipc::ManagedState* managed = nullptr) {
    ipc::DispatchContext context{handlers_, managed != nullptr ? *managed : managed_, runtime_};
    auto answers = std::make_shared<ipc::testing::Answers>();
    EXPECT_TRUE(ipc::command_dispatcher(
        context, ipc::testing::invocation(command, std::move(payload), answers)));
    runtime_.run_all();
    EXPECT_EQ(answers->received.size(), 1U) << command;
    return answers->received.empty() ? ipc::Answer{} : answers->received[0];
  }
  Json ok(std::string_view command, Json payload) {
    const ipc::Answer answer = call(command, std::move(payload));
    // ASSERT macros need a void function, so a failure here is recorded and the case goes on with
    // whatever value came back.
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }
  std::string refused(std::string_view command, Json payload) {
    const ipc::Answer answer = call(command, std::move(payload));
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.value;
    // A refusal is normally a plain string. Anything else is dumped as JSON, so that the
    // comparison at the call site fails with readable text instead of throwing.
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }
  // Reads the raw bytes, past the masking that providers_get applies. A file that does not exist
  // gives an empty string.
  std::string file_text() const {
    std::ifstream in(providers::providers_json_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static Json provider(std::string_view type, std::string_view base_url,
                       std::optional<std::string_view> key) {
    Json dto{{"type", type},
             {"model", "m1"},
             {"base_url", base_url},
             {"models", Json::array({Json{{"model", "m1"}}, Json{{"model", "m2"}}})}};
    // nullopt leaves the field out altogether, which is a different input from an empty key.
    if (key) dto["api_key"] = *key;
    return dto;
  }

  // Must come before home_env_, which takes HOME from its path.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  TestState state_;
  // Holds the address of state_, so it is declared after it and destroyed first.
  ipc::testing::GivenManagedState managed_{&state_};
};

TEST_F(ProviderCommandsTest, AProviderIsSavedMaskedSavedBackAndKeepsItsKey) {
  // Captures from the start, so that the check at the end covers every save and reveal in between.
  const kelvane::testing::LogCapture logs;
  EXPECT_EQ(ok("providers_get", Json::object()),
            Json::parse(R"({"default_provider":"","providers":{}})"));

  // One provider for each way a key can be shown: long enough to keep its ends, too short for
  // that, and no key at all.
  const Json config{{"default_provider", "a"},
                    {"providers",
                     {{"a", provider("openai", "http://127.0.0.1:1/v1", kLongKey)},
                      {"b", provider("claude", "", "short-key")},
                      {"c", provider("ollama", "http://127.0.0.1:2", std::nullopt)}}}};
  EXPECT_EQ(ok("providers_save", Json{{"config", config}}), Json(nullptr));
  // Three providers were saved, yet there is one bind: it is recorded per save, not per provider.
  EXPECT_EQ(state_.binds, (std::vector<Bind>{{"byok", "u-42"}}));

  Json shown = ok("providers_get", Json::object());
  EXPECT_EQ(shown["default_provider"], "a");
  EXPECT_EQ(shown["providers"]["a"]["api_key"], kMaskedLongKey);
  // At nine characters, showing four at each end would leave one hidden, so the whole key is
  // replaced.
  EXPECT_EQ(shown["providers"]["b"]["api_key"], "••••••••");
  EXPECT_FALSE(shown["providers"]["c"].contains("api_key"));
  // The mask is made for the answer only; no bullet may reach the file.
  EXPECT_EQ(file_text().find("•"), std::string::npos);

  // Back as shown, with b's key blanked and c given a new key: the stored keys stay.
  shown["providers"]["b"]["api_key"] = "   ";
  // The blanks around this key are stored with it, as the reveal below shows, whereas a key made
  // only of blanks counts as not given.
  shown["providers"]["c"]["api_key"] = " sk-new ";
  shown["providers"]["d"] = provider("openai", "http://127.0.0.1:3", "");
  // With nobody signed in the save still goes through, and the bind is recorded without an
  // account.
  state_.user.reset();
  EXPECT_EQ(ok("providers_save", Json{{"config", shown}}), Json(nullptr));
  EXPECT_EQ(state_.binds.back(), (Bind{"byok", std::nullopt}));
  // a was sent back with its mask as the key, and the reveal gives the full stored key.
  EXPECT_EQ(ok("provider_reveal_key", Json{{"name", "a"}}), kLongKey);
  EXPECT_EQ(ok("provider_reveal_key", Json{{"name", "b"}}), "short-key");
  EXPECT_EQ(ok("provider_reveal_key", Json{{"name", "c"}}), " sk-new ");
  // d is new and came with an empty key, so there was nothing to keep. An unknown name gets the
  // same null, not an error.
  EXPECT_EQ(ok("provider_reveal_key", Json{{"name", "d"}}), Json(nullptr));
  EXPECT_EQ(ok("provider_reveal_key", Json{{"name", "nobody"}}), Json(nullptr));

  // A provider left out is gone, and so is its key.
  shown["providers"].erase("a");
  EXPECT_EQ(ok("providers_save", Json{{"config", shown}}), Json(nullptr));
  // Searches the whole file, so the key may not linger anywhere else in it either.
  EXPECT_EQ(file_text().find(kLongKey), std::string::npos);
  EXPECT_FALSE(ok("providers_get", Json::object())["providers"].contains("a"));
  // The revealed keys went to the caller only.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("short-key"), std::string::npos) << line;
    EXPECT_EQ(line.find(kLongKey), std::string::npos) << line;
  }
}

TEST_F(ProviderCommandsTest, RefusedSavesWriteNothing) {
  const Json good{{"default_provider", ""}, {"providers", {{"a", provider("openai", "", "k")}}}};
  // A valid save first, so that there is content and a bind count for the refusals to leave alone.
  ok("providers_save", Json{{"config", good}});
  const std::string before = file_text();
  const std::size_t binds = state_.binds.size();

  Json no_type = good;
  no_type["providers"]["a"].erase("type");
  Json duplicate = good;
  duplicate["providers"]["a"]["models"].push_back(Json{{"model", "m1"}});
  Json no_models = good;
  no_models["providers"]["a"]["models"] = Json::array();
  // The padded display name shows which name the message uses: the trimmed display name if there
  // is one, as here, and otherwise the id, as in the duplicate case.
  no_models["providers"]["a"]["display_name"] = " 服务甲 ";
  struct Case {
    std::string_view name;
    Json config;
    std::string text;
  };
  // The first case fails while the arguments are decoded and names the path to the missing field.
  // The other two decode and are then refused by the rules for models.
  const Case cases[] = {
      {"provider without type", no_type,
       "invalid args `config` for command `providers_save`: missing field `type` at "
       "config.providers.a"},
      {"model listed twice", duplicate, "模型服务「a」里的模型「m1」重复"},
      {"no models", no_models, "模型服务「服务甲」至少要保留一个模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(refused("providers_save", Json{{"config", c.config}}), c.text);
    EXPECT_EQ(file_text(), before);
  }
  EXPECT_EQ(state_.binds.size(), binds);

  // A host whose state cannot answer for the account refuses before writing.
  ipc::testing::FullManagedState plain;
  // This config has no providers, so writing it would drop a and the file comparison below would
  // notice.
  const ipc::Answer answer =
      call("providers_save", Json{{"config", Json{{"providers", Json::object()}}}}, &plain);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(file_text(), before);
}

TEST_F(ProviderCommandsTest, DefaultDisabledAndOrderChangeOneFieldEach) {
  const Json config{{"default_provider", "a"},
                    {"providers",
                     {{"a", provider("openai", "", "ka")},
                      {"b", provider("openai", "", "kb")},
                      {"z", provider("openai", "", "kz")}}}};
  ok("providers_save", Json{{"config", config}});
  // z gets an order the later reorder does not mention, to show that ids left out of the list keep
  // theirs.
  Json z_order = config;
  z_order["providers"]["z"]["order"] = 7;
  ok("providers_save", Json{{"config", z_order}});

  EXPECT_EQ(ok("providers_set_disabled", Json{{"name", "b"}, {"disabled", true}}), Json(nullptr));
  EXPECT_EQ(ok("providers_set_default", Json{{"name", "b"}}), Json(nullptr));
  // An id takes its position in the list, and a later mention replaces an earlier one: b is set to
  // 0, the unknown id uses up 1, a gets 2 and b ends at 3. The empty list that follows changes
  // nothing.
  EXPECT_EQ(ok("providers_reorder", Json{{"ids", {"b", "nobody", "a", "b"}}}), Json(nullptr));
  EXPECT_EQ(ok("providers_reorder", Json{{"ids", Json::array()}}), Json(nullptr));

  // Loads from the file instead of asking providers_get, which would mask the key checked below.
  const providers::ProvidersConfigDto stored = providers::load();
  EXPECT_EQ(stored.default_provider, "b");
  EXPECT_TRUE(stored.providers.at("b").disabled);
  EXPECT_EQ(stored.providers.at("b").order, 3U);
  EXPECT_EQ(stored.providers.at("a").order, 2U);
  EXPECT_EQ(stored.providers.at("z").order, 7U);
  // Sorted by order: a at 2, b at 3, z at 7.
  EXPECT_EQ(providers::ordered_ids(stored), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(stored.providers.at("a").api_key, "ka");

  ok("providers_set_disabled", Json{{"name", "b"}, {"disabled", false}});
  // An enabled provider has the field left out of the file rather than written as false.
  EXPECT_EQ(file_text().find("\"disabled\""), std::string::npos);

  const std::string before = file_text();
  // Unlike the reorder, which passes over an unknown id, these two commands refuse one.
  EXPECT_EQ(refused("providers_set_default", Json{{"name", "gone"}}), "provider 不存在：gone");
  EXPECT_EQ(refused("providers_set_disabled", Json{{"name", "gone"}, {"disabled", true}}),
            "provider 不存在：gone");
  EXPECT_NE(
      refused("providers_set_disabled", Json{{"name", "a"}}).find("missing required key disabled"),
      std::string::npos);
  EXPECT_EQ(file_text(), before);
}

TEST_F(ProviderCommandsTest, PresetsAndTheConnectionTestAnswerThroughTheDispatcher) {
  const Json presets = ok("provider_presets_list", Json::object());
  ASSERT_TRUE(presets.is_array());
  EXPECT_EQ(presets[0]["id"], "custom");
  EXPECT_EQ(presets[0]["protocol_editable"], true);
  // The last preset's order equals its index in the list.
  EXPECT_EQ(presets.back()["order"], presets.size() - 1);

  LoopbackHttpServer server;
  // Saved under "mine" so that the test below has a stored key to find by that name.
  ok("providers_save",
     Json{
         {"config", {{"providers", {{"mine", provider("openai", server.url("/v1"), kLongKey)}}}}}});
  server.push(ConnectionScript::respond(200, R"({"data":[{"id":"m1","contextLen":8192}]})"));
  // The dto carries only the mask. The name leads to the stored key, and the authorization header
  // checked below shows that the full key was sent.
  const Json result =
      ok("provider_test",
         Json{{"dto", provider("openai", server.url("/v1"), kMaskedLongKey)}, {"name", "mine"}});
  // Comparing the dumped text fixes the order of the fields as well. The server gave only an id
  // and contextLen: the display name falls back to the id, and what is absent becomes an empty
  // list or null.
  EXPECT_EQ(vintrel::json::dump(result),
            R"({"ok":true,"status":200,"message":"连接成功 · 共 1 个模型","models":[)"
            R"({"id":"m1","display_name":"m1","context_len":8192,"modalities":[],)"
            R"("model_type":null,"control_parameters":null}]})");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + std::string(kLongKey));

  server.push(ConnectionScript::respond(401, "{}"));
  // Without a name the key in the dto is used as it stands. A 401 from the server is still a
  // successful command; the failure is told in the value, which is why ok() fits here.
  const Json bad =
      ok("provider_test",
         Json{{"dto", provider("openai", server.url("/v1"), "sk-bad")}, {"name", nullptr}});
  EXPECT_EQ(bad["message"], "API Key 无效（401）");
  EXPECT_EQ(bad["status"], 401);

  Json untyped = provider("openai", server.url("/v1"), "k");
  // Without this field the dto cannot be decoded, so the command is refused, unlike the 401 above.
  untyped.erase("model");
  EXPECT_EQ(refused("provider_test", Json{{"dto", untyped}}),
            "invalid args `dto` for command `provider_test`: missing field `model` at dto");
}

// What each protocol's fake streams for one reply "Hi".
struct Protocol {
  std::string_view type;
  std::vector<std::string> chunks;
};

TEST_F(ProviderCommandsTest, ASavedProviderBuildsAProviderThatStreamsFromItsEndpoint) {
  const kelvane::testing::LogCapture logs;
  // The first two are event streams, where a blank line ends each event; the third sends one JSON
  // object per line. Each also marks its end differently: [DONE], message_stop, and done set to
  // true.
  const Protocol protocols[] = {
      {"openai",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
        "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n", "data: [DONE]\n\n"}},
      {"claude",
       {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
        "\"usage\":{\"input_tokens\":3}}}\n\n",
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
        "\"text\":\"Hi\"}}\n\n",
        "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{"
        "\"output_tokens\":2}}\n\n",
        "data: {\"type\":\"message_stop\"}\n\n"}},
      {"ollama",
       {"{\"model\":\"m2\",\"message\":{\"role\":\"assistant\",\"content\":\"Hi\"},\"done\":false}"
        "\n",
        "{\"model\":\"m2\",\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true,"
        "\"done_reason\":\"stop\"}\n"}},
  };
  for (const Protocol& protocol : protocols) {
    SCOPED_TRACE(std::string(protocol.type));
    // A new server each round, so that requests()[0] below belongs to the protocol under test.
    LoopbackHttpServer server;
    ok("providers_save",
       Json{{"config",
             {{"providers", {{"p", provider(protocol.type, server.url(""), "sk-stream")}}}}}});
    // The saved provider names m1 as its model. The padded " m2 " overrides it and is trimmed, as
    // model_name() and the request body confirm.
    auto input = providers::get_session_provider_config("p", std::string(" m2 "));
    ASSERT_TRUE(input) << input.error().display();
    auto built = kernel_host::provider::build_byok_provider(*input);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ((*built)->model_name(), "m2");

    // The script has to be in place before chat_stream sends its request.
    server.push(ConnectionScript::stream(200, protocol.chunks));
    const std::vector<vintrel::kernel::Message> messages = {
        vintrel::kernel::Message::user("hello")};
    auto stream = (*built)->chat_stream(messages, {}, vintrel::kernel::ChatOptions{},
                                        vintrel::CancellationToken::never());
    ASSERT_TRUE(stream) << stream.error().message;
    std::string text;
    // Each wait has a limit in real time, so a stalled stream cannot hang the test. Events other
    // than text deltas are passed over.
    while (auto event = stream->next_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit)) {
      if (const auto* delta = event->get_if<vintrel::kernel::StreamEvent::TextDelta>()) {
        text += delta->text;
      }
    }
    EXPECT_EQ(text, "Hi");
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto request = server.requests()[0];
    EXPECT_NE(request.body.find("\"m2\""), std::string::npos) << request.body;
    // Claude takes the key in a header of its own. The other two, ollama included, get it as a
    // bearer token.
    if (protocol.type == "claude") {
      EXPECT_EQ(request.header("x-api-key"), "sk-stream");
    } else {
      EXPECT_EQ(request.header("authorization"), "Bearer sk-stream");
    }
  }
  // Runs after the loop, so it covers the saving, building and streaming of all three protocols.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("sk-stream"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelvane::provider_commands
