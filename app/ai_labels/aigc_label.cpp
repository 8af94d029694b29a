/*
 * Makes one label record per file and stores it in one of two ways, chosen by the file's
 * extension. `write_aigc_label` builds a payload, then either has the Office package read, patched
 * part by part and written back over the document, or writes a JSON and an XMP text below the
 * label root. The patch functions work on plain text by searching for fixed markers, so the exact
 * spelling they search for and the spelling they write must stay in step. Nothing is kept between
 * calls, and the document on disk is replaced only after the complete new package exists in
 * memory.
 */
#include "app/ai_labels/aigc_label.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <system_error>

#include "app/ai_labels/office_zip.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

#ifndef KELVANE_AIGC_PRODUCER_CODE
#error "KELVANE_AIGC_PRODUCER_CODE comes from the build (app/ai_labels/CMakeLists.txt)"
#endif

namespace kelvane::ai_labels {

namespace fs = std::filesystem;
namespace vfs = vintrel::capabilities::fs;
using vintrel::Err;

namespace {

// Relative and without a trailing slash: the functions that join it or test for it supply the "/"
// themselves.
constexpr std::string_view kSidecarFolder = ".kelvane/aigc";
// The name as a ZIP entry, with no leading slash. [Content_Types].xml names the same part with
// one, as "/docProps/custom.xml".
constexpr std::string_view kCustomPart = "docProps/custom.xml";
constexpr std::string_view kFmtid = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";
constexpr std::string_view kCustomNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties";
constexpr std::string_view kVtNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
constexpr std::string_view kCustomRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kAigcNs = "http://www.tc260.org.cn/ns/AIGC/1.0/";

std::string new_uuid() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  // The text form has 36 characters and `uuid_unparse_lower` adds a terminating NUL, hence 37; the
  // NUL is left out of the returned string.
  char text[37];
  ::uuid_unparse_lower(bytes, text);
  return std::string(text, 36);
}

// Replaces every occurrence, scanning left to right and never rescanning inserted text, so `to`
// may contain `from`, as the callers' closing tags do. `from` must not be empty, or the search
// position would not advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The unsigned 32-bit number of `digits` ("+" allowed in front), or none.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  // `from_chars` accepts no plus sign, so one is taken off here. "+7" gives 7, while "++7" and "+"
  // give none.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits and fit: "12a" stops early and "4294967296" is out of range, and
  // both give none.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The largest number found between `opening` and the next double quote, or 0.
std::uint64_t largest_after(std::string_view part, std::string_view opening) {
  // Wider than the 32-bit numbers read, so that a caller can add 1 to the largest of them without
  // wrapping.
  std::uint64_t largest = 0;
  std::size_t at = 0;
  while ((at = part.find(opening, at)) != std::string_view::npos) {
    at += opening.size();
    const std::size_t close = part.find('"', at);
    if (close == std::string_view::npos) break;
    // A value that is not a plain number is passed over, not treated as an end: for the opening
    // `Id="rId`, the ids rId2, rIdCustom and rId5 give 5.
    if (auto n = read_u32(part.substr(at, close - at)))
      largest = std::max<std::uint64_t>(largest, *n);
  }
  return largest;
}

// The value goes in as it is, so the caller must have escaped it. The text `name="AIGC"` is the
// marker by which `patch_custom_part` finds this property on a later labelling; changing it here
// alone would add a second property instead of replacing the first.
std::string aigc_property(std::uint32_t pid, std::string_view escaped_value) {
  std::string out = "<property fmtid=\"";
  out += kFmtid;
  out += "\" pid=\"" + std::to_string(pid) + "\" name=\"AIGC\">\n    <vt:lpwstr>";
  out += escaped_value;
  out += "</vt:lpwstr>\n  </property>";
  return out;
}

std::string name_or_file(const fs::path& file) {
  std::string name = file.filename().string();
  return name.empty() ? std::string("file") : name;
}

// Works on a full in-memory copy of the package. Each failure before the final replace returns
// with the document on disk untouched.
vintrel::Result<void, LabelError> embed(const fs::path& file, std::string_view value) {
  std::error_code ec;
  const std::uintmax_t before = fs::file_size(file, ec);
  if (ec) return Err("cannot read the size: " + ec.message());
  VINTREL_TRY(std::vector<ZipEntry> entries, read_zip_entries(file));
  // Escaping also protects the later text searches: the value is JSON full of double quotes, and
  // once they are `&quot;` it cannot contain `name="AIGC"`, `pid="` or a closing tag.
  const std::string escaped = xml_escape(value);
  bool had_custom = false;
  for (ZipEntry& entry : entries) {
    if (entry.name == kCustomPart) {
      entry.content = patch_custom_part(vintrel::utf8::decode_lossy(entry.content), escaped);
      had_custom = true;
    }
  }
  // The part is created when the package has none. The loop below then has to declare it in the
  // content types and link it from the package relationships, because Office readers find a part
  // through those two entries.
  if (!had_custom)
    entries.push_back({std::string(kCustomPart), custom_properties_document(escaped)});
  for (ZipEntry& entry : entries) {
    if (entry.name == "[Content_Types].xml") {
      entry.content = patch_content_types(vintrel::utf8::decode_lossy(entry.content));
    } else if (entry.name == "_rels/.rels") {
      entry.content = patch_relationships(vintrel::utf8::decode_lossy(entry.content));
    }
  }
  VINTREL_TRY(std::string bytes, write_zip(entries));
  // Guards against overwriting a document with a badly shrunken one. With 40000 bytes before, a
  // new package below 10000 bytes is refused; some change in size is normal because every entry is
  // compressed anew.
  if (bytes.size() < before / 4) {
    return Err("Office 内嵌后体积异常缩小 (" + std::to_string(before) + " -> " +
               std::to_string(bytes.size()) + " bytes)，已放弃覆盖");
  }
  // The document keeps its mode and owner; a crash leaves the old document or the labelled one.
  auto replaced = vfs::atomic_replace(file, bytes, vfs::existing_attributes(file));
  if (!replaced) return Err("cannot replace the document: " + replaced.error().message());
  return {};
}

// The probe: the file is a regular file of at least 128 bytes that starts with a ZIP local header.
bool looks_like_package(const fs::path& file) {
  // lstat: a link is not a package here, so the replacement never puts a file in a link's place.
  struct stat info {};
  // The size test also turns away empty and stub files before they are opened.
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 128)
    return false;
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return false;
  unsigned char head[4] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, stream);
  std::fclose(stream);
  // A file that gives fewer than four bytes fails here too, so the zeroed rest of `head` is never
  // taken for a signature.
  return got == 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
}

}  // namespace

