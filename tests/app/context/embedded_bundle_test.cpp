/*
 * Checks the lookup side of the embedded bundle against the fixture files on disk. Keys,
 * decompressed contents and policy hashes are computed again from the folder and compared with
 * what the generated table yields. Later cases build a small table by hand to feed in damaged
 * streams and wrong sizes, and the last ones take an empty table and the application's own bundle.
 */
#include "app/context/embedded_bundle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/app/context/fixture_bundle.h"
#include "tests/support/temp_dir.h"

namespace kelvane::context {
namespace {

using kelvane::testing::read_file;

// key -> bytes of every file of the fixture folder, read from the disk.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  const std::filesystem::path dir = fixture_frontend_dir();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // The path relative to the folder, written with forward slashes, gets a leading "/", so the
    // file index.js in assets has the key "/assets/index.js" on every platform.
    files["/" + entry.path().lexically_relative(dir).generic_string()] = read_file(entry.path());
  }
  return files;
}

// Writes a digest as a policy source, quotes included. The 32 digest bytes become 44 base64
// characters, and with 8 characters before them and one quote after them the result is 53 long.
std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // The encoder also writes a terminating zero after the 44 characters, hence 45. The conversion
  // to a string below depends on that zero.
  std::array<unsigned char, 45> base64{};
  EVP_EncodeBlock(base64.data(), digest.data(), 32);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data())) + "'";
}

std::vector<PolicyHash> fixture_script_hashes() {
  std::vector<PolicyHash> out;
  for (const auto& [key, bytes] : fixture_files()) {  // a std::map walks in key order
    // Only script files are hashed here; inline scripts belong to single documents and are added
    // by the test that needs them.
    if (key.ends_with(".js")) out.push_back({PolicyHashKind::Script, sha256_source(bytes)});
  }
  return out;
}

TEST(EmbeddedBundleTest, HoldsEveryFixtureFileUnderItsKeyAndGivesItBackWhole) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  const auto files = fixture_files();
  // Keeps the comparison from passing on an empty folder and an empty bundle.
  ASSERT_GE(files.size(), 10U);

  std::map<std::string, std::string> found;
  for (const BundleEntry& entry : bundle.entries()) {
    // The marker makes a listed key that cannot be read show up as a difference in the map and not
    // as a silent gap.
    found[std::string(entry.key)] = bundle.get(entry.key).value_or("<missing>");
  }
  EXPECT_EQ(found, files);
}

TEST(EmbeddedBundleTest, EveryEntryIsOneBrotliStreamWithA22BitWindow) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  const auto files = fixture_files();
  for (const BundleEntry& entry : bundle.entries()) {
    SCOPED_TRACE(entry.key);
    ASSERT_FALSE(entry.data.empty());
    // WBITS: a 1 bit, then 22 - 17 = 5 in three bits, least significant first.
    EXPECT_EQ(entry.data[0] & 0x0F, 0x0B);
    // Looking the key up with at() throws when the bundle lists a file that the folder does not
    // have, which also fails the test.
    EXPECT_EQ(decompress_stream(entry.data), files.at(std::string(entry.key)));
  }
}

TEST(EmbeddedBundleTest, EntriesComeInSlotOrder) {
  const BundleTable& table = fixture_frontend_table();
  const EmbeddedFrontendBundle bundle(table);
  std::vector<std::uint32_t> slots;
  for (const BundleEntry& entry : bundle.entries()) {
    // The slot is computed from the key with the reader's hash, so the listing order is compared
    // with the index itself.
    slots.push_back(slot_of(table.entry_index, entry.key));
  }
  EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
  // In a sorted list equal values stand side by side, so finding no such pair means that each
  // entry has its own slot.
  EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
}

TEST(EmbeddedBundleTest, LookupIsExactAndCaseSensitive) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  struct Case {
    std::string_view key;
    bool found;
  };
  // The near misses matter because a perfect hash maps any key to some slot, even one that was
  // never stored. The lookup has to compare the stored key before it accepts the slot.
  const Case cases[] = {
      {"/index.html", true},
      {"/assets/KaTeX_Caligraphic-Regular-Di6jR-x-.woff2", true},
      {"/assets/icon sprite-Q1w2E3r4.svg", true},
      {"/INDEX.html", false},
      {"/assets/Index-Bq3xK9_a.js", false},
      {"index.html", false},  // keys begin with "/"
      {"/assets/index-Bq3xK9_a.js/", false},
      {"/assets", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(bundle.get(c.key).has_value(), c.found);
  }
}

