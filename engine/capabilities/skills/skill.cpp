/*
 * Turns the text of a Markdown file into a Skill. from_skill_md and from_command_file read the
 * file, take a default name from its path and hand both to parse, which splits off the front
 * matter, checks the name and builds the key and the description. An unreadable file, text that is
 * not UTF-8 or a refused name comes back as a SkillError; an unclosed front matter does not, and
 * unknown lines in a closed one are ignored.
 */
#include "engine/capabilities/skills/skill.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 64;
// The length of "name:", the shortest key, so a shorter line cannot match.
constexpr std::size_t kMinFrontmatterLine = 5;

// Trimmed, then stripped of surrounding double quotes, then of surrounding single quotes.
std::string scalar(std::string_view value) {
  value = utf8::trim(value);
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  while (value.starts_with('\'')) value.remove_prefix(1);
  while (value.ends_with('\'')) value.remove_suffix(1);
  return std::string(value);
}

// Blanks and commas both separate, so "read_file, grep" has an empty piece between its two
// separators, which is dropped. Order and duplicates are kept.
std::vector<std::string> tool_list(std::string_view value) {
  std::vector<std::string> tools;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = value.find_first_of(" ,", start);
    const std::string_view piece =
        utf8::trim(value.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) tools.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return tools;
}

// Keys match only at the very start of a line and in this exact case. A repeated key overwrites
// the earlier value.
Frontmatter read_frontmatter(std::string_view block) {
  Frontmatter frontmatter;
  while (true) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= kMinFrontmatterLine) {
      if (line.starts_with("name:")) {
        frontmatter.name = scalar(line.substr(5));
      } else if (line.starts_with("description:")) {
        frontmatter.description = scalar(line.substr(12));
      } else if (line.starts_with("allowed-tools:")) {
        frontmatter.allowed_tools = tool_list(line.substr(14));
      } else if (line.starts_with("user-invocable:")) {
        // Only an unquoted, lower-case "false" turns this off; "no" or an empty value leaves it
        // on.
        frontmatter.user_invocable = utf8::trim(line.substr(15)) != "false";
      }
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return frontmatter;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/';
}

// Checks the name as written, before parse lower-cases it. The empty test has to come first
// because front() and back() need a character. The limit counts bytes, which are also characters
// in a name that passes, since name_char admits only ASCII.
Result<void, SkillError> validate_name(std::string_view name) {
  const auto refused = [&](std::string_view why) {
    return Err(SkillError{text::fill_text(why, {name}), std::string(name)});
  };
  if (name.empty() || name.size() > kMaxNameBytes) {
    return refused("skill name '{}' must be 1-64 characters");
  }
  for (char c : name) {
    if (!name_char(c)) return refused("skill name '{}' has invalid characters");
  }
  const char first = name.front();
  const char last = name.back();
  if (first == '/' || first == '-' || last == '/' || last == '-' ||
      name.find("//") != std::string_view::npos || name.find("--") != std::string_view::npos) {
    return refused("skill name '{}' has a bad slash/hyphen position");
  }
  return {};
}

Result<std::string, SkillError> read_utf8(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return Err(SkillError{ec.message()});
  }
  std::ostringstream bytes;
  // For an empty file this sets failbit on `bytes`, not on `in`, so the result is empty text and
  // no error.
  bytes << in.rdbuf();
  if (in.bad()) return Err(SkillError{"read failed"});
  std::string text = std::move(bytes).str();
  if (!utf8::is_valid(text)) return Err(SkillError{"stream did not contain valid UTF-8"});
  return text;
}

}  // namespace

