// AI-content labels: the TC260 metadata record put on files the agent writes.
//
// Office Open XML documents (docx, xlsx, pptx) carry the label inside the package as the custom
// document property "AIGC"; every other file gets a JSON and an XMP sidecar below the label root's
// ".kelvane/aigc" folder. One labelling makes one ProduceID, shared by both sidecars.
//
//   auto written = ai_labels::write_aigc_label(root / "notes/a.md", root);
//   // root/.kelvane/aigc/notes/a.md.kelvane-aigc.json and root/.kelvane/aigc/notes/a.md.xmp
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai_labels/office_zip.h"
#include "engine/toolkit/result.h"

namespace kelvane::ai_labels {

using vintrel::Result;

// The seven fields of the label, in their written order.
struct AigcPayload {
  std::string label;
  std::string content_producer;
  std::string produce_id;
  std::string reserved_code1;
  std::string content_propagator;
  std::string propagate_id;
  std::string reserved_code2;
};

// The producer code this build writes (an 18-character unified social credit code).
[[nodiscard]] std::string_view producer_code();

// A fresh payload: Label "1", the build's producer code, a new version-4 UUID as ProduceID and
// PropagateID.
[[nodiscard]] AigcPayload new_payload();

// {"AIGC":{...}} compact: the text embedded in Office documents.
[[nodiscard]] std::string label_value(const AigcPayload& payload);
// The same object indented by two spaces, ending in one line feed: the JSON sidecar.
[[nodiscard]] std::string json_sidecar_text(const AigcPayload& payload);
// The XMP packet of the XMP sidecar.
[[nodiscard]] std::string xmp_sidecar_text(const AigcPayload& payload);

// & < > and the double quote as entities; apostrophes stay.
[[nodiscard]] std::string xml_escape(std::string_view text);

// docx, xlsx or pptx, ASCII letter case ignored.
[[nodiscard]] bool is_office_document(const std::filesystem::path& file);

// Where the sidecars of `file` lie for `label_root`.
struct SidecarLocation {
  std::filesystem::path folder;
  std::filesystem::path json;
  std::filesystem::path xmp;
};
[[nodiscard]] SidecarLocation sidecar_location(const std::filesystem::path& file,
                                               const std::filesystem::path& label_root);

// The two sidecars of the root-relative `rel`, relative to the root: JSON first, then XMP.
[[nodiscard]] std::pair<std::string, std::string> aigc_sidecar_paths(std::string_view rel);
// A root-relative path inside the sidecar folder: a label, not a file of the user's.
[[nodiscard]] bool is_aigc_sidecar_path(std::string_view rel);

// `files` in order, then every existing regular-file sidecar of each file (JSON before XMP) that is
// not already listed. Restoring files from git passes its list through this so labels travel along.
[[nodiscard]] std::vector<std::string>
with_existing_sidecars(const std::filesystem::path& root, const std::vector<std::string>& files);

// The custom-properties part of a package that had none.
[[nodiscard]] std::string custom_properties_document(std::string_view escaped_value);
// One more than the largest pid="..." of `part`, at least 2.
[[nodiscard]] std::uint32_t next_property_pid(std::string_view part);
// `part` (docProps/custom.xml, lossily decoded) with exactly one AIGC property of `escaped_value`.
[[nodiscard]] std::string patch_custom_part(std::string_view part, std::string_view escaped_value);
// [Content_Types].xml with the Override of the custom part (unchanged when it has one).
[[nodiscard]] std::string patch_content_types(std::string_view part);
// _rels/.rels with the custom-properties relationship (unchanged when it has one).
[[nodiscard]] std::string patch_relationships(std::string_view part);

// Labels one file: the Office path for Office documents, the sidecars for every other file. The
// error text is returned for sidecar failures; Office failures are printed and end in success.
[[nodiscard]] Result<void, LabelError> write_aigc_label(const std::filesystem::path& file,
                                                        const std::filesystem::path& label_root);

// The Office path: embeds `value` as the AIGC custom property, replacing the document only through
// a fresh temporary file renamed over it. Failures are printed to standard error.
void embed_office_aigc_metadata(const std::filesystem::path& file, std::string_view value);

}  // namespace kelvane::ai_labels
