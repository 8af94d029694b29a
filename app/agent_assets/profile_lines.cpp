/*
 * Turns a model's reply into a draft, checks that draft and writes it out as Markdown.
 * parse_profile_lines cuts the reply at newlines and passes trimmed lines to apply_line, which
 * picks the record kind by prefix and splits the body at '|'. A line that fails becomes a note and
 * leaves the draft as it was, so one bad line doesn't cost the good ones. validate_profile_draft
 * edits the evidence lists in place and reports everything else as texts. render_profile_markdown
 * does no checking of its own, so it belongs after validation. No state is kept between calls.
 */
#include "app/agent_assets/profile_lines.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "app/agent_assets/numbers.h"
#include "app/agent_assets/tools.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_assets {
namespace {

using vintrel::text::fill_text;

// Tags are compared with these byte for byte in validate_profile_draft; a tag outside the list is
// an error there, not a dropped line.
constexpr std::array<std::string_view, 6> kDomainTags = {"开发", "研究", "写作",
                                                         "学习", "运维", "其他"};
// Searched as substrings, so a longer phrase that contains one of these words is caught as well.
constexpr std::array<std::string_view, 2> kBannedWords = {"委派", "委托"};

// Both claim types are matched exactly, including case: "Inference" makes the whole OBS line fail.
constexpr std::string_view kInference = "inference";
constexpr std::string_view kRestatement = "restatement";
constexpr std::string_view kEvidencePrefix = "ev:";

// These limits apply to rendering alone. With six observations in the draft, all six are validated
// and the first four are shown.
constexpr std::size_t kRenderedObservations = 4;
constexpr std::size_t kRenderedOptions = 3;
constexpr std::size_t kRenderedUnknowns = 4;
constexpr std::size_t kRenderedSignals = 3;

std::string trimmed(std::string_view text) {
  return std::string(vintrel::utf8::trim(text));
}

// Every `separator`-separated part, trimmed; a text without a separator is one part.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> parts;
  // Always yields at least one part, which lets callers read parts[0] unchecked. "a||b" gives "a",
  // "" and "b"; an empty text gives one empty part; a trailing separator adds an empty last part.
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(trimmed(text.substr(0, at)));
    // Must leave before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::vector<std::string> fields(std::string_view body) {
  return split_trimmed(body, '|');
}

// The ids after "ev:", split at ",", trimmed, empty pieces left out.
std::vector<std::string> evidence_ids(std::string_view list) {
  std::vector<std::string> ids = split_trimmed(list, ',');
  // A stray comma is harmless this way: "f1, ,f2," gives f1 and f2. A list of nothing but commas
  // gives no ids, which matters for inferences below.
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
  return ids;
}

// Expects text, claim type and optional evidence in that fixed order. "Uses
// tests|inference|ev:f1,f2" gives two ids, while "Uses tests|inference" is rejected and "Uses
// tests|restatement" passes without evidence.
std::optional<ProfileObservation> parse_obs_fields(std::string_view body) {
  std::vector<std::string> parts = fields(body);
  if (parts.size() < 2 || parts[0].empty()) return std::nullopt;
  if (parts[1] != kInference && parts[1] != kRestatement) return std::nullopt;
  ProfileObservation obs{std::move(parts[0]), std::move(parts[1]), {}};
  // Evidence is looked for in the third field alone; a third field without the prefix, and any
  // field after it, is passed over without failing the line.
  if (parts.size() >= 3 && parts[2].starts_with(kEvidencePrefix)) {
    obs.evidence = evidence_ids(std::string_view(parts[2]).substr(kEvidencePrefix.size()));
  }
  // An inference must say what it stands on.
  if (obs.claim_type == kInference && obs.evidence.empty()) return std::nullopt;
  return obs;
}

// The rest of `part` after `label` and an ASCII or full-width colon, trimmed.
std::optional<std::string> labelled(std::string_view part, std::string_view label) {
  // The colon has to follow the label directly. An engaged but empty result means the label was
  // there with nothing after it, which differs from no match.
  if (!part.starts_with(label)) return std::nullopt;
  part.remove_prefix(label.size());
  for (const std::string_view colon : {std::string_view(":"), std::string_view("：")}) {
    if (part.starts_with(colon)) return trimmed(part.substr(colon.size()));
  }
  return std::nullopt;
}

