/*
 * Checks how artifacts reach the disk and when a stored one may still be used. A write prepares
 * its files in a temporary folder and then replaces the artifact's folder as a whole, so a failure
 * leaves the previous one in place. A load rejects another schema version, accepts an equal
 * fingerprint at once, and otherwise compares the hash of the source. The fixture keeps one source
 * file with a fixed time, which cases then disturb; separate tests cover sources held in database
 * rows and the model hint.
 */
#include "app/session_continuity/artifact_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_continuity/artifact_id.h"
#include "app/session_handoff/source_inventory.h"
#include "app/session_handoff/source_roots.h"
#include "engine/capabilities/digest.h"
#include "engine/toolkit/json.h"
#include "tests/app/session_handoff/fixture_home.h"
#include "tests/support/scoped_locale.h"

namespace kelvane::session_continuity {
namespace {

namespace fs = std::filesystem;
using session_handoff::fixtures::claude_line;
using session_handoff::fixtures::FixtureHome;
using testing::read_file;

constexpr std::string_view kStoredWire = ".claude/projects/p/s.jsonl";

// The cases of a table change the fixture's files, so its members are open to them.
class ArtifactStore : public ::testing::Test {
 public:
  ArtifactStore() {
    wire_ = home_.write(kStoredWire, claude_line("user", "fix the cart"));
    // Must follow the write, which sets the file's time to the present. A fixed time makes the
    // fingerprint predictable.
    home_.set_mtime_ms(kStoredWire, 1'000'000);
    ref_ = {"claude", wire_.string(), "s", "main", "p"};
    inventory_.source_path = wire_.string();
    // These numbers deliberately differ from the real file, which is longer than 7 bytes, so the
    // source map can be seen to record the inventory as given.
    inventory_.main_wire.lines = 1;
    inventory_.main_wire.bytes = 7;
    inventory_.subagent_total = 2;
  }

  // Takes the hash and fingerprint from the source as it is at this moment. Put the source into
  // its intended state first; changes made afterwards are what the freshness checks then detect.
  ContinuityArtifact artifact_for(const SessionSourceRef& ref) const {
    ContinuityArtifact artifact;
    artifact.artifact_id = artifact_id_for_parts(ref.tool, ref.source_path);
    auto hash = compute_source_hash(ref);
    EXPECT_TRUE(hash) << hash.error();
    // This function returns a value, so it cannot use ASSERT. On failure the hash stays empty and
    // the test is already marked as failed.
    if (hash) artifact.source_hash = hash->hex;
    artifact.source_fingerprint = wire_fingerprint(ref);
    artifact.source_ref = ref;
    artifact.model = "model-a";
    artifact.generated_at = "2024-01-02T03:04:05+08:00";
    artifact.work_dir = "/work/shop";
    artifact.receiver_brief = "brief";
    artifact.view = {"sum", {"next"}, {"open"}, {"risk"}, {3, 2, 1}};
    return artifact;
  }

  fs::path folder_of(const ContinuityArtifact& artifact) const {
    return artifacts_root(base_.path()) / artifact.artifact_id;
  }

  void store(const ContinuityArtifact& artifact) const {
    auto written = write_artifact_atomic(base_.path(), artifact, inventory_, 42);
    // A fatal assertion leaves only this helper, not the test that called it. The 42 is the
    // duration that later appears in audit.json.
    ASSERT_TRUE(written) << written.error();
  }

  // The stored artifact.json rewritten by `edit`.
  void edit_stored(const ContinuityArtifact& artifact,
                   const std::function<void(json::Json&)>& edit) const {
    // Goes around the writer and changes the file in place, so the members that `edit` leaves
    // alone keep their stored values and the other two files stay as they were.
    const fs::path file = folder_of(artifact) / "artifact.json";
    json::Json value = json::Json::parse(read_file(file));
    edit(value);
    std::ofstream(file, std::ios::trunc) << json::dump(value);
  }