SplitSkillFile split_frontmatter(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    return {{}, std::string(text)};
  }
  // A closing line right after the opening one has no newline left in front of it, so the searches
  // below would miss it.
  if (rest.starts_with("---\n")) return {{}, std::string(rest.substr(4))};
  if (rest.starts_with("---\r\n")) return {{}, std::string(rest.substr(5))};
  if (rest == "---" || rest == "---\r") return {};
  // In "name: a\n---\nBody" the match is at 7: the block is the first 7 bytes and the body starts
  // at 12, past the 5 bytes of the marker. The newline in front keeps a "---" in the middle of a
  // line from closing the block.
  if (const std::size_t at = rest.find("\n---\n"); at != std::string_view::npos) {
    return {read_frontmatter(rest.substr(0, at)), std::string(rest.substr(at + 5))};
  }
  if (const std::size_t at = rest.find("\n---\r\n"); at != std::string_view::npos) {
    return {read_frontmatter(rest.substr(0, at)), std::string(rest.substr(at + 6))};
  }
  // The closing line may end the file without a newline; the body is then empty.
  for (std::string_view ending : {std::string_view("\n---"), std::string_view("\n---\r")}) {
    if (rest.ends_with(ending)) {
      return {read_frontmatter(rest.substr(0, rest.size() - ending.size())), std::string()};
    }
  }
  return {{}, std::string(text)};
}

std::string first_paragraph(std::string_view body) {
  std::string_view paragraph;
  while (true) {
    const std::size_t end = body.find("\n\n");
    paragraph = utf8::trim(body.substr(0, end));
    if (!paragraph.empty() || end == std::string_view::npos) break;
    body.remove_prefix(end + 2);
  }
  std::string joined;
  while (!paragraph.empty()) {
    const std::size_t end = paragraph.find('\n');
    if (!joined.empty()) joined += ' ';
    joined += utf8::trim(paragraph.substr(0, end));
    if (end == std::string_view::npos) break;
    paragraph.remove_prefix(end + 1);
  }
  return joined;
}

Result<Skill, SkillError> Skill::parse(std::string_view text, std::string_view default_name,
                                       stdfs::path dir, stdfs::path source_path) {
  SplitSkillFile split = split_frontmatter(text);
  // The default applies only when the key is absent: a bare "name:" gives an empty name, which
  // validate_name refuses.
  const std::string name = split.frontmatter.name.value_or(std::string(default_name));
  if (auto valid = validate_name(name); !valid) return Err(std::move(valid).error());
  std::string key = text::ascii_lower(name);
  for (char& c : key) {
    // "team/review" and "team-review" therefore share the key "team-review".
    if (c == '/') c = '-';
  }
  // This has to happen before the return below moves split.body away, as first_paragraph reads it.
  std::string description = split.frontmatter.description.empty()
                                ? first_paragraph(split.body)
                                : std::move(split.frontmatter.description);
  return Skill{.name = std::move(key),
               .description = std::move(description),
               .body = std::move(split.body),
               .allowed_tools = std::move(split.frontmatter.allowed_tools),
               .dir = std::move(dir),
               .source_path = std::move(source_path),
               .user_invocable = split.frontmatter.user_invocable};
}

Result<Skill, SkillError> Skill::from_skill_md(const stdfs::path& dir,
                                               const stdfs::path& skill_md) {
  auto text = read_utf8(skill_md);
  if (!text) return Err(std::move(text).error());
  const std::string name = dir.filename().string();
  // A directory path ending in a slash has an empty filename and is refused here, even when the
  // front matter gives a name.
  if (name.empty() || !utf8::is_valid(name)) return Err(SkillError{"invalid directory name"});
  return parse(*text, name, dir, skill_md);
}

Result<Skill, SkillError> Skill::from_command_file(const stdfs::path& file) {
  auto text = read_utf8(file);
  if (!text) return Err(std::move(text).error());
  const std::string stem = file.stem().string();
  if (stem.empty() || !utf8::is_valid(stem)) return Err(SkillError{"invalid file name"});
  stdfs::path dir = file.parent_path();
  // A bare "review.md" has an empty parent path; "." names the same directory explicitly.
  if (dir.empty()) dir = ".";
  return parse(*text, stem, std::move(dir), file);
}

}  // namespace vintrel::skills