std::string_view producer_code() {
  return KELVANE_AIGC_PRODUCER_CODE;
}

// One id fills both ProduceID and PropagateID, and the producer is named as propagator too. The
// values are positional, so they depend on the field order of `AigcPayload`.
AigcPayload new_payload() {
  std::string id = new_uuid();
  return AigcPayload{"1", std::string(producer_code()), id, "", std::string(producer_code()), id,
                     ""};
}

namespace {
// Shared by `label_value` and `json_sidecar_text`, so the embedded text and the JSON sidecar carry
// the same fields and differ in layout alone.
vintrel::json::Json sidecar_object(const AigcPayload& p) {
  vintrel::json::Json payload = vintrel::json::Json::object();
  payload["Label"] = p.label;
  payload["ContentProducer"] = p.content_producer;
  payload["ProduceID"] = p.produce_id;
  payload["ReservedCode1"] = p.reserved_code1;
  payload["ContentPropagator"] = p.content_propagator;
  payload["PropagateID"] = p.propagate_id;
  payload["ReservedCode2"] = p.reserved_code2;
  vintrel::json::Json file = vintrel::json::Json::object();
  file["AIGC"] = std::move(payload);
  return file;
}
}  // namespace

std::string label_value(const AigcPayload& payload) {
  return vintrel::json::dump(sidecar_object(payload));
}

std::string json_sidecar_text(const AigcPayload& payload) {
  return vintrel::json::dump_pretty(sidecar_object(payload)) + "\n";
}

// The values stand in double-quoted attributes, which is why they pass through `xml_escape`: a raw
// quote would end the attribute early.
std::string xmp_sidecar_text(const AigcPayload& p) {
  std::string out;
  out += "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  out += " <rdf:RDF xmlns:rdf=\"" + std::string(kRdfNs) + "\">\n";
  out += "  <rdf:Description rdf:about=\"\"\n";
  out += "    xmlns:AIGC=\"" + std::string(kAigcNs) + "\"\n";
  out += "    AIGC:Label=\"" + xml_escape(p.label) + "\"\n";
  out += "    AIGC:ContentProducer=\"" + xml_escape(p.content_producer) + "\"\n";
  out += "    AIGC:ProduceID=\"" + xml_escape(p.produce_id) + "\"\n";
  out += "    AIGC:ReservedCode1=\"\"\n";
  out += "    AIGC:ContentPropagator=\"" + xml_escape(p.content_propagator) + "\"\n";
  out += "    AIGC:PropagateID=\"" + xml_escape(p.propagate_id) + "\"\n";
  out += "    AIGC:ReservedCode2=\"\"/>\n";
  out += " </rdf:RDF>\n";
  out += "</x:xmpmeta>\n";
  out += "<?xpacket end=\"w\"?>\n";
  return out;
}