// Unlike an observation, the fields after the text may come in any order, and a repeated one
// replaces the earlier value. Evidence is not required here.
std::optional<ProfileOption> parse_option_fields(std::string_view body) {
  std::vector<std::string> parts = fields(body);
  if (parts[0].empty()) return std::nullopt;
  ProfileOption option;
  option.text = std::move(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (auto applies = labelled(part, "适用")) {
      option.applies = std::move(*applies);
    } else if (auto cost = labelled(part, "代价")) {
      option.cost = std::move(*cost);
    } else if (part.starts_with(kEvidencePrefix)) {
      option.evidence = evidence_ids(part.substr(kEvidencePrefix.size()));
    } else {
      // One unknown field rejects the whole option. That includes an empty one, so "Text|" fails
      // because its second part is "".
      return std::nullopt;
    }
  }
  return option;
}

// Applies one trimmed, non-empty line to the draft; the reason when it is dropped.
std::optional<std::string_view> apply_line(std::string_view line, ProfileDraft& draft) {
  // The prefix has to open the line, in capitals and with an ASCII colon. A line such as "-
  // OBS:..." matches no kind and falls through to the last return. The reasons returned below are
  // literals, so their views outlive the call.
  const auto body_after = [&line](std::string_view prefix) -> std::optional<std::string_view> {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
  };
  if (auto body = body_after("POSITIONING:")) {
    std::string text = trimmed(*body);
    if (text.empty()) return "POSITIONING 内容为空";
    // A later POSITIONING line replaces an earlier one, whereas the other kinds append to their
    // lists.
    draft.positioning = std::move(text);
    return std::nullopt;
  }
  if (auto body = body_after("TAG:")) {
    std::vector<std::string> parts = fields(*body);
    // Exactly two fields, both filled; an extra '|' drops the line. Whether the tag and project
    // are known is left to validation.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return "TAG 字段不完整";
    draft.tags.push_back({std::move(parts[0]), std::move(parts[1])});
    return std::nullopt;
  }
  if (auto body = body_after("OBS:")) {
    auto obs = parse_obs_fields(*body);
    if (!obs) return "OBS 字段不完整或 claim_type 非法";
    draft.observations.push_back(std::move(*obs));
    return std::nullopt;
  }
  if (auto body = body_after("OPTION:")) {
    auto option = parse_option_fields(*body);
    if (!option) return "OPTION 字段不完整";
    draft.options.push_back(std::move(*option));
    return std::nullopt;
  }
  if (auto body = body_after("SIGNAL:")) {
    std::string text = trimmed(*body);
    if (text.empty()) return "SIGNAL 内容为空";
    draft.signals.push_back(std::move(text));
    return std::nullopt;
  }
  if (auto body = body_after("UNKNOWN:")) {
    std::string text = trimmed(*body);
    if (text.empty()) return "UNKNOWN 内容为空";
    draft.unknowns.push_back(std::move(text));
    return std::nullopt;
  }
  return "无法识别";
}

// A field added to ProfileDraft must be added here too, or a reply that fills just that field
// would be reported as having no record.
bool is_empty(const ProfileDraft& draft) {
  return draft.positioning.empty() && draft.tags.empty() && draft.observations.empty() &&
         draft.options.empty() && draft.unknowns.empty() && draft.signals.empty();
}

// Messages count from 1, so index 0 with "观察 {}" reads "观察 1".
std::string numbered(std::string_view label, std::size_t index) {
  return fill_text(label, {std::to_string(index + 1)});
}

// Removes the ids that name no fact, with one warning each.
void drop_unknown_evidence(std::vector<std::string>& evidence, const std::string& label,
                           const std::set<std::string, std::less<>>& fact_ids,
                           std::vector<std::string>& warnings) {
  // Known ids keep their order and their duplicates. They are moved out of the old list, which is
  // then replaced as a whole.
  std::vector<std::string> kept;
  for (std::string& id : evidence) {
    if (fact_ids.contains(id)) {
      kept.push_back(std::move(id));
      continue;
    }
    warnings.push_back(
        fill_text("{} 引用了不存在的事实 id「{}」，已剔除该引用（条目保留）", {label, id}));
  }
  evidence = std::move(kept);
}

void check_banned_words(std::string_view label, std::string_view text,
                        std::vector<std::string>& errors) {
  for (const std::string_view word : kBannedWords) {
    if (text.find(word) == std::string_view::npos) continue;
    errors.push_back(fill_text(
        "{} 出现禁用措辞「{}」（subagent/worker 统一用「从属 agent」表述）", {label, word}));
    // Stops at the first word found, so a text holding both banned words gives one error.
    return;
  }
}

struct DomainEntry {
  std::string tag;
  std::uint64_t projects = 0;
  std::uint64_t sessions = 0;
  std::vector<std::string> names;
};

