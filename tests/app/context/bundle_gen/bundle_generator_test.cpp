/*
 * Runs the bundle generator on fixture and temporary folders, both as a library call and as a
 * child program, and checks the three files it writes: a binary blob, an assembly source and a C++
 * source. The cases cover identical output across runs, rewriting only what changed, the counters
 * it returns, the escaping of keys and the exact error texts. Each case works in its own temporary
 * folders, so no output is carried from one to another.
 */
#include "app/context/bundle_gen/bundle_generator.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::context::bundle_gen {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::run_program;
using kelvane::testing::TempDir;

constexpr std::string_view kFunction = "kelvane::context::fixture_frontend_table";
// The stem of these names is the bundle name that options_for passes, so the two have to change
// together.
const std::vector<std::string> kOutputs = {"fixture.bin", "fixture.S", "fixture.cpp"};

GeneratorOptions options_for(const stdfs::path& dist, const stdfs::path& out) {
  return {dist, out, "fixture", std::string(kFunction), 2};
}

TEST(BundleGeneratorTest, TheSameFolderGivesTheSameBytesOnEveryRun) {
  const TempDir first;
  const TempDir second;
  const TempDir by_program;
  ASSERT_TRUE(generate_bundle(options_for(test_paths::kFrontendFixture, first.path())));
  ASSERT_TRUE(generate_bundle(options_for(test_paths::kFrontendFixture, second.path())));
  // The program gets the same folder, bundle name and function name as the two library calls, so
  // its files can be compared with theirs byte for byte.
  const auto ran = run_program({test_paths::kBundleGen, test_paths::kFrontendFixture,
                                by_program.path().string(), "fixture", std::string(kFunction)},
                               {}, "", by_program.path());
  ASSERT_EQ(ran.exit_code, 0) << ran.err;

  for (const std::string& name : kOutputs) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(first.path() / name);
    // Without this check three missing or empty files could compare equal and the test would prove
    // nothing.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(read_file(second.path() / name), bytes);
    EXPECT_EQ(read_file(by_program.path() / name), bytes);
    // Nothing of the checkout or the output folder is written into the sources.
    EXPECT_EQ(bytes.find(test_paths::kFrontendFixture), std::string::npos);
    EXPECT_EQ(bytes.find(first.path().string()), std::string::npos);
  }
  const std::string assembly = read_file(first.path() / "fixture.S");
  // The blob is named without a folder. That keeps the assembly text the same for every output
  // folder, but the assembler then has to find the file through its working directory or include
  // path.
  EXPECT_NE(assembly.find("\t.incbin \"fixture.bin\"\n"), std::string::npos);
}

TEST(BundleGeneratorTest, AnUnchangedOutputIsNotRewrittenAndAChangedOneIs) {
  const TempDir dist;
  const TempDir out;
  dist.write("index.html", "<p>one</p>");
  dist.write("assets/a-12345678.js", "export const a = 1;");
  ASSERT_TRUE(generate_bundle(options_for(dist.path(), out.path())));

  // Setting the files back by a whole day makes any rewrite visible, even where the file system
  // keeps coarse time stamps.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const std::string& name : kOutputs) stdfs::last_write_time(out.path() / name, old_time);
  ASSERT_TRUE(generate_bundle(options_for(dist.path(), out.path())));
  for (const std::string& name : kOutputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stdfs::last_write_time(out.path() / name), old_time);
  }

  // The new text has the same name and the same length as the old one, with only a digit changed.
  // A comparison by file name or size would miss it, so the content itself has to decide.
  dist.write("assets/a-12345678.js", "export const a = 2;");
  ASSERT_TRUE(generate_bundle(options_for(dist.path(), out.path())));
  EXPECT_NE(stdfs::last_write_time(out.path() / "fixture.bin"), old_time);
  EXPECT_NE(stdfs::last_write_time(out.path() / "fixture.S"), old_time);    // the blob's digest
  EXPECT_NE(stdfs::last_write_time(out.path() / "fixture.cpp"), old_time);  // the new hash
}

