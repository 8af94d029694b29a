/*
 * Labels files in temporary folders and checks the bytes that end up on disk. A plain file gets a
 * JSON and an XMP sidecar below .kelvane/aigc of the label root, while an office package carries
 * the label inside itself as a custom property and gets no sidecar. The first tests pin sidecar
 * text, sidecar locations and property numbering through small helpers. The later ones run whole
 * documents through write_aigc_label, including ones that cannot be labelled, and look for
 * temporary files left by the replacement step.
 */
#include "app/ai_labels/aigc_label.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/ai_labels/office_zip.h"
#include "engine/toolkit/json.h"
#include "tests/app/ai_labels/zip_check.h"
#include "tests/support/temp_dir.h"

namespace kelvane::ai_labels {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads in binary mode so comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so callers need a check of their own to tell missing from empty.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One pattern serves both sidecars: the optional quote, the choice of = or : and the optional
// space cover `"ProduceID": "..."` in JSON and `ProduceID="..."` in XMP. No match gives an empty
// string, not an error.
std::string produce_id_in(const std::string& text) {
  std::smatch m;
  const std::regex pattern("ProduceID\"?[=:] ?\"([0-9a-f-]{36})\"");
  return std::regex_search(text, m, pattern) ? m[1].str() : std::string();
}

// The temporary files of replacements under way (or killed) in `dir`.
std::vector<fs::path> replacement_temp_files(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields an empty range instead of an
  // exception, so the caller sees no temporary files.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(".vintrel-tmp-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(AigcSidecars, OneLabellingWritesBothSidecarsWithOneProduceId) {
  TempDir dir;
  const fs::path file = dir.write("notes/a.md", "# hi\n");
  ASSERT_TRUE(write_aigc_label(file, dir.path()));
  const std::string json = read(dir.path() / ".kelvane/aigc/notes/a.md.kelvane-aigc.json");
  const std::string xmp = read(dir.path() / ".kelvane/aigc/notes/a.md.xmp");
  const std::string id = produce_id_in(json);
  // Checked first because two sidecars without an id would both give an empty string and compare
  // equal below.
  ASSERT_EQ(id.size(), 36u) << json;
  EXPECT_EQ(produce_id_in(xmp), id) << xmp;
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  const std::string code(producer_code());
  // Pins the whole file, so key order, two-space indentation and the final newline are part of the
  // format. Producer and propagator share one code and one id.
  EXPECT_EQ(json, "{\n  \"AIGC\": {\n    \"Label\": \"1\",\n    \"ContentProducer\": \"" + code +
                      "\",\n    \"ProduceID\": \"" + id +
                      "\",\n    \"ReservedCode1\": \"\",\n"
                      "    \"ContentPropagator\": \"" +
                      code + "\",\n    \"PropagateID\": \"" + id +
                      "\",\n    \"ReservedCode2\": \"\"\n  }\n}\n");
  EXPECT_EQ(std::count(xmp.begin(), xmp.end(), '\n'), 15);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(xmp.rfind("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n", 0), 0u);
  EXPECT_NE(
      xmp.find("    AIGC:PropagateID=\"" + id + "\"\n    AIGC:ReservedCode2=\"\"/>\n </rdf:RDF>\n"),
      std::string::npos);

  // Labelling again makes a new id in both files.
  ASSERT_TRUE(write_aigc_label(file, dir.path()));
  const std::string again =
      produce_id_in(read(dir.path() / ".kelvane/aigc/notes/a.md.kelvane-aigc.json"));
  // Both halves matter: the JSON id must differ from the first one, and the XMP id must follow it,
  // so a labelling that rewrote only one sidecar would show up here.
  EXPECT_NE(again, id);
  EXPECT_EQ(produce_id_in(read(dir.path() / ".kelvane/aigc/notes/a.md.xmp")), again);
}

TEST(AigcSidecars, LocationsAndLabelValue) {
  const SidecarLocation inside = sidecar_location("/r/src/a.txt", "/r");
  EXPECT_EQ(inside.json, "/r/.kelvane/aigc/src/a.txt.kelvane-aigc.json");
  EXPECT_EQ(inside.xmp, "/r/.kelvane/aigc/src/a.txt.xmp");
  // A file outside the label root has no relative path to mirror, so its absolute path is
  // flattened into one name: /tmp/x/y.txt becomes _tmp_x_y.txt under _external.
  const SidecarLocation outside = sidecar_location("/tmp/x/y.txt", "/r");
  EXPECT_EQ(outside.json, "/r/.kelvane/aigc/_external/_tmp_x_y.txt.kelvane-aigc.json");
  // ".." never walks a sidecar out of the label root.
  EXPECT_EQ(sidecar_location("/r/../etc/passwd", "/r").folder, "/r/.kelvane/aigc/_external");
  EXPECT_EQ(aigc_sidecar_paths("src/a.txt"),
            std::make_pair(std::string(".kelvane/aigc/src/a.txt.kelvane-aigc.json"),
                           std::string(".kelvane/aigc/src/a.txt.xmp")));
  const AigcPayload payload = new_payload();
  // The same seven keys in the same order as the JSON sidecar, but compact on one line, since this
  // string is what gets embedded in a document.
  EXPECT_EQ(label_value(payload), "{\"AIGC\":{\"Label\":\"1\",\"ContentProducer\":\"" +
                                      payload.content_producer + "\",\"ProduceID\":\"" +
                                      payload.produce_id +
                                      "\",\"ReservedCode1\":\"\","
                                      "\"ContentPropagator\":\"" +
                                      payload.content_producer + "\",\"PropagateID\":\"" +
                                      payload.produce_id + "\",\"ReservedCode2\":\"\"}}");
  EXPECT_EQ(payload.content_producer.size(), 18u);
  // The apostrophe stays as it is, which is valid XML inside text and double-quoted attributes.
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // The extension is matched without regard to case. The older .doc format is not a zip package
  // and does not count.
  EXPECT_TRUE(is_office_document("REPORT.DOCX"));
  EXPECT_TRUE(is_office_document("x.Pptx"));
  EXPECT_FALSE(is_office_document("x.doc"));
}

TEST(AigcSidecars, WithExistingSidecarsAddsOnlyThoseThatExist) {
  TempDir dir;
  dir.write(".kelvane/aigc/a.txt.kelvane-aigc.json", "{}");
  // The given paths come back first and in order. Only a.txt's JSON sidecar exists, so its XMP
  // path and both of b.txt's are left out.
  EXPECT_EQ(with_existing_sidecars(dir.path(), {"a.txt", "b.txt"}),
            (std::vector<std::string>{"a.txt", "b.txt", ".kelvane/aigc/a.txt.kelvane-aigc.json"}));
}

TEST(AigcCustomPart, PropertyIdsAndPatching) {
  struct Case {
    std::string part;
    std::uint32_t pid;
  };
  // The next id is one above the highest readable one, and 2 when there is none. In the third case
  // +7 counts as 7 while x and -3 do not raise the result, giving 8. At the 32-bit maximum the id
  // stays there instead of wrapping to 0.
  for (const Case& c : std::vector<Case>{{"", 2},
                                         {"pid=\"2\" pid=\"5\"", 6},
                                         {"pid=\"+7\" pid=\"x\" pid=\"-3\"", 8},
                                         {"pid=\"4294967295\"", 4294967295u}}) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(next_property_pid(c.part), c.pid);
  }
  const std::string existing =
      "<Properties><property fmtid=\"f\" pid=\"2\" name=\"AIGC\"><vt:lpwstr>old</vt:lpwstr>"
      "</property><property fmtid=\"f\" pid=\"3\" name=\"Other\"><vt:lpwstr>x</vt:lpwstr>"
      "</property></Properties>";
  // The old AIGC property is dropped and a new one is added after the highest id, here 3, so it
  // gets 4. The value goes in as given, which means the caller must have escaped it already.
  const std::string patched = patch_custom_part(existing, "new &amp; &lt;");
  EXPECT_EQ(patched.find("old"), std::string::npos);
  EXPECT_NE(
      patched.find(
          "pid=\"4\" name=\"AIGC\">\n    <vt:lpwstr>new &amp; &lt;</vt:lpwstr>\n  </property>"),
      std::string::npos);
  EXPECT_NE(patched.find("name=\"Other\""), std::string::npos);
  const std::string appended = patch_custom_part("<Properties></Properties>", "v");
  EXPECT_NE(
      appended.find("  <property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" "
                    "name=\"AIGC\">\n    <vt:lpwstr>v</vt:lpwstr>\n  </property>\n</Properties>"),
      std::string::npos);
  // Text that is not a properties document cannot be patched, so a fresh document holding just the
  // label replaces it.
  EXPECT_EQ(patch_custom_part("junk", "v"), custom_properties_document("v"));
}

