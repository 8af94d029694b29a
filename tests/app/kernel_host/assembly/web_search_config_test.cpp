/*
 * Exercises the storage of a web search key in a TOML file under the home folder: masking, editing
 * the text in place, and the write and read calls built around them. The pure text edit is tested
 * first with strings alone; the later tests go through real files, with HOME pointed at a
 * temporary folder. A write returns the masked state that a following read must also give, and the
 * stored key itself is compared through desktop_config.
 */
#include "app/kernel_host/assembly/web_search_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::host_tools {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

constexpr std::string_view kKey = "exa-1234abcd";

// Each case has a home of its own, so nothing reaches the real ~/.config/kelvane.
struct Home {
  TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order and this one needs the
  // folder's path. Destruction runs the other way, so HOME is let go before the folder is.
  ScopedEnv home{"HOME", dir.path().string()};

  [[nodiscard]] std::filesystem::path config() const {
    return dir.path() / ".config" / "kelvane" / "config.toml";
  }
  // The parent folders are made first because a fresh home has no .config in it.
  void write_config(std::string_view text) const {
    std::filesystem::create_directories(config().parent_path());
    dir.write(".config/kelvane/config.toml", text);
  }
};

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permission bits to
  // compare with values such as 0600.
  return info.st_mode & 07777;
}

// Keys of four characters or fewer show nothing of themselves, and the four bullets do not grow
// with the key, so its length stays hidden. The last row has seven characters of three bytes each;
// cutting by bytes would split one of them.
TEST(WebSearchConfigTest, MasksAllButTheLastFourCharacters) {
  struct Case {
    std::string_view key;
    std::string_view masked;
  };
  const Case cases[] = {
      {"abcd", "••••"},
      {"ab", "••••"},
      {"abcde", "••••bcde"},
      {"exa-1234abcd", "••••abcd"},
      {"钥匙一二三四五", "••••二三四五"},  // characters, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mask_api_key(c.key), c.masked);
  }
}

// Comments, spacing and neighbouring settings must survive byte for byte, which is why whole texts
// are compared. Where the key already exists only its value changes, even in inline or dotted
// form. Where it does not, it goes directly under an existing [web_search] header, or into a new
// table at the end after a blank line. A [web_search.extra] header alone does not count as that
// table.
TEST(WebSearchConfigTest, EditsOnlyTheKeysPlace) {
  struct Case {
    std::string_view name;
    std::string_view before;
    // nullopt asks for removal; a string, for setting the key.
    std::optional<std::string_view> key;
    std::string_view after;
  };
  const Case cases[] = {
      {"empty file gets the table", "", "k1", "[web_search]\napi_key = \"k1\"\n"},
      {"appended after other settings", "# mine\nmodel = \"x\" # keep\n", "k1",
       "# mine\nmodel = \"x\" # keep\n\n[web_search]\napi_key = \"k1\"\n"},
      {"no final line feed", "model = 1", "k1", "model = 1\n\n[web_search]\napi_key = \"k1\"\n"},
      {"value replaced, comment and layout kept",
       "[web_search]\n  api_key   = 'old' # my key\nother = 1\n", "k2",
       "[web_search]\n  api_key   = \"k2\" # my key\nother = 1\n"},
      {"multi-line value replaced", "[web_search]\napi_key = \"\"\"\nold\n\"\"\"\n[t]\na = 1\n",
       "k2", "[web_search]\napi_key = \"k2\"\n[t]\na = 1\n"},
      {"key added under the header", "[a]\nx = 1\n\n[web_search] # search\nother = 2\n[b]\n", "k3",
       "[a]\nx = 1\n\n[web_search] # search\napi_key = \"k3\"\nother = 2\n[b]\n"},
      {"key added under a header at the end", "[web_search]", "k3",
       "[web_search]\napi_key = \"k3\"\n"},
      {"inline table value replaced", "web_search = { api_key = \"o\", x = 1 }\n", "k4",
       "web_search = { api_key = \"k4\", x = 1 }\n"},
      {"dotted key replaced", "web_search.api_key = \"o\"\n", "k4",
       "web_search.api_key = \"k4\"\n"},
      {"a value that is not a table gives way", "web_search = true # on\n", "k5",
       "web_search = { api_key = \"k5\" } # on\n"},
      {"table made by a sub-table", "[web_search.extra]\nn = 1\n", "k6",
       "[web_search.extra]\nn = 1\n\n[web_search]\napi_key = \"k6\"\n"},
      {"characters escaped", "", "a\"b\\c\x01", "[web_search]\napi_key = \"a\\\"b\\\\c\\u0001\"\n"},
      {"removed with its line, table kept", "[web_search]\napi_key = \"o\" # old\nx = 1\n",
       std::nullopt, "[web_search]\nx = 1\n"},
      {"removing what is not there changes nothing", "# only\n[a]\n", std::nullopt,
       "# only\n[a]\n"},
      {"removing from a value that is not a table", "web_search = 1\n", std::nullopt,
       "web_search = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edited = edit_web_search_api_key(c.before, c.key);
    ASSERT_TRUE(edited) << edited.error().description;
    EXPECT_EQ(*edited, c.after);
  }
}

TEST(WebSearchConfigTest, AnEditThatCannotBePlacedRewritesTheWholeDocumentSoundly) {
  // Removing a key from an inline table: the document is written whole, with the same meaning.
  const auto edited =
      edit_web_search_api_key("a = 1\nweb_search = { api_key = \"o\", x = 2 }\n", std::nullopt);
  ASSERT_TRUE(edited);
  // The second edit serves as a parse check: it succeeds only if the rewritten text is still valid
  // TOML.
  const auto reread = edit_web_search_api_key(*edited, "probe");
  ASSERT_TRUE(reread);
  // The rewrite may change layout, so the surviving settings are looked for one by one instead of
  // comparing the whole text.
  EXPECT_NE(edited->find("a = 1"), std::string::npos) << *edited;
  EXPECT_NE(edited->find("x = 2"), std::string::npos) << *edited;
  EXPECT_EQ(edited->find("api_key"), std::string::npos) << *edited;
}

TEST(WebSearchConfigTest, TextThatIsNotTomlIsRefused) {
  EXPECT_FALSE(edit_web_search_api_key("[web_search\napi_key = 1\n", "k"));
  // This text is well formed line by line but defines `a` twice, which TOML forbids; even a
  // removal that would change nothing has to fail on it.
  EXPECT_FALSE(edit_web_search_api_key("a = 1\na = 2\n", std::nullopt));
}

TEST(WebSearchConfigTest, StoresReadsAndRemovesTheKeyInAPrivateFile) {
  Home home;
  // With no file yet, reading gives the default state, not an error.
  EXPECT_EQ(read_web_search_config(), WebSearchConfigDto{});

  // Surrounding blanks and the line feed are trimmed before storing, as the exact file text below
  // shows.
  const auto saved = write_web_search_api_key("  " + std::string(kKey) + "\n");
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, (WebSearchConfigDto{.api_key_masked = "••••abcd", .configured = true}));
  EXPECT_EQ(read_file(home.config()), "[web_search]\napi_key = \"exa-1234abcd\"\n");
  // Owner read and write only, since the key is stored as plain text.
  EXPECT_EQ(mode_of(home.config()), 0600u);
  EXPECT_EQ(desktop_config::web_search_api_key(), std::string(kKey));
  EXPECT_EQ(read_web_search_config(), *saved);
  EXPECT_EQ(vintrel::json::dump(to_json(*saved)),
            R"({"api_key_masked":"••••abcd","configured":true})");

  // The masked form sent back leaves the stored key as it was.
  const auto unchanged = write_web_search_api_key("••••abcd");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *saved);
  EXPECT_EQ(desktop_config::web_search_api_key(), std::string(kKey));

  struct Case {
    std::string_view name;
    std::optional<std::string_view> key;
  };
  for (const Case& c : {Case{"blanks", " \t "}, Case{"none", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // Stores the key again in each round, so that the removal always has something to remove.
    ASSERT_TRUE(write_web_search_api_key(kKey));
    const auto removed = write_web_search_api_key(c.key);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, WebSearchConfigDto{});
    // The table header stays behind after removal, and an empty table reads as not configured.
    EXPECT_EQ(read_file(home.config()), "[web_search]\n");
    EXPECT_EQ(vintrel::json::dump(to_json(*removed)),
              R"({"api_key_masked":null,"configured":false})");
  }
}

