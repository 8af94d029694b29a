// read_source_file on real files: what it reads, what it refuses, and a reused buffer.
#include "engine/capabilities/codeintel/source_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace vintrel::codeintel {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

// Every row is read with and without a caller's buffer, and both forms must agree on success or
// refusal.
TEST(ReadSourceFileTest, ReadsRegularFilesWithinTheLimitOnly) {
  TempDir dir;
  dir.write("a.rs", "fn a() {}\n");
  dir.write("empty.rs", "");
  fs::create_directories(dir.path() / "d.rs");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of returning an error.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.rs").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::uint64_t max_bytes;
    std::string text;
    std::string error;  // empty: read
    bool too_large = false;
  };
  // a.rs holds 10 bytes, so a limit of 10 admits it and 9 refuses it. The limit is inclusive, and
  // even 0 admits the empty file.
  const Case cases[] = {
      {"a.rs", 100, "fn a() {}\n", ""},
      {"a.rs", 10, "fn a() {}\n", ""},
      {"a.rs", 9, "", "file too large", true},
      {"empty.rs", 0, "", ""},
      {"gone.rs", 100, "", "No such file or directory"},
      {"d.rs", 100, "", "Is a directory"},
      {"pipe.rs", 100, "", "Invalid argument"},
  };
  ReadBuffer buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = read_source_file(dir.path() / c.name, c.max_bytes);
    const auto viewed = read_source_file(dir.path() / c.name, c.max_bytes, buffer);
    if (c.error.empty()) {
      ASSERT_TRUE(whole && viewed);
      EXPECT_EQ(*whole, c.text);
      // The next row reuses the buffer, so the view is compared before the loop goes on.
      EXPECT_EQ(*viewed, c.text);
      continue;
    }
    ASSERT_FALSE(whole);
    ASSERT_FALSE(viewed);
    EXPECT_EQ(whole.error().message, c.error);
    EXPECT_EQ(viewed.error().too_large, c.too_large);
  }
}

TEST(ReadSourceFileTest, AReusedBufferGivesEachFileItsOwnBytes) {
  TempDir dir;
  const std::string large(100'000, 'x');
  dir.write("large.txt", large);
  dir.write("small.txt", "yy");
  ReadBuffer buffer;
  const auto first = read_source_file(dir.path() / "large.txt", 1 << 20, buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, large);
  // The second file is far shorter than the first, so a length left over from the first read would
  // show as 100000 bytes instead of 2.
  const auto second = read_source_file(dir.path() / "small.txt", 1 << 20, buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "yy");
}

}  // namespace
}  // namespace vintrel::codeintel