TEST(EmbeddedBundleTest, PolicyHashesAreTheScriptListThenTheDocumentsInlineScripts) {
  const EmbeddedFrontendBundle bundle(fixture_frontend_table());
  const std::vector<PolicyHash> scripts = fixture_script_hashes();
  ASSERT_EQ(scripts.size(), 4U);
  for (const PolicyHash& hash : scripts) EXPECT_EQ(hash.source.size(), 53U);
  // The two byte-identical copies of `plugins` give the same source, and both are kept.
  EXPECT_EQ(scripts[1], scripts[2]);

  std::vector<PolicyHash> legal = scripts;
  // The text must match the inline script in the legal page byte for byte, including its UTF-8
  // characters. Editing that page changes the hash and breaks this case.
  legal.push_back({PolicyHashKind::Script, sha256_source("document.title = \"许可 <b>\" + 1;")});

  struct Case {
    std::string_view document;
    std::vector<PolicyHash> expected;
  };
  // An unknown document or one that is no document still gets the script list. Only a document
  // with inline scripts gets more, added after that list.
  const Case cases[] = {
      {"/index.html", scripts},  // the entry document has no inline script
      {"/legal/index.html", legal},
      {"/assets/index-Bq3xK9_a.js", scripts},  // not a document
      {"/nowhere.html", scripts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(bundle.policy_hashes(c.document), c.expected);
  }
}

// A one-slot table: every key lands on slot 0, so a table of one entry needs no search.
struct OneEntryTable {
  // Holds the bytes that the table points into. The default copy of this struct would leave the
  // copied table pointing at the old object, so it has to be used where it was built.
  std::string data;
  std::array<std::uint32_t, 1> displacements{0};
  std::array<BundleSlot, 1> slots{};
  BundleTable table;

  // The size is given apart from the stream so that a test can claim more bytes than there are.
  // The stream is moved into its member first, and only then is its address taken.
  OneEntryTable(std::string stream, std::uint32_t size) : data(std::move(stream)) {
    slots[0] = BundleSlot{"/index.html", 0, size};
    table.data = reinterpret_cast<const unsigned char*>(data.data());
    table.data_size = data.size();
    table.entry_index = BundleIndex{0, displacements, 1};
    table.slots = slots;
  }
};

TEST(EmbeddedBundleTest, ABrokenStreamIsLikeAMissingFile) {
  const EmbeddedFrontendBundle fixture(fixture_frontend_table());
  std::string stream;
  for (const BundleEntry& entry : fixture.entries()) {
    // The entry is a view into the fixture's blob; the copy can be cut or extended without
    // touching it.
    if (entry.key == "/index.html") stream.assign(entry.data.begin(), entry.data.end());
  }
  ASSERT_FALSE(stream.empty());

  struct Case {
    std::string_view name;
    std::string data;
    std::uint32_t size;
    bool found;
  };
  const auto whole = static_cast<std::uint32_t>(stream.size());
  // The slot size follows the changed data in every row but the last. There the data is intact and
  // the slot claims one byte more, so the lookup has to compare the slot with the data size. A
  // trailing byte is refused as well, although the stream before it is whole.
  const Case cases[] = {
      {"intact", stream, whole, true},
      {"garbage", std::string(whole, '\x5A'), whole, false},
      {"truncated", stream.substr(0, stream.size() - 1), whole - 1, false},
      {"trailing byte", stream + "x", whole + 1, false},
      {"slot past the data", stream, whole + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the bundle, so it is destroyed after it and the bytes outlast their reader.
    const OneEntryTable table(c.data, c.size);
    const EmbeddedFrontendBundle bundle(table.table);
    const auto page = bundle.get("/index.html");
    EXPECT_EQ(page.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*page, read_file(fixture_frontend_dir() / "index.html"));
    }
  }
}

TEST(EmbeddedBundleTest, AnEmptyTableHasNothing) {
  // The default table has no slots, so a lookup has to give up before it reads one.
  const BundleTable table;
  const EmbeddedFrontendBundle bundle(table);
  EXPECT_FALSE(bundle.get("/index.html"));
  EXPECT_TRUE(bundle.entries().empty());
  EXPECT_TRUE(bundle.policy_hashes("/index.html").empty());
}

TEST(EmbeddedBundleTest, TheApplicationBundleHasAnEntryDocument) {
  const auto bundle = app_frontend_bundle();
  ASSERT_NE(bundle, nullptr);
  bundle->start();
  EXPECT_TRUE(bundle->get("/index.html"));
}

}  // namespace
}  // namespace kelvane::context