TEST(BundleGeneratorTest, CountsTheFolderAndWritesItsKeysAsExactLiterals) {
  const TempDir dist;
  const TempDir out;
  // The page holds one inline script and one with a source. The first takes 23 bytes and the
  // second 27, which gives the 50 in the byte count below.
  dist.write("index.html", "<script>boot()</script><script src=/a.js></script>");
  dist.write("a.js", "a()");
  dist.write("b/c.js", "c()");
  dist.write("b/q\"uote?.css", "p{}");
  dist.write("图标.svg", "<svg/>");
  const auto generated = generate_bundle(options_for(dist.path(), out.path()));
  ASSERT_TRUE(generated) << generated.error().message;
  EXPECT_EQ(generated->entries, 5U);
  // These are the two script files, a.js and b/c.js. The inline boot() body in the page does not
  // add to this number.
  EXPECT_EQ(generated->script_hashes, 2U);
  EXPECT_EQ(generated->documents, 1U);
  // The terms are index.html, a.js, b/c.js, the style sheet and the SVG, 65 bytes together. File
  // names do not count.
  EXPECT_EQ(generated->uncompressed_bytes, 50U + 3U + 3U + 3U + 6U);
  // The stored size equals the size of the whole blob, so the blob holds no byte that the
  // generator leaves out of its count.
  EXPECT_EQ(generated->stored_bytes, stdfs::file_size(out.path() / "fixture.bin"));

  const std::string cpp = read_file(out.path() / "fixture.cpp");
  // The quote is 0x22, octal 042, and the question mark is 0x3F, octal 077. An octal escape ends
  // after three digits, so the letters that follow cannot be drawn into it, while a hexadecimal
  // escape would go on through every hex digit after it.
  EXPECT_NE(cpp.find("{\"/b/q\\042uote\\077.css\", "), std::string::npos);
  // Each non-ASCII character becomes its UTF-8 bytes in octal: the first is E5 9B BE, which gives
  // 345 233 276. The generated source is then plain ASCII and does not depend on the source
  // character set of the compiler.
  EXPECT_NE(cpp.find("{\"/\\345\\233\\276\\346\\240\\207.svg\", "), std::string::npos);
  EXPECT_NE(cpp.find("namespace kelvane {\nnamespace context {\n"), std::string::npos);
  // The qualified name is split at its last "::". The parts before it become nested namespaces,
  // and only the last part names the function.
  EXPECT_NE(cpp.find("const kelvane::context::BundleTable& fixture_frontend_table() {"),
            std::string::npos);
}

TEST(BundleGeneratorTest, AnEmptyFileIsStillOneStreamWithA22BitWindow) {
  const TempDir dist;
  const TempDir out;
  dist.write("empty.css", "");
  ASSERT_TRUE(generate_bundle(options_for(dist.path(), out.path())));
  const std::string blob = read_file(out.path() / "fixture.bin");
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(static_cast<unsigned char>(blob[0]) & 0x0F, 0x0B);
  char decoded[8];
  // The size goes into the decoder as the room in the buffer and comes out as the number of bytes
  // written. It starts at 8, so a final 0 was set by the decoder.
  std::size_t decoded_size = sizeof decoded;
  EXPECT_EQ(BrotliDecoderDecompress(blob.size(), reinterpret_cast<const std::uint8_t*>(blob.data()),
                                    &decoded_size, reinterpret_cast<std::uint8_t*>(decoded)),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(decoded_size, 0U);
}

TEST(BundleGeneratorTest, RefusesWhatItCannotEmbedFaithfully) {
  const TempDir dist;
  const TempDir out;
  dist.write("index.html", "<p>");
  const TempDir bad_name;
  // The byte 0xFF occurs nowhere in valid UTF-8. The case needs a file system that accepts
  // arbitrary bytes in names.
  bad_name.write(std::string("a\xFF.js"), "x");

  struct Case {
    std::string_view name;
    GeneratorOptions options;
    std::string error;
  };
  // Each row breaks one input and keeps the others valid, so the message can only come from the
  // check the row is named after.
  const Case cases[] = {
      {"missing folder",
       {dist.path() / "nowhere", out.path(), "fixture", std::string(kFunction), 1},
       "the front-end folder `" + (dist.path() / "nowhere").string() + "` is not a directory"},
      {"bad name",
       {dist.path(), out.path(), "fix-ture", std::string(kFunction), 1},
       "the bundle name `fix-ture` is not an identifier"},
      {"bad function",
       {dist.path(), out.path(), "fixture", "kelvane::", 1},
       "the function name `kelvane::` is not a qualified C++ name"},
      {"file name not UTF-8",
       {bad_name.path(), out.path(), "fixture", "f", 1},
       "the file name `" + (bad_name.path() / "a\xFF.js").string() + "` is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto generated = generate_bundle(c.options);
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().message, c.error);
  }
  // All rows but none of the successful kind wrote to this one folder, so a blob here would mean
  // that a refused call had still produced output.
  EXPECT_FALSE(stdfs::exists(out.path() / "fixture.bin"));
}

TEST(BundleGeneratorTest, TheProgramReportsAFailureAndItsUsage) {
  const TempDir out;
  const auto missing = run_program({test_paths::kBundleGen, (out.path() / "nowhere").string(),
                                    out.path().string(), "fixture", "f"},
                                   {}, "", out.path());
  EXPECT_EQ(missing.exit_code, 1);
  // The program prints the generator's own message behind a fixed prefix and ends it with a line
  // break.
  EXPECT_EQ(missing.err, "[bundle-gen] the front-end folder `" + (out.path() / "nowhere").string() +
                             "` is not a directory\n");

  const auto usage = run_program({test_paths::kBundleGen}, {}, "", out.path());
  EXPECT_EQ(usage.exit_code, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the usage text is left open.
  EXPECT_EQ(usage.err.rfind("[bundle-gen] usage: kelvane_bundle_gen ", 0), 0U);
}

}  // namespace
}  // namespace kelvane::context::bundle_gen