// Sums sessions per project over all tools first, then groups the projects by tag. If two tools
// list a project with 3 and 4 sessions, it adds 7 to its tag.
std::string domains_section(const ProfileDraft& draft, const std::vector<ToolAssets>& tools) {
  std::map<std::string, std::uint64_t, std::less<>> sessions_of;
  for (const ToolAssets& tool : tools) {
    for (const ProjectShare& share : tool.usage.projects) {
      sessions_of[share.project] += share.sessions;
    }
  }
  // Keyed by tag text, so the entries start in byte order of their tags.
  std::map<std::string, DomainEntry, std::less<>> by_tag;
  std::set<std::string, std::less<>> counted;
  for (const ProjectTag& tag : draft.tags) {
    // The first tag given to a project wins. Counting a second one would add the project's
    // sessions to two domains.
    if (!counted.insert(tag.project).second) continue;
    DomainEntry& entry = by_tag[tag.tag];
    entry.tag = tag.tag;
    ++entry.projects;
    // A project without any share still counts as a project and is named, but adds no sessions.
    if (const auto found = sessions_of.find(tag.project); found != sessions_of.end()) {
      entry.sessions += found->second;
    }
    entry.names.push_back(tag.project);
  }
  std::vector<DomainEntry> entries;
  for (auto& [tag, entry] : by_tag) entries.push_back(std::move(entry));
  // Most sessions first. The stable sort keeps the byte order of the tags where counts are equal,
  // so the same input gives the same text.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DomainEntry& a, const DomainEntry& b) { return a.sessions > b.sessions; });

  std::string out = "\n## 领域分布（按项目标签聚合）\n\n";
  for (const DomainEntry& entry : entries) {
    out += fill_text("- **{}**：{} 个项目、{} 个会话（{}）\n",
                     {entry.tag, std::to_string(entry.projects), std::to_string(entry.sessions),
                      vintrel::text::join(entry.names, "、")});
  }
  return out;
}

}  // namespace

vintrel::Result<ParsedProfile, std::string> parse_profile_lines(std::string_view reply) {
  ParsedProfile parsed;
  std::size_t number = 0;
  while (true) {
    const std::size_t feed = reply.find('\n');
    const std::string_view piece = reply.substr(0, feed);
    // Blank lines are counted too, so the number in a note matches the line in the reply: in
    // "\nfoo" the dropped line is number 2.
    ++number;
    const std::string_view line = vintrel::utf8::trim(piece);
    if (!line.empty()) {
      if (auto reason = apply_line(line, parsed.draft)) {
        parsed.dropped.push_back(
            fill_text("第 {} 行{}，已丢弃", {std::to_string(number), *reason}));
      }
    }
    // The text after the last newline has been handled by now, so a reply needs no final newline.
    if (feed == std::string_view::npos) break;
    reply.remove_prefix(feed + 1);
  }
  // On this path the collected notes are discarded together with the draft.
  if (is_empty(parsed.draft)) return vintrel::Err(std::string(kNoCompleteRecordText));
  return parsed;
}