// Looks at each input character once, so the "&" of an entity it has just written is not escaped
// again: `a&"b` becomes `a&amp;&quot;b`. The four characters are ASCII, so the bytes of multi-byte
// UTF-8 text pass unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

bool is_office_document(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    // Plain ASCII arithmetic ('D' is 68, 'd' is 100), so the result does not depend on the process
    // locale. Other bytes stay as they are.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return ext == ".docx" || ext == ".xlsx" || ext == ".pptx";
}

SidecarLocation sidecar_location(const fs::path& file, const fs::path& label_root) {
  // Both paths are compared by their text alone, without touching the disk, so the file need not
  // exist and links are not resolved.
  const fs::path normal = file.lexically_normal();
  fs::path rel = normal.lexically_relative(label_root.lexically_normal());
  // An empty result means the paths have no relative form (one absolute, the other not), "." means
  // the file is the root itself, and a leading ".." means it lies outside.
  const bool below = !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!below) {
    // An outside path is flattened into one file name so that it cannot lead out of the sidecar
    // folder. "/tmp/a.md" becomes "_external/_tmp_a.md", and its JSON sidecar ends in
    // "_external/_tmp_a.md.kelvane-aigc.json".
    std::string text = vintrel::utf8::decode_lossy(normal.string());
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == ':' || c == '\\' || c == '/'; }, '_');
    rel = fs::path("_external") / (text.empty() ? std::string("file") : text);
  }
  std::string name = rel.filename().string();
  if (name.empty()) name = "file";
  SidecarLocation where;
  where.folder = label_root / kSidecarFolder / rel.parent_path();
  where.json = where.folder / (name + ".kelvane-aigc.json");
  where.xmp = where.folder / (name + ".xmp");
  return where;
}

// Has to spell folder and suffixes as `sidecar_location` does, or `with_existing_sidecars` would
// look for labels under names that were never written. `rel` is used as given, without
// normalizing, and the "_external" form is not produced here.
std::pair<std::string, std::string> aigc_sidecar_paths(std::string_view rel) {
  const std::string base = std::string(kSidecarFolder) + "/" + std::string(rel);
  return {base + ".kelvane-aigc.json", base + ".xmp"};
}

bool is_aigc_sidecar_path(std::string_view rel) {
  // The size test comes first because it makes the index on the next line valid. The slash test
  // keeps a sibling such as ".kelvane/aigc2/x" out, and the bare folder ".kelvane/aigc" does not
  // count either.
  return rel.size() > kSidecarFolder.size() && rel.starts_with(kSidecarFolder) &&
         rel[kSidecarFolder.size()] == '/';
}

std::vector<std::string> with_existing_sidecars(const fs::path& root,
                                                const std::vector<std::string>& files) {
  std::vector<std::string> out = files;
  for (const std::string& file : files) {
    const auto [json, xmp] = aigc_sidecar_paths(file);
    for (const std::string& sidecar : {json, xmp}) {
      std::error_code ec;
      // `symlink_status` does not follow links, so a link in a sidecar's place is not listed. A
      // missing sidecar is simply not a regular file, and the error code needs no look.
      if (!fs::is_regular_file(fs::symlink_status(root / sidecar, ec))) continue;
      // Searches the growing result, not just the input, so a sidecar that the caller listed or
      // that an earlier duplicate file brought in is not added twice.
      if (std::find(out.begin(), out.end(), sidecar) == out.end()) out.push_back(sidecar);
    }
  }
  return out;
}

std::string custom_properties_document(std::string_view escaped_value) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  out += "<Properties xmlns=\"" + std::string(kCustomNs) + "\" xmlns:vt=\"" + std::string(kVtNs) +
         "\">\n";
  // Custom property ids start at 2 in the Office format, so the first property gets 2;
  // `next_property_pid` keeps the same lower bound.
  out += "  " + aigc_property(2, escaped_value) + "\n";
  out += "</Properties>\n";
  return out;
}