TEST(AigcOffice, DocxGainsOnePropertyOverrideAndRelationshipOverTwoLabellings) {
  TempDir dir;
  const fs::path doc = dir.path() / "report.docx";
  testing::make_docx(dir, doc);
  ASSERT_TRUE(write_aigc_label(doc, dir.path()));
  const std::string first = testing::inspect_docx(dir, doc);
  // The text before the first XML declaration is a summary of checks and counts. Only that part is
  // compared exactly, because the XML after it contains an id that changes with each labelling.
  EXPECT_EQ(first.substr(0, first.find("<?xml")), "ok\n1\n1\n1\n1 docProps/custom.xml\n");
  EXPECT_NE(first.find("Id=\"rId4\""), std::string::npos) << first;
  // The label is JSON stored inside XML, so its quotes appear escaped.
  EXPECT_NE(first.find("&quot;Label&quot;:&quot;1&quot;"), std::string::npos) << first;
  ASSERT_TRUE(write_aigc_label(doc, dir.path()));
  const std::string second = testing::inspect_docx(dir, doc);
  // The counts must still be one: a second labelling replaces the property, the content type
  // override and the relationship instead of adding to them.
  EXPECT_EQ(second.substr(0, second.find("<?xml")), "ok\n1\n1\n1\n1 docProps/custom.xml\n");
  EXPECT_NE(second.find("pid=\"3\""), std::string::npos) << second;
  EXPECT_FALSE(fs::exists(dir.path() / ".kelvane"));
  EXPECT_TRUE(replacement_temp_files(dir.path()).empty());
}

