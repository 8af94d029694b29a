/*
 * Pins down the helpers that checkpoints use to vet paths and tree ids, read git listings and
 * share out work. The tests are mostly tables of an input and its expected answer, and each calls
 * free functions directly, so they share no state and run in any order. Rejections are compared by
 * their full display text, which makes the wording part of the contract. Inputs with embedded NUL
 * bytes carry the "sv" suffix, because a plain literal turned into a view would end at its first
 * NUL.
 */
#include "engine/capabilities/session/checkpoint_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vintrel::session {
namespace {

using namespace std::string_view_literals;

// The rule works on whole components: "a/../b" fails, while "..a/b.." passes because its dots are
// only part of longer names. Empty and absolute paths fail; a leading "./", a doubled slash and a
// trailing slash are accepted.
TEST(CheckpointPathsTest, ValidatesRelativePaths) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  const Case cases[] = {
      {"a.txt", true},        {"dir/sub/file", true}, {"./a", true},   {"a//b", true},
      {"a/./b", true},        {"..a/b..", true},      {"dir/", true},  {"", false},
      {"/etc/passwd", false}, {"..", false},          {"../a", false}, {"a/../b", false},
      {"a/..", false},        {"a//../b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = validate_relative_path(c.path);
    EXPECT_EQ(checked.has_value(), c.safe);
    if (!c.safe) {
      EXPECT_EQ(checked.error().display(),
                "unsafe workspace checkpoint path: " + std::string(c.path));
    }
  }
}

// An id must be nothing but hex digits in either case. "HEAD" and "HEAD~1" are revisions git could
// resolve, "-abc" could be read as an option, and "abcd " shows that nothing is trimmed first.
TEST(CheckpointPathsTest, AcceptsOnlyHexadecimalTreeIds) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  // These two sit on either side of the upper bound: 64 digits pass and 65 fail. At the lower end
  // "abcd" passes and "abc" fails. The cases hold only views, so both strings must outlive the
  // table.
  const std::string longest(64, 'a');
  const std::string too_long(65, 'a');
  const Case cases[] = {
      {"abcd", true},       {"4b825dc642cb6eb9a060e54bf8d69288fbee4904", true},
      {"ABCDEF0123", true}, {longest, true},
      {"abc", false},       {too_long, false},
      {"HEAD~1", false},    {"HEAD", false},
      {"abcg", false},      {"-abc", false},
      {"", false},          {"abcd ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto checked = validate_tree_id(c.id);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(checked.error().display(),
                "unsafe workspace checkpoint path: " + std::string(c.id));
    }
  }
}

// Only the last component counts, and case is ignored: "keys/ID_RSA" matches, but ".env/readme.md"
// does not, since the name there is "readme.md". Suffixes need their dot, so "monkey" is no key
// file, and they must end the name, so "credentials.json.bak" is none either.
TEST(CheckpointPathsTest, RecognisesCredentialFilesByName) {
  struct Case {
    std::string_view path;
    bool credential;
  };
  const Case cases[] = {
      {".env", true},
      {"conf/.env.local", true},
      {".ENV.production", true},
      {"keys/ID_RSA", true},
      {"id_ed25519", true},
      {"gcp/credentials.json", true},
      {"service-account.json", true},
      {"server.PEM", true},
      {"tls/site.key", true},
      {"cert.p12", true},
      {"cert.PFX", true},
      {".envrc", false},
      {"my.env", false},
      {".env/readme.md", false},
      {"id_rsa.pub", false},
      {"keys.txt", false},
      {"monkey", false},
      {"credentials.json.bak", false},
      // Names past the 64 bytes lowered on the stack.
      {"certs/a-name-that-is-longer-than-sixty-four-bytes-before-its-suffix.PEM", true},
      {"a-name-that-is-longer-than-sixty-four-bytes-and-is-no-credential.txt", false},
      {"sixty-four-bytes-exactly-with-this-suffix-and-some-more-text.PEM", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_credential_file(c.path), c.credential);
  }
}

// A component must match in full and in its exact case, so "mydist/a" and "Build/a" are not noise.
// The last component counts too: "target" alone matches, whether it is a folder or a file.
TEST(CheckpointPathsTest, FindsNoiseDirectoryComponents) {
  struct Case {
    std::string_view path;
    bool noise;
  };
  const Case cases[] = {
      {"packages/app/node_modules/x.js", true},
      {"dist/a.js", true},
      {"a/.venv/b", true},
      {"target", true},
      {"src/__pycache__/m.pyc", true},
      {".next/x", true},
      {".cache/y", true},
      {"Build/a", false},
      {"mydist/a", false},
      {"src/dist.js", false},
      {"builds/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_noise_component(c.path), c.noise);
  }
}

TEST(CheckpointPathsTest, ReadsNulSeparatedListings) {
  // Empty records are dropped, so two NULs in a row add nothing to the result.
  EXPECT_EQ(nul_split("a\0\0b c\0"sv), (std::vector<std::string>{"a", "b c"}));
  // A last record that lacks its terminator is still returned.
  EXPECT_EQ(nul_split("last-without-nul"sv), (std::vector<std::string>{"last-without-nul"}));
  // nul_split yields text: the stray byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(nul_split("bad\xFF\0"sv), (std::vector<std::string>{"bad\xEF\xBF\xBD"}));
  EXPECT_TRUE(nul_split(""sv).empty());

  // The result is a set, so "b", "a", "b" and an empty record come down to "a" and "b".
  const auto paths = nul_paths("b\0a\0b\0\0"sv);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::set<std::string>{"a", "b"}));
  // A file name keeps its own bytes, UTF-8 or not: only then does it name the same file again.
  EXPECT_EQ(nul_records("a\0\0bad\xFF\0"sv), (std::vector<std::string>{"a", "bad\xFF"}));
  const auto raw = nul_paths("ok\0bad\xFF\0"sv);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::set<std::string>{"bad\xFF", "ok"}));
  // One unsafe record rejects the whole listing, even after a good "ok". The message is text, so
  // the raw byte is replaced there although accepted paths keep theirs.
  EXPECT_EQ(nul_paths("ok\0../\xFF\0"sv).error().display(),
            "unsafe workspace checkpoint path: ../\xEF\xBF\xBD");
  EXPECT_EQ(nul_paths("ok\0../escape\0"sv).error().display(),
            "unsafe workspace checkpoint path: ../escape");

  // The NUL ends each record, the last one included, rather than only standing between records.
  EXPECT_EQ(nul_terminated(std::vector<std::string>{"a", "b c"}), "a\0b c\0"sv);
}