// A reader gets either a trimmed, non-empty key or nothing: a blank key, a number and a broken
// file all come back as nullopt, with no error to handle.
TEST(WebSearchConfigTest, TheStoredKeyIsReadTrimmedOrAsNoneWhateverTheFileHolds) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"surrounding blanks", "[web_search]\napi_key = \"  exa-1 \\t\"\n", "exa-1"},
      {"only blanks", "[web_search]\napi_key = \" \\t \"\n", std::nullopt},
      {"empty", "[web_search]\napi_key = \"\"\n", std::nullopt},
      {"inline table", "web_search = { api_key = 'exa-2' }\n", "exa-2"},
      {"not a string", "[web_search]\napi_key = 7\n", std::nullopt},
      {"not TOML", "[web_search\napi_key = \"exa-3\"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home per row keeps one row's file from being seen by the next.
    Home home;
    home.write_config(c.file);
    EXPECT_EQ(desktop_config::web_search_api_key(), c.key);
  }
  Home none;
  EXPECT_EQ(desktop_config::web_search_api_key(), std::nullopt);
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(none.config()));
}

TEST(WebSearchConfigTest, KeepsTheUsersOtherSettingsAndTightensTheMode) {
  Home home;
  const std::string before = "# engine settings\n[desktop]\ntheme = \"dark\"  # mine\n";
  home.write_config(before);
  ::chmod(home.config().c_str(), 0644);
  ASSERT_TRUE(write_web_search_api_key(kKey));
  // The old text is kept as a prefix, followed by a blank line and the new table.
  EXPECT_EQ(read_file(home.config()), before + "\n[web_search]\napi_key = \"exa-1234abcd\"\n");
  // The file existed with mode 0644, so the write has to narrow the mode of an existing file as
  // well as set it on a new one.
  EXPECT_EQ(mode_of(home.config()), 0600u);
}

TEST(WebSearchConfigTest, FailuresNameTheProblemAndNeverTheKey) {
  {
    Home home;
    home.write_config("[web_search\n");
    const auto failed = write_web_search_api_key(kKey);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(kConfigParseFailed))
        << failed.error().display();
    EXPECT_EQ(failed.error().display().find(kKey), std::string::npos);
    // A file that cannot be parsed is left as it was, so the user's broken but repairable text is
    // not lost.
    EXPECT_EQ(read_file(home.config()), "[web_search\n");
    // The same broken file that makes a write fail is read as the default state.
    EXPECT_EQ(read_web_search_config(), WebSearchConfigDto{});
  }
  {
    Home home;
    std::filesystem::create_directories(home.config());  // a folder where the file should be
    const auto failed = write_web_search_api_key(kKey);
    ASSERT_FALSE(failed);
    // The path exists but is a folder, so this must be reported as an I/O error and not as a parse
    // failure.
    EXPECT_TRUE(failed.error().is_io()) << failed.error().display();
    EXPECT_EQ(failed.error().display().find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvane::host_tools