  std::optional<ContinuityArtifact> fresh(const SessionSourceRef& ref) const {
    auto loaded = load_fresh_artifact_in(ref, base_.path());
    // Having no usable artifact is a normal outcome and gives nullopt; a load error gives nullopt
    // too, but also fails the test here. The error text is evaluated only when the check fails.
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  FixtureHome home_;
  testing::TempDir base_;
  fs::path wire_;
  SessionSourceRef ref_;
  session_handoff::SourceInventory inventory_;
};

TEST_F(ArtifactStore, AWrittenArtifactReadsBackFresh) {
  const ContinuityArtifact artifact = artifact_for(ref_);
  // The fingerprint pairs the modification time in milliseconds with the size in bytes, so it
  // needs no reading of the content.
  ASSERT_EQ(artifact.source_fingerprint, (SourceFingerprint{1'000'000, fs::file_size(wire_)}));
  EXPECT_EQ(artifact.source_hash,
            vintrel::capabilities::sha256_hex(claude_line("user", "fix the cart")));
  store(artifact);
  EXPECT_EQ(fresh(ref_), artifact);
}

TEST_F(ArtifactStore, TheFilesAreSortedPrettyJson) {
  store(artifact_for(ref_));
  const fs::path folder = folder_of(artifact_for(ref_));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"artifact.json", "audit.json", "source-map.json"}));
  const std::string audit = read_file(folder / "audit.json");
  // Compared as text because parsing would hide the layout: sorted keys, an indent of two spaces,
  // and no line feed at the end. A successful write still has an error member, holding null.
  EXPECT_EQ(audit, "{\n  \"artifact_id\": \"" + artifact_for(ref_).artifact_id +
                       "\",\n  \"duration_ms\": 42,\n  \"error\": null,\n  \"generated_at\": "
                       "\"2024-01-02T03:04:05+08:00\",\n  \"model\": \"model-a\",\n  "
                       "\"schema_version\": 2,\n  \"status\": \"ok\"\n}");
  const json::Json map = json::Json::parse(read_file(folder / "source-map.json"));
  // The map describes the source by path and size, and states that the session's text is not in
  // it.
  EXPECT_EQ(map["raw_body_policy"], "not_copied");
  EXPECT_EQ(map["subagents_count"], 2);
  EXPECT_EQ(map["source"], json::Json::parse(R"({"path":")" + wire_.string() +
                                             R"(","wire_bytes":7,"wire_lines":1})"));
  const std::string text = read_file(folder / "artifact.json");
  EXPECT_LT(text.find("\"artifact_id\""), text.find("\"schema_version\""));
  EXPECT_LT(text.find("\"carryForwardItems\""), text.find("\"deterministicFacts\""));
}

TEST_F(ArtifactStore, AnotherWriteReplacesTheFolderWhole) {
  ContinuityArtifact artifact = artifact_for(ref_);
  store(artifact);
  // A file the writer knows nothing about. It would survive if the new files were merely written
  // over the old ones.
  std::ofstream(folder_of(artifact) / "stray.txt") << "left over";
  artifact.model = "model-b";
  store(artifact);
  EXPECT_FALSE(fs::exists(folder_of(artifact) / "stray.txt"));
  // The model plays no part in freshness, so the replacement is found through the same source.
  EXPECT_EQ(fresh(ref_)->model, "model-b");
  for (const auto& entry : fs::directory_iterator(artifacts_root(base_.path()))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST_F(ArtifactStore, AFailedWriteLeavesNoTemporaryFolderAndThePreviousArtifact) {
  const ContinuityArtifact first = artifact_for(ref_);
  store(first);
  ContinuityArtifact second = first;
  second.model = "model-b";
  auto written = write_artifact_atomic_with(
      base_.path(), second, inventory_, 1,
      [](const fs::path& folder, std::string_view name,
         const json::Json& value) -> vintrel::Result<void, std::string> {
        // Fails for one name and hands the others to the real writer, so the error strikes while a
        // set of files is being made and not before any work has begun.
        if (name == "source-map.json")
          return vintrel::Err(std::string("写入 source-map.json 失败：full"));
        return write_artifact_file(folder, name, value);
      });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "写入 source-map.json 失败：full");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(artifacts_root(base_.path()))) {
    entries.push_back(entry.path().filename().string());
  }
  // The listing covers the artifacts' root, so a leftover temporary folder would show up as a
  // second entry.
  EXPECT_EQ(entries, std::vector<std::string>{first.artifact_id});
  // Equality with the first artifact also rules out a mix, such as the new model's artifact.json
  // beside older files.
  EXPECT_EQ(fresh(ref_), first);
}