TEST(CheckpointPathsTest, SplitsWorkIntoRangesThatCoverItInOrder) {
  // The counts sit around the limits checked below: up to 4'095 only one part is allowed, 8'192
  // allows two, 12'295 allows three with 7 items left over, and 100'000 / 4'096 = 24 is capped at
  // 8.
  for (const std::size_t count : {0UL, 1UL, 4'095UL, 8'192UL, 12'295UL, 100'000UL}) {
    SCOPED_TRACE(count);
    const std::size_t parts = part_count(count);
    EXPECT_GE(parts, 1U);
    EXPECT_LE(parts, std::max<std::size_t>(1, std::min<std::size_t>(8, count / 4'096)));
    // The lock lets the callback run on several threads at once, and the sort below makes the
    // order of arrival irrelevant.
    std::mutex mutex;
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> ranges;
    in_parts(count, [&](std::size_t part, std::size_t begin, std::size_t end) {
      const std::lock_guard guard(mutex);
      ranges.emplace_back(part, begin, end);
    });
    std::sort(ranges.begin(), ranges.end());
    ASSERT_EQ(ranges.size(), parts);
    // Holds the end of the previous range. As each begin must equal it, and the last end must
    // equal count, the ranges can neither overlap nor leave a gap. A count of 0 still yields one
    // part, the empty range from 0 to 0.
    std::size_t next = 0;
    for (std::size_t part = 0; part < parts; ++part) {
      const auto [number, begin, end] = ranges[part];
      EXPECT_EQ(number, part);
      EXPECT_EQ(begin, next);
      EXPECT_LE(begin, end);
      next = end;
    }
    EXPECT_EQ(next, count);
  }
}

TEST(CheckpointPathsTest, ReadsTheTaggedWorkspaceListing) {
  using Views = std::vector<std::string_view>;
  struct Case {
    std::string_view name;
    std::string_view output;
    std::optional<Views> tracked;
    Views untracked;
  };
  // The first two bytes of a record are its tag and a space, and the rest is the name, so "H ? y"
  // is a tracked file called "? y". "?" marks untracked files. Tracked names come out sorted and
  // without repeats: "b", "a", "skip" become "a", "b", "skip". A tracked value of nullopt means
  // that the parse must fail.
  const Case cases[] = {
      {"others first, then the index", "? new\0H b\0H a\0S skip\0"sv, Views{"a", "b", "skip"},
       Views{"new"}},
      {"an unmerged path once", "M f\0M f\0M f\0H g\0"sv, Views{"f", "g"}, {}},
      {"names that look like tags", "? H x\0H ? y\0"sv, Views{"? y"}, Views{"H x"}},
      {"bytes kept", "? bad\xFF\0H line\nbreak\0"sv, Views{"line\nbreak"}, Views{"bad\xFF"}},
      {"nothing", ""sv, Views{}, {}},
      {"a record without its tag", "H ok\0plain\0"sv, std::nullopt, {}},
      {"a tag without its space", "Hx\0"sv, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listing = parse_workspace_listing(c.output);
    ASSERT_EQ(listing.has_value(), c.tracked.has_value());
    // The assertion above has matched both sides, so past this point the listing and the expected
    // names are both present.
    if (!listing) continue;
    EXPECT_EQ(listing->tracked, *c.tracked);
    EXPECT_EQ(listing->untracked, c.untracked);
  }
}

TEST(CheckpointPathsTest, RecognisesPlainIndexListingsAndTrueOutput) {
  struct Case {
    std::string_view output;
    bool plain;
  };
  // One record with a tag other than a capital "H" makes the whole listing not plain. An empty
  // listing and empty records do no harm.
  const Case cases[] = {
      {""sv, true},        {"H a\0H b\0"sv, true},
      {"H a\0\0"sv, true}, {"H a\0h b\0"sv, false},  // assume-unchanged
      {"S a\0"sv, false},                            // skip-worktree
      {"M a\0"sv, false},                            // unmerged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output));
    EXPECT_EQ(all_plain_entries(c.output), c.plain);
  }
  // White space around the word is tolerated, but the word must be complete: "truely" starts with
  // "true" and still fails.
  EXPECT_TRUE(stdout_is_true(" true\n"));
  EXPECT_FALSE(stdout_is_true("false\n"));
  EXPECT_FALSE(stdout_is_true("truely"));
}

}  // namespace
}  // namespace vintrel::session