ProfileCheck validate_profile_draft(ProfileDraft& draft, const std::vector<Fact>& facts,
                                    const std::vector<std::string>& known_projects) {
  // The numbers of all facts go into one set, so a signal may combine numbers from different
  // facts. Tokens are compared as text, not as values.
  std::set<std::string, std::less<>> fact_ids;
  std::set<std::string, std::less<>> fact_numbers;
  for (const Fact& fact : facts) {
    fact_ids.insert(fact.id);
    for (std::string& token : extract_numbers(fact.text)) fact_numbers.insert(std::move(token));
  }
  ProfileCheck check;

  // An entry stays even when its last id is removed, so after this step an inference can have an
  // empty evidence list.
  for (std::size_t i = 0; i < draft.observations.size(); ++i) {
    drop_unknown_evidence(draft.observations[i].evidence, numbered("观察 {}", i), fact_ids,
                          check.warnings);
  }
  for (std::size_t i = 0; i < draft.options.size(); ++i) {
    drop_unknown_evidence(draft.options[i].evidence, numbered("方案 {}", i), fact_ids,
                          check.warnings);
  }

  for (std::size_t i = 0; i < draft.signals.size(); ++i) {
    for (const std::string& token : extract_numbers(draft.signals[i])) {
      if (fact_numbers.contains(token)) continue;
      check.errors.push_back(fill_text("信号 {} 出现数字「{}」（信号数字必须逐字来自事实清单）",
                                       {std::to_string(i + 1), token}));
      // One error per signal is enough to reject the draft, so further numbers in it are not
      // listed.
      break;
    }
  }

  check_banned_words("画像定位", draft.positioning, check.errors);
  for (std::size_t i = 0; i < draft.observations.size(); ++i) {
    check_banned_words(numbered("观察 {}", i), draft.observations[i].text, check.errors);
  }
  for (std::size_t i = 0; i < draft.options.size(); ++i) {
    const ProfileOption& option = draft.options[i];
    check_banned_words(numbered("方案 {}", i), option.text, check.errors);
    check_banned_words(numbered("方案 {} 适用情形", i), option.applies, check.errors);
    check_banned_words(numbered("方案 {} 代价", i), option.cost, check.errors);
  }
  for (std::size_t i = 0; i < draft.unknowns.size(); ++i) {
    check_banned_words(numbered("未知项 {}", i), draft.unknowns[i], check.errors);
  }
  for (std::size_t i = 0; i < draft.signals.size(); ++i) {
    check_banned_words(numbered("信号 {}", i), draft.signals[i], check.errors);
  }

  // The two checks are independent: a tag with a wrong name on an unknown project gives two
  // errors.
  for (const ProjectTag& tag : draft.tags) {
    if (std::find(kDomainTags.begin(), kDomainTags.end(), tag.tag) == kDomainTags.end()) {
      check.errors.push_back(
          fill_text("项目「{}」的标签「{}」不在允许集合内", {tag.project, tag.tag}));
    }
    // Only tests that the name resolves; the draft keeps the project as it was written.
    if (!resolve_project_alias(tag.project, known_projects)) {
      check.errors.push_back(fill_text(
          "标签指向不存在的项目「{}」（须为事实清单中的项目标识或其唯一短名）", {tag.project}));
    }
  }
  return check;
}

std::optional<std::string> resolve_project_alias(std::string_view name,
                                                 const std::vector<std::string>& known_projects) {
  // An exact match is tried first, so a full identifier is never ambiguous. With "a/app" and
  // "b/app" known, "app" gives nothing; if "app" is known as well, it gives "app".
  if (std::find(known_projects.begin(), known_projects.end(), name) != known_projects.end()) {
    return std::string(name);
  }
  const std::string* candidate = nullptr;
  for (const std::string& known : known_projects) {
    if (project_short_name(known) != name) continue;
    if (candidate != nullptr) return std::nullopt;  // ambiguous
    candidate = &known;
  }
  if (candidate == nullptr) return std::nullopt;
  return *candidate;
}

// Sections without content are left out, heading included. Headings after the first start with a
// newline to set them apart, and evidence ids are not shown.
std::string render_profile_markdown(const ProfileDraft& draft,
                                    const std::vector<ToolAssets>& tools) {
  std::string out;
  if (const std::string positioning = trimmed(draft.positioning); !positioning.empty()) {
    out += "## 画像定位\n\n";
    out += positioning;
    out += '\n';
  }
  if (!draft.tags.empty()) out += domains_section(draft, tools);
  if (!draft.observations.empty()) {
    out += "\n## 观察\n\n";
    const std::size_t n = std::min(draft.observations.size(), kRenderedObservations);
    for (std::size_t i = 0; i < n; ++i) {
      const ProfileObservation& obs = draft.observations[i];
      // Marks inferences so that readers can tell them from restated facts.
      out += obs.claim_type == kInference ? "- （推断）" : "- ";
      out += obs.text;
      out += '\n';
    }
  }
  if (!draft.options.empty()) {
    out += "\n## 可选方案\n\n";
    const std::size_t n = std::min(draft.options.size(), kRenderedOptions);
    for (std::size_t i = 0; i < n; ++i) {
      const ProfileOption& option = draft.options[i];
      out += "- " + option.text;
      if (!option.applies.empty()) out += "（适用：" + option.applies + "）";
      if (!option.cost.empty()) out += "（代价：" + option.cost + "）";
      out += '\n';
    }
  }
  // Writes into out by reference, so the order of the two calls below is the order of the
  // sections.
  const auto list_section = [&out](std::string_view heading, const std::vector<std::string>& items,
                                   std::size_t limit) {
    if (items.empty()) return;
    out += heading;
    for (std::size_t i = 0; i < std::min(items.size(), limit); ++i) out += "- " + items[i] + "\n";
  };
  list_section("\n## 未知项\n\n", draft.unknowns, kRenderedUnknowns);
  list_section("\n## 信号\n\n", draft.signals, kRenderedSignals);
  return out;
}

}  // namespace kelvane::agent_assets