TEST_F(ArtifactStore, FreshnessFollowsTheSource) {
  struct Case {
    std::string_view name;
    std::function<void(ArtifactStore&, const ContinuityArtifact&)> change;
    bool fresh;
  };
  // Each case stores a good artifact and then disturbs the source or the stored file. The expected
  // flag tells whether the load still returns it.
  const Case cases[] = {
      {"unchanged", [](ArtifactStore&, const ContinuityArtifact&) {}, true},
      // An equal fingerprint is believed without reading the content: the stored hash is wrong.
      {"an equal fingerprint skips the hash",
       [](ArtifactStore& t, const ContinuityArtifact& a) {
         t.edit_stored(a, [](json::Json& v) { v["source_hash"] = "not the hash"; });
       },
       true},
      {"touched but unchanged: the hash decides",
       [](ArtifactStore& t, const ContinuityArtifact&) {
         // The time no longer matches while the bytes do, so the fingerprint fails and the hash
         // rescues the artifact.
         t.home_.set_mtime_ms(kStoredWire, 2'000'000);
       },
       true},
      {"changed content",
       [](ArtifactStore& t, const ContinuityArtifact&) {
         // One more character changes the size as well as the content, so the fingerprint and the
         // hash both fail.
         t.home_.write(kStoredWire, claude_line("user", "fix the cart!"));
       },
       false},
      {"another schema version",
       [](ArtifactStore& t, const ContinuityArtifact& a) {
         // An old version is simply not fresh. It is no error, so a caller can go on to generate a
         // replacement.
         t.edit_stored(a, [](json::Json& v) { v["schema_version"] = 1; });
       },
       false},
      {"no fingerprint and no work folder: the hash decides",
       [](ArtifactStore& t, const ContinuityArtifact& a) {
         // Both members are optional when an artifact is read. Without a stored fingerprint there
         // is nothing to compare the new time with, so the unchanged content decides.
         t.edit_stored(a, [](json::Json& v) {
           v.erase("source_fingerprint");
           v.erase("work_dir");
         });
         t.home_.set_mtime_ms(kStoredWire, 3'000'000);
       },
       true},
      {"a folder named artifact.json",
       [](ArtifactStore& t, const ContinuityArtifact& a) {
         fs::remove_all(t.folder_of(a));
         // A directory at this path counts as no artifact and does not produce a read error.
         fs::create_directories(t.folder_of(a) / "artifact.json");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the source before each artifact is made, so the cases do not depend on their order.
    // The store below likewise replaces whatever the previous case did to the folder.
    home_.write(kStoredWire, claude_line("user", "fix the cart"));
    home_.set_mtime_ms(kStoredWire, 1'000'000);
    const ContinuityArtifact artifact = artifact_for(ref_);
    store(artifact);
    c.change(*this, artifact);
    const auto loaded = fresh(ref_);
    EXPECT_EQ(loaded.has_value(), c.fresh);
    // A fresh artifact is returned as stored: its fingerprint is not refreshed.
    if (loaded && loaded->source_fingerprint) {
      // In the touched case the file now has the time 2,000,000 but the result still carries
      // 1,000,000. The condition skips the case whose fingerprint was erased.
      EXPECT_EQ(loaded->source_fingerprint, artifact.source_fingerprint);
    }
  }
}

TEST_F(ArtifactStore, AStoredFileThatDoesNotParseIsAnError) {
  const ContinuityArtifact artifact = artifact_for(ref_);
  store(artifact);
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Unlike an old schema version, which gives an empty result, these texts give an error. The
  // second one has the current version, so it is not passed over as outdated before its missing
  // members are noticed.
  const Case cases[] = {
      {"not JSON", "{"},
      {"a required member missing", R"({"schema_version":2})"},
      {"a repeated key", R"({"schema_version":2,"schema_version":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(folder_of(artifact) / "artifact.json", std::ios::trunc) << c.text;
    auto loaded = load_fresh_artifact_in(ref_, base_.path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("解析 artifact 失败：")) << loaded.error();
  }
}

TEST(ArtifactSources, DatabaseSourcesHashTheirRows) {
  FixtureHome home;
  const fs::path kelvane = session_handoff::kelvane_db_under(home.path());
  // The row's updated_at and the length of its body form the fingerprint: 77, and 16 for the bytes
  // of {"messages":[1]}.
  session_handoff::fixtures::add_kelvane_session(kelvane, {.id = "k",
                                                           .working_dir = "/w",
                                                           .name = "n",
                                                           .updated_at = 77,
                                                           .body = R"({"messages":[1]})"});
  const fs::path zcode_db = session_handoff::zcode_db_under(home.path());
  session_handoff::fixtures::ZcodeDb zcode(zcode_db);
  zcode.session("z", "t", "/w", 1, 5);
  // The hash input for this source ends in 1:3, which fits one message whose text "abc" is three
  // bytes long.
  zcode.message("m1", "z", "abc", 1);
  const std::string kelvane_ref = session_handoff::kelvane_source_path(kelvane, "k");
  const std::string zcode_ref = session_handoff::zcode_source_path(zcode_db, "z");
  const auto ref = [](std::string_view tool, std::string path) {
    return SessionSourceRef{std::string(tool), std::move(path), "s", "main", std::nullopt};
  };
  using std::string_literals::operator""s;
  struct Case {
    std::string_view name;
    SessionSourceRef ref;
    std::optional<std::string> hashed;  // none: the hash fails with `error`
    std::string error;
    std::optional<SourceFingerprint> fingerprint;
  };
  // The s suffix keeps the zero bytes that separate the hashed fields; a plain C string would end
  // at them. The literals are also split after "\0", since a digit following it directly, as in
  // "5\01:3", would be read as part of an octal escape.
  const Case cases[] = {
      {"the product's session, any case", ref("  KELVANE ", kelvane_ref),
       "k\0"s + "77\0"s + R"({"messages":[1]})", "", SourceFingerprint{77, 16}},
      {"a product session the database lacks",
       ref("kelvane", session_handoff::kelvane_source_path(kelvane, "gone")), std::nullopt,
       "Read Kelvane session failed:gone:Query returned no rows", std::nullopt},
      {"a product reference without its marker", ref("kelvane", kelvane.string()), std::nullopt,
       "Invalid Kelvane source path: expected kelvane.db#sessions/<session-id>", std::nullopt},
      {"a ZCode session: aggregates, never a fingerprint", ref("ZCode", zcode_ref),
       "z\0"s + "5\0"s + "1:3", "", std::nullopt},
      {"a missing wire file", ref("ruroz", (home.path() / "gone.jsonl").string()), std::nullopt,
       "读取源会话失败 " + (home.path() / "gone.jsonl").string() + ":", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hash = compute_source_hash(c.ref);
    if (c.hashed) {
      ASSERT_TRUE(hash) << hash.error();
      EXPECT_EQ(hash->hex, vintrel::capabilities::sha256_hex(*c.hashed));
    } else {
      ASSERT_FALSE(hash);
      // Only the start is compared, because a message about a missing file goes on with further
      // detail.
      EXPECT_TRUE(hash.error().starts_with(c.error)) << hash.error();
    }
    // Checked for failing sources too: a source that cannot be read has no fingerprint and raises
    // no error here. The ZCode session has none although it can be hashed, so its freshness rests
    // on the hash.
    EXPECT_EQ(wire_fingerprint(c.ref), c.fingerprint);
  }
  // The table above expects the Chinese message for the same missing file. The switch has to come
  // before the call, since the text is put together when the error is made.
  testing::ScopedLocale english(vintrel::i18n::Locale::English);
  auto gone = compute_source_hash(ref("ruroz", (home.path() / "gone.jsonl").string()));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Could not read the source session " +
                                       (home.path() / "gone.jsonl").string() + ": "))
      << gone.error();
}

TEST(ArtifactModelHint, ABlankHintMatchesAnyModel) {
  ContinuityArtifact artifact;
  artifact.model = "Model-A";
  struct Case {
    std::optional<std::string_view> hint;
    bool matches;
  };
  // The hint is trimmed, and if nothing remains it counts as no hint. What is left must equal the
  // model exactly, including case, so "model-a" does not match "Model-A".
  const Case cases[] = {
      {std::nullopt, true}, {"", true},         {"  ", true},
      {" Model-A ", true},  {"model-a", false}, {"Model-B", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint.value_or("(none)"));
    EXPECT_EQ(artifact_matches_model_hint(artifact, c.hint), c.matches);
  }
}

}  // namespace
}  // namespace kelvane::session_continuity
