// providers.json in the case's own HOME: loading, validated saving, masking, keeping stored
// keys, ordering and resolving a session's provider.

#include "app/providers/providers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/app_home/settings_file.h"
#include "app/providers/dto_json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::providers {
namespace {

using std::nullopt;

// HOME points into a temporary directory, so the path, load and save functions under test work on
// a file private to the case. `write_file` and `file_text` go round them to plant or inspect raw
// bytes.
class ProvidersTest : public ::testing::Test {
 protected:
  // A missing file reads as an empty string. Binary mode keeps the bytes exact for the
  // comparisons.
  std::string file_text() const {
    std::ifstream in(providers_json_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Creates the directory itself, as no save may have run yet. The temporary stream is closed at
  // the end of the statement, so the text is on disk for the next load.
  void write_file(std::string_view text) const {
    std::filesystem::create_directories(providers_json_path().parent_path());
    std::ofstream(providers_json_path(), std::ios::binary) << text;
  }
  // Fills only the model list and leaves the single `model` field empty.
  static ProviderDto provider(std::string type, std::vector<std::string> models) {
    ProviderDto dto;
    dto.type = std::move(type);
    for (std::string& model : models) dto.models.push_back(ProviderModelDto{std::move(model)});
    return dto;
  }
  // The assertion returns from this helper only; the calling test goes on after a failed save.
  void store(const ProvidersConfigDto& config) const {
    auto saved = save(config);
    ASSERT_TRUE(saved) << saved.error();
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// Loading has no side effect: a missing file gives the default value and is not created.
TEST_F(ProvidersTest, NoFileIsTheEmptyConfiguration) {
  EXPECT_EQ(providers_json_path(), home_.path() / ".config/kelvane/providers.json");
  EXPECT_EQ(load(), ProvidersConfigDto{});
  EXPECT_FALSE(std::filesystem::exists(providers_json_path()));
}

// One bad entry makes the whole file unreadable: the first case loses its default provider too,
// not just the entry without a type. Loading leaves the bytes in place; the next save moves them
// aside before writing.
TEST_F(ProvidersTest, AnUnreadableFileLoadsEmptyIsLeftAloneAndIsSetAsideBySaving) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"provider without type", R"({"default_provider":"a","providers":{"a":{"model":"m"}}})"},
      {"model entry without model",
       R"({"providers":{"a":{"type":"openai","model":"m","models":[{"context_window":1}]}}})"},
      {"not JSON", "{\"providers\": "},
      {"not UTF-8", "{\"default_provider\":\"\xff\"}"},
      {"repeated key", R"({"default_provider":"a","default_provider":"b"})"},
      {"wrong type", R"({"providers":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    write_file(c.text);
    EXPECT_EQ(load(), ProvidersConfigDto{});
    EXPECT_EQ(file_text(), c.text);

    ProvidersConfigDto config;
    config.providers["b"] = provider("openai", {"m"});
    store(config);
    // The file set aside is not removed between cases, so its text must be that of the current
    // case and not of an earlier one.
    const std::filesystem::path aside = settings_file::corrupt_path(providers_json_path());
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              c.text);
    EXPECT_EQ(load().providers.count("b"), 1U);
    // The next case then starts without the valid file that this one saved.
    std::filesystem::remove(providers_json_path());
  }
}

// "p" has an empty model list, so one entry is made from its `model` and `context_window`: m1 with
// 32000. "q" gets an entry even though its name is empty. Unknown fields do not make the file
// unreadable.
TEST_F(ProvidersTest, AProviderWithoutModelsGetsOneFromItsLegacyFields) {
  write_file(R"({"default_provider":"p","providers":{"p":{"type":"openai","model":"m1",)"
             R"("context_window":32000,"models":[],"unknown":1},)"
             R"("q":{"type":"ollama","model":""}}})");
  const ProvidersConfigDto config = load();
  EXPECT_EQ(config.default_provider, "p");
  EXPECT_EQ(config.providers.at("p").models,
            (std::vector<ProviderModelDto>{{"m1", 32000, nullopt}}));
  EXPECT_EQ(config.providers.at("q").models,
            (std::vector<ProviderModelDto>{{"", nullopt, nullopt}}));
}

TEST_F(ProvidersTest, SavingWritesThePrivatePrettyFileWithTheFirstModelMirrored) {
  ProvidersConfigDto config;
  config.default_provider = "p";
  ProviderDto dto = provider("openai", {});
  dto.display_name = "Mine";
  // The first entry of `models` wins: saving replaces this value with "m1" and copies that entry's
  // window and image flag to the provider level.
  dto.model = "stale";
  dto.api_key = " sk-keep-spaces ";
  dto.models = {{"m1", 64000, true}, {"m2", nullopt, nullopt}};
  config.providers["p"] = dto;
  store(config);

  // An exact comparison, so field order, two-space indentation and the lack of a final newline
  // count. Unset fields are left out, as in the entry for m2, and the key keeps its blanks.
  EXPECT_EQ(file_text(), R"({
  "default_provider": "p",
  "providers": {
    "p": {
      "display_name": "Mine",
      "type": "openai",
      "model": "m1",
      "api_key": " sk-keep-spaces ",
      "context_window": 64000,
      "supports_images": true,
      "models": [
        {
          "model": "m1",
          "context_window": 64000,
          "supports_images": true
        },
        {
          "model": "m2"
        }
      ]
    }
  }
})");
  // `struct` is needed because a function has the same name as the type.
  struct stat info {};
  ASSERT_EQ(::stat(providers_json_path().c_str(), &info), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone,
  // because the file holds keys.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  config.providers["p"].disabled = true;
  config.providers["p"].order = 3;
  store(config);
  EXPECT_NE(file_text().find("\"disabled\": true"), std::string::npos);
  EXPECT_EQ(load().providers.at("p").order, 3U);
}

// Validation has to come before writing, so a refused save leaves the earlier file byte for byte
// as it was.
TEST_F(ProvidersTest, InvalidProvidersAreRefusedAndTheFileIsUnchanged) {
  ProvidersConfigDto good;
  good.providers["keep"] = provider("openai", {"x"});
  store(good);
  const std::string before = file_text();

  // Model "a" appears twice, and the padded display name must show up trimmed in the message.
  ProviderDto named = provider("openai", {"a", "b", "a"});
  named.display_name = "  我的服务  ";
  // An empty `text` marks a case that must be accepted.
  struct Case {
    std::string_view name;
    ProviderDto dto;
    std::string text;
  };
  // A blank display name falls back to the provider's id in the message, hence "p". Model names
  // are compared with case, so "A" and "a" may stand together.
  const Case cases[] = {
      {"duplicate model", named, "模型服务「我的服务」里的模型「a」重复"},
      {"no models, blank name",
       [] {
         ProviderDto dto = provider("openai", {});
         dto.display_name = "   ";
         return dto;
       }(),
       "模型服务「p」至少要保留一个模型"},
      {"names differ only in case", provider("openai", {"A", "a"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ProvidersConfigDto config;
    config.providers["p"] = c.dto;
    auto saved = save(config);
    if (c.text.empty()) {
      EXPECT_TRUE(saved);
      // The accepted save replaced the file, so the good configuration is written again to keep
      // `before` true for later cases.
      store(good);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.text);
    EXPECT_EQ(file_text(), before);
  }
}

TEST_F(ProvidersTest, KeysAreMaskedByCharacterCount) {
  struct Case {
    std::string_view name;
    std::optional<std::string> key;
    std::optional<std::string> masked;
  };
  // More than 12 characters show the first and last four; 12 or fewer show none. The middle is
  // eight bullets whatever the length, so 13 and 19 characters look alike. The padded key has 16
  // characters but 12 once trimmed, and is hidden entirely. The Chinese key has 13 characters and
  // is cut between characters, not bytes.
  const Case cases[] = {
      {"19 characters", "sk-abcdefghijk-wxyz", "sk-a••••••••wxyz"},
      {"13 characters", "abcdefghijklm", "abcd••••••••jklm"},
      {"exactly 12", "abcdefghijkl", "••••••••"},
      {"one", "x", "••••••••"},
      {"trimmed before counting", "  abcdefghijkl \n", "••••••••"},
      {"characters, not bytes", "密钥一二三四五六七八九十末", "密钥一二••••••••八九十末"},
      {"blanks only", "   ", nullopt},
      {"empty", "", nullopt},
      {"absent", nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(mask_key(c.key), c.masked);
    if (c.masked) {
      // Whatever `mask_key` produces must be recognised when it comes back, or a mask could be
      // saved as a key.
      EXPECT_TRUE(is_masked_or_empty(c.masked));
    }
  }
  EXPECT_FALSE(is_masked_or_empty(std::string("sk-real")));
  // A single bullet anywhere is enough to count as masked.
  EXPECT_TRUE(is_masked_or_empty(std::string("sk-real•")));
  EXPECT_TRUE(is_masked_or_empty(std::string(" \t")));

  ProvidersConfigDto config;
  config.default_provider = "p";
  config.providers["p"] = provider("openai", {"m"});
  config.providers["p"].api_key = "sk-abcdefghijk-wxyz";
  config.providers["q"] = provider("openai", {"m"});
  const ProvidersConfigDto shown = masked(config);
  EXPECT_EQ(shown.default_provider, "p");
  EXPECT_EQ(shown.providers.at("p").api_key, "sk-a••••••••wxyz");
  // An absent key stays absent, so the display can tell "no key" from a hidden one.
  EXPECT_EQ(shown.providers.at("q").api_key, nullopt);
}

// The incoming map decides which providers exist; the stored one only fills in keys. A masked,
// blank or absent key takes the stored one, while a real key replaces it with its blanks kept.
TEST_F(ProvidersTest, MaskedOrEmptyKeysComingBackKeepTheStoredOnes) {
  ProviderMap stored;
  stored["a"] = provider("openai", {"m"});
  stored["a"].api_key = "sk-stored-a";
  stored["b"] = provider("openai", {"m"});
  stored["b"].api_key = "sk-stored-b";
  stored["gone"] = provider("openai", {"m"});
  stored["gone"].api_key = "sk-gone";

  ProviderMap incoming;
  const std::optional<std::string> sent[] = {"sk-s••••••••ed-a", " ", nullopt, " sk-new "};
  const std::optional<std::string> kept[] = {"sk-stored-a", "sk-stored-a", "sk-stored-a",
                                             " sk-new "};
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE(i);
    incoming.clear();
    incoming["a"] = provider("openai", {"m"});
    incoming["a"].api_key = sent[i];
    incoming["new"] = provider("openai", {"m"});
    incoming["new"].api_key = "";
    const ProviderMap merged = merge_preserving_keys(incoming, stored);
    // "b" and "gone" are stored but not sent, so they are dropped and their keys with them.
    EXPECT_EQ(merged.size(), 2U);
    EXPECT_EQ(merged.at("a").api_key, kept[i]);
    // With nothing stored under that id, an empty key becomes an absent one.
    EXPECT_EQ(merged.at("new").api_key, nullopt);
  }
}

// Addresses are compared after trimming blanks and trailing slashes and ignoring case in the host,
// so the first case matches. A different host or path yields no key.
TEST_F(ProvidersTest, AStoredKeyIsLentOnlyForItsOwnEndpoint) {
  ProvidersConfigDto config;
  config.providers["p"] = provider("openai", {"m"});
  config.providers["p"].api_key = "sk-stored";
  config.providers["p"].base_url = "https://API.example.com/v1/";
  config.providers["bare"] = provider("openai", {"m"});
  config.providers["bare"].api_key = "sk-bare";
  // The lookup takes only an id and an address, so the configuration must be saved first.
  store(config);

  struct Case {
    std::string_view name;
    std::string id;
    std::optional<std::string> url;
    std::optional<std::string> key;
  };
  // Absent and blank addresses count as the same, which is why "bare" gives its key for a blank
  // one; against a stored address, an absent one is a mismatch.
  const Case cases[] = {
      {"same endpoint written differently", "p", "  https://api.example.com/v1// ", "sk-stored"},
      {"another host", "p", "https://evil.example.net/v1", nullopt},
      {"another path", "p", "https://api.example.com/v2", nullopt},
      {"absent URL against a stored one", "p", nullopt, nullopt},
      {"absent stored URL, blank given", "bare", "  ", "sk-bare"},
      {"unknown id", "nobody", "https://api.example.com/v1", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(real_key_if_base_url_matches(c.id, c.url), c.key);
  }
}

// Numbered providers come first in ascending order, and 0 is a real number, not "unset": "c" (0),
// then "b" (2). The rest follow by id, "0" before "a". Being disabled does not remove "c" from the
// list.
TEST_F(ProvidersTest, OrderedIdsPutNumberedProvidersFirst) {
  ProvidersConfigDto config;
  config.providers["b"] = provider("openai", {"m"});
  config.providers["b"].order = 2;
  config.providers["a"] = provider("openai", {"m"});
  config.providers["c"] = provider("openai", {"m"});
  config.providers["c"].order = 0;
  config.providers["c"].disabled = true;
  config.providers["0"] = provider("openai", {"m"});
  EXPECT_EQ(ordered_ids(config), (std::vector<std::string>{"c", "b", "0", "a"}));
}

// Resolving reads the saved file, so the three providers are stored first. They cover a padded
// display name, a blank name with a blank key, and a provider with neither.
TEST_F(ProvidersTest, ASessionsProviderResolvesToTheProviderInput) {
  ProvidersConfigDto config;
  ProviderDto named = provider("openai", {});
  named.display_name = " 我的 ";
  named.api_key = " sk-as-stored ";
  named.base_url = "http://127.0.0.1:1/v1";
  named.models = {{"m1", 0, false}, {"m2", 64000, true}};
  config.providers["named"] = named;
  ProviderDto local = provider("ollama", {"llama"});
  local.display_name = "  ";
  local.api_key = "   ";
  config.providers["local"] = local;
  config.providers["plain"] = provider("claude", {"c1"});
  store(config);

  // `window` is the stored value, with 0 for none, and `effective` is what applies once a default
  // has been filled in.
  struct Case {
    std::string_view name;
    std::string id;
    std::optional<std::string> model;
    std::string resolved_model;
    std::uint32_t window;
    std::uint32_t effective;
    std::optional<bool> vision;
  };
  // m2 keeps its 64000 in both fields. A window of 0 or none becomes 8000 for Ollama and 1000000
  // for the other protocols. An explicit false for vision stays distinct from an unset flag.
  const Case cases[] = {
      {"padded model", "named", "  m2 ", "m2", 64000, 64000, true},
      {"no model takes the first", "named", nullopt, "m1", 0, 1000000, false},
      {"blank model takes the first", "named", " ", "m1", 0, 1000000, false},
      {"ollama default window", "local", nullopt, "llama", 0, 8000, nullopt},
      {"other protocol default window", "plain", "c1", "c1", 0, 1000000, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto input = get_session_provider_config(c.id, c.model);
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->model, c.resolved_model);
    EXPECT_EQ(input->context_window, c.window);
    EXPECT_EQ(input->effective_context_window, c.effective);
    EXPECT_EQ(input->vision, c.vision);
  }
  auto named_input = get_session_provider_config("named", nullopt);
  ASSERT_TRUE(named_input);
  EXPECT_EQ(named_input->provider_type, "openai");
  // A key with content is passed on with its blanks; below, one made only of blanks becomes empty,
  // as does an absent address.
  EXPECT_EQ(named_input->api_key, " sk-as-stored ");
  EXPECT_EQ(named_input->base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(named_input->output_tokens, nullopt);
  auto local_input = get_session_provider_config("local", nullopt);
  ASSERT_TRUE(local_input);
  EXPECT_EQ(local_input->api_key, "");
  EXPECT_EQ(local_input->base_url, "");

  struct Failure {
    std::string_view name;
    std::string id;
    std::optional<std::string> model;
    std::string text;
  };
  // The requested model is trimmed in the message, and a blank display name gives way to the id.
  // Ids are matched with case, so "Named" is unknown although "named" exists.
  const Failure failures[] = {
      {"removed model, display name", "named", " m3 ",
       "模型「m3」已从模型服务「我的」移除，请重新选择模型"},
      {"removed model, blank display name", "local", "m3",
       "模型「m3」已从模型服务「local」移除，请重新选择模型"},
      {"unknown provider", "Named", nullopt, "会话绑定的模型服务「Named」已不存在，请重新选择模型"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(std::string(f.name));
    auto input = get_session_provider_config(f.id, f.model);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().display(), f.text);
  }
}

}  // namespace
}  // namespace kelvane::providers