TEST(AigcOffice, DocumentsThatAreNotPackagesStayUntouched) {
  TempDir dir;
  const std::string text(300, 'x');
  struct Case {
    std::string name;
    std::string content;
  };
  // Three ways to carry an office extension without being a package: no zip signature, a signature
  // with nothing behind it, and a signature followed by junk.
  for (const Case& c : std::vector<Case>{
           {"a.docx", text}, {"small.xlsx", "PK\x03\x04"}, {"B.PPTX", "PK\x03\x04" + text}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write(c.name, c.content);
    // Being unable to label such a file is still reported as success, and there is no fallback to
    // sidecars, as the check after the loop shows.
    ASSERT_TRUE(write_aigc_label(file, dir.path()));
    EXPECT_EQ(read(file), c.content);
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".kelvane"));
}

TEST(AigcOffice, ZipBombIsRefusedAndTheDocumentKept) {
  TempDir dir;
  const fs::path deck = dir.path() / "big.pptx";
  // 100 MB of zeros compress to about 100 KB: past the read cap once inflated.
  testing::run_python(dir, R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types></Types>')
    z.writestr('ppt/media/blob.bin', bytes(100 * 1024 * 1024))
)",
                      deck);
  const std::string before = read(deck);
  // Makes sure the deck was really built, since two failed reads would also compare equal.
  ASSERT_GT(before.size(), 128u);
  ASSERT_TRUE(write_aigc_label(deck, dir.path()));
  EXPECT_EQ(read(deck), before);
  EXPECT_TRUE(replacement_temp_files(dir.path()).empty());
  auto refused = read_zip_entries(deck, ZipLimits{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("expands past"), std::string::npos);
  // The same file reads fine with a 200 MiB limit against its 100 MiB of zeros, which shows that
  // the refusal above comes from the size limit and not from a malformed archive.
  EXPECT_TRUE(read_zip_entries(deck, ZipLimits{.max_total_bytes = std::size_t{200} << 20}));
}

