// The usage profile as a model writes it: one record a line in six kinds (POSITIONING, TAG, OBS,
// OPTION, SIGNAL, UNKNOWN), parsed into a `ProfileDraft`, checked against the inventory's fact
// sentences and known projects, and rendered as the Markdown the settings page shows. Pure
// functions: nothing here reads or writes anything but its arguments.
//
// clang-format off
//   auto parsed = parse_profile_lines(reply);            // the draft and the dropped lines' notes
//   if (!parsed) return Err(parsed.error());             // no complete record at all
//   ProfileCheck check = validate_profile_draft(parsed->draft, facts, known_projects);
//   if (check.errors.empty()) markdown = render_profile_markdown(parsed->draft, tools);
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_assets/records.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::agent_assets {

// The one failure of `parse_profile_lines`, in the interface language.
inline constexpr vintrel::i18n::UiText kNoCompleteRecordText{
    vintrel::i18n::TextKey::ProfileNoCompleteRecord};

struct ProjectTag {
  std::string project;  // as the model wrote it
  std::string tag;

  friend bool operator==(const ProjectTag&, const ProjectTag&) = default;
};

struct ProfileObservation {
  std::string text;
  std::string claim_type;  // "inference" or "restatement"
  std::vector<std::string> evidence;

  friend bool operator==(const ProfileObservation&, const ProfileObservation&) = default;
};

struct ProfileOption {
  std::string text;
  std::string applies;
  std::string cost;
  std::vector<std::string> evidence;

  friend bool operator==(const ProfileOption&, const ProfileOption&) = default;
};

struct ProfileDraft {
  std::string positioning;
  std::vector<ProjectTag> tags;
  std::vector<ProfileObservation> observations;
  std::vector<ProfileOption> options;
  std::vector<std::string> unknowns;
  std::vector<std::string> signals;

  friend bool operator==(const ProfileDraft&, const ProfileDraft&) = default;
};

struct ParsedProfile {
  ProfileDraft draft;
  std::vector<std::string> dropped;  // "第 {} 行{}，已丢弃", in line order
};

// The draft of `reply`; every line that is no complete record becomes a drop note. Fails with
// `kNoCompleteRecordText` when no line gave anything.
[[nodiscard]] vintrel::Result<ParsedProfile, std::string> parse_profile_lines(std::string_view reply);

struct ProfileCheck {
  std::vector<std::string> errors;    // the model must try again
  std::vector<std::string> warnings;  // fixed in the draft already
};

// Checks `draft` against the facts and the known project identifiers. Evidence ids that name no
// fact are removed from the draft (a warning each); numbers of signals not found in the facts,
// banned words, tags outside the allowed set and tags of unknown projects are errors.
[[nodiscard]] ProfileCheck validate_profile_draft(ProfileDraft& draft,
                                                  const std::vector<Fact>& facts,
                                                  const std::vector<std::string>& known_projects);

// The known identifier `name` means: the one equal to it, else the only one whose last
// "/"-separated segment equals it; none when there is no such one or several.
[[nodiscard]] std::optional<std::string>
resolve_project_alias(std::string_view name, const std::vector<std::string>& known_projects);

// The Markdown of an accepted draft; the session counts of the domain section come from the
// tools' project shares.
[[nodiscard]] std::string render_profile_markdown(const ProfileDraft& draft,
                                                  const std::vector<ToolAssets>& tools);

}  // namespace kelvane::agent_assets