std::uint32_t next_property_pid(std::string_view part) {
  // The floor of 1 makes a part without numbered properties yield 2. With pid 2 and pid 5 present
  // the result is 6.
  const std::uint64_t largest = std::max<std::uint64_t>(largest_after(part, "pid=\""), 1);
  // A part that already uses the largest id keeps it rather than wrapping round to 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(largest + 1, std::numeric_limits<std::uint32_t>::max()));
}

// Three cases: an existing AIGC property is replaced in place, a part without one gets it before
// the closing tag, and text with no closing tag is given up for a fresh document.
std::string patch_custom_part(std::string_view part, std::string_view escaped_value) {
  // Counted over the whole part, including a property about to be replaced. With an AIGC property
  // at pid 3 as the largest, its replacement gets pid 4, which no other property uses.
  const std::uint32_t pid = next_property_pid(part);
  const std::size_t marker = part.find("name=\"AIGC\"");
  if (marker != std::string_view::npos) {
    // Searches backwards from the name to the opening of the element that holds it. The match is
    // case-sensitive, so the root element `<Properties` is not mistaken for a property.
    std::size_t start = part.rfind("<property", marker);
    if (start == std::string_view::npos) {
      start = part.find("<property");
      if (start == std::string_view::npos) start = 0;
    }
    const std::size_t close = part.find("</property>", marker);
    const std::size_t end = close == std::string_view::npos
                                ? part.size()
                                : close + std::string_view("</property>").size();
    // A stray "<property" after the marker must not make the span run backwards.
    if (start > marker) start = std::min(start, end);
    std::string out(part.substr(0, start));
    out += aigc_property(pid, escaped_value);
    out += part.substr(end);
    return out;
  }
  if (part.find("</Properties>") != std::string_view::npos) {
    return replace_all(part, "</Properties>",
                       "  " + aigc_property(pid, escaped_value) + "\n</Properties>");
  }
  return custom_properties_document(escaped_value);
}

std::string patch_content_types(std::string_view part) {
  // The check makes repeated labelling harmless: a second Override for the same part would make
  // the package invalid.
  if (part.find("/docProps/custom.xml") != std::string_view::npos) return std::string(part);
  return replace_all(part, "</Types>",
                     "<Override PartName=\"/docProps/custom.xml\" ContentType=\"application/"
                     "vnd.openxmlformats-officedocument.custom-properties+xml\"/></Types>");
}

std::string patch_relationships(std::string_view part) {
  if (part.find("relationships/custom-properties") != std::string_view::npos) {
    return std::string(part);
  }
  // Relationship ids must be unique within the part. With rId1 and rId3 present the new one is
  // rId4; with no numbered id it is rId1.
  const std::uint64_t next = largest_after(part, "Id=\"rId") + 1;
  return replace_all(part, "</Relationships>",
                     "<Relationship Id=\"rId" + std::to_string(next) + "\" Type=\"" +
                         std::string(kCustomRelType) +
                         "\" Target=\"docProps/custom.xml\"/></Relationships>");
}

void embed_office_aigc_metadata(const fs::path& file, std::string_view value) {
  const std::string name = name_or_file(file);
  // Probed before libzip sees the file, so a file that merely has an Office extension is reported
  // as skipped, not as a failed embedding.
  if (!looks_like_package(file)) {
    std::cerr << "[aigc] 跳过 Office 内嵌（非有效 OOXML 包，请用 " << name
              << ".xmp 做 exiftool 核查）: " << file.string() << "\n";
    return;
  }
  auto embedded = embed(file, value);
  if (!embedded)
    std::cerr << "[aigc] Office 内嵌失败：" << embedded.error().message << "（" << name << "）\n";
}

Result<void, LabelError> write_aigc_label(const fs::path& file, const fs::path& label_root) {
  // Made once, before the branch, so that the JSON and the XMP sidecar written below carry the
  // same ProduceID.
  const AigcPayload payload = new_payload();
  if (is_office_document(file)) {
    embed_office_aigc_metadata(file, label_value(payload));
    return {};
  }
  const SidecarLocation where = sidecar_location(file, label_root);
  // JSON goes first and a failure ends the labelling there. If the XMP write then fails, the new
  // JSON sidecar stays in place and the error is returned.
  auto json = vfs::atomic_replace(where.json, json_sidecar_text(payload), vfs::FileAttributes{});
  if (!json) return Err(json.error().message());
  auto xmp = vfs::atomic_replace(where.xmp, xmp_sidecar_text(payload), vfs::FileAttributes{});
  if (!xmp) return Err(xmp.error().message());
  return {};
}

}  // namespace kelvane::ai_labels