// What an earlier run left beside a document (a temporary file under the fixed name an older
// writer used, a link there, a crashed replacement's temporary file) never stops a later
// labelling, and nothing is written through the link.
TEST(AigcOffice, FilesLeftBesideTheDocumentNeverBlockALaterLabelling) {
  struct Case {
    std::string_view name;
    std::string_view left;
    bool link;
  };
  const Case cases[] = {
      {"a temporary file of the old fixed name", "r.aigc-tmp", false},
      {"a link of the old fixed name", "r.aigc-tmp", true},
      {"a crashed replacement's temporary file", ".vintrel-tmp-AbC123", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path doc = dir.path() / "r.docx";
    testing::make_docx(dir, doc);
    const fs::path victim = dir.write("victim.txt", "keep");
    if (c.link) {
      // The link points at victim.txt, so a writer that opened the old temporary name and followed
      // it would overwrite "keep".
      fs::create_symlink(victim, dir.path() / c.left);
    } else {
      dir.write(c.left, "PK\x03\x04 cut short");
    }
    ASSERT_TRUE(write_aigc_label(doc, dir.path()));
    const std::string labelled = testing::inspect_docx(dir, doc);
    EXPECT_EQ(labelled.substr(0, labelled.find("<?xml")), "ok\n1\n1\n1\n1 docProps/custom.xml\n");
    EXPECT_EQ(read(victim), "keep");
  }
}

// A labeller killed while it replaces a document leaves the document whole (as it was, or
// labelled) and at most a temporary file, which the next labelling does not mind.
TEST(AigcOffice, KilledLabellerLeavesAWholeDocumentAndNothingThatBlocksTheNext) {
  TempDir dir;
  const fs::path folder = dir.path() / "docs";
  const fs::path doc = folder / "r.docx";
  testing::make_docx(dir, doc);
  const std::string value = label_value(new_payload());
  bool caught = false;
  // Whether the kill lands inside a replacement is a matter of timing, so the round is repeated
  // until one does, up to 50 times.
  for (int round = 0; round < 50 && !caught; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Many replacements in a row give the parent time to see one. _exit then ends the child
      // without running exit handlers or flushing stdio buffers copied from the parent.
      for (int i = 0; i < 2000; ++i) embed_office_aigc_metadata(doc, value);
      ::_exit(0);
    }
    // Killed as soon as a replacement is seen under way.
    bool seen = false;
    int status = 0;
    // waitpid returns 0 while the child still runs, so the loop ends either on a sighting or when
    // the child has finished by itself.
    while (!seen && ::waitpid(child, &status, WNOHANG) == 0) {
      seen = !replacement_temp_files(folder).empty();
    }
    // A sighting is made only after waitpid reported the child as running, so it has not been
    // reaped and the pid still belongs to it.
    if (seen) ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // The child may have completed the rename before the signal arrived. Only a temporary file
    // still there after its death proves an interrupted replacement.
    caught = seen && !replacement_temp_files(folder).empty();

    // Checked in every round, caught or not: the document must open as a complete package whatever
    // moment the kill hit.
    auto entries = read_zip_entries(doc);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_GE(entries->size(), 3U);
  }
  // Without one interrupted replacement the labelling below would prove nothing about leftovers.
  ASSERT_TRUE(caught) << "no round killed the labeller in the middle of a replacement";
  ASSERT_TRUE(write_aigc_label(doc, folder));
  const std::string labelled = testing::inspect_docx(dir, doc);
  EXPECT_EQ(labelled.substr(0, labelled.find("<?xml")), "ok\n1\n1\n1\n1 docProps/custom.xml\n");
}

TEST(AigcOffice, LinkedDocumentIsNotReplacedByAFile) {
  TempDir dir;
  const fs::path real = dir.path() / "real.docx";
  testing::make_docx(dir, real);
  const std::string before = read(real);
  fs::create_symlink(real, dir.path() / "link.docx");
  ASSERT_TRUE(write_aigc_label(dir.path() / "link.docx", dir.path()));
  // Renaming a new file over the path would turn the link into a regular file. The link has to
  // survive, and its target keeps its bytes too.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.docx"));
  EXPECT_EQ(read(real), before);
}

}  // namespace
}  // namespace kelvane::ai_labels
