/*
 * Turns one JSON tool call into a `Finding` and adds it to a list shared with other holders.
 * `execute` drives the path: `read_finding_args` extracts typed values, the checks on text,
 * priority and confidence follow, and only a call that passes them reaches `FindingList::append`.
 * A rejected call returns an error text and leaves the list as it was. The list guards its vector
 * with a mutex, so `findings` can copy it from another thread while calls are still being
 * recorded.
 */
#include "engine/capabilities/tools/report_finding.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

constexpr std::string_view kFindingName = "report_finding";

constexpr std::string_view kFindingDescription =
    R"(Report ONE code-review finding as a structured record. Call once per distinct )"
    R"(issue; the findings are aggregated for the final report. `priority` is P0 )"
    R"((most severe) to P3; `confidence` is 0.0–1.0; `line_end` defaults to )"
    R"(`line_start` for a single-line finding. Give a prefixed imperative `title`, a )"
    R"(`body` that explains the problem, and a `suggestion` with the actionable fix )"
    R"(direction. When the fix is small and you are certain of it, also give )"
    R"(`suggested_code`: pure replacement code for `line_start..line_end` (no )"
    R"(Markdown fence) that can be applied as-is.)";

constexpr std::string_view kTitleAndBodyEmpty =
    "report_finding: `title` and `body` must be non-empty.";
constexpr std::string_view kFilePathEmpty = "report_finding: `file_path` must be non-empty.";

// The accepted spellings, in upper case because `normalize_priority` raises its input before
// comparing. The `enum` in `parameters_schema` repeats these values and has to be kept in step.
constexpr std::string_view kPriorities[] = {"P0", "P1", "P2", "P3"};

// Doubles from here up round to infinity as a float (FLT_MAX plus half its last place).
constexpr double kFloatOverflow = 0x1.fffffep127 + 0x1p103;

// Arguments with the right JSON types but unchecked values. The optionals keep "absent" distinct
// from a given value until `execute` picks the defaults.
struct FindingArgs {
  std::string title;
  std::string body;
  std::string priority;
  float confidence = 0.0f;
  std::string file_path;
  std::uint32_t line_start = 0;
  std::optional<std::uint32_t> line_end;
  std::optional<std::string> suggestion;
  std::optional<std::string> suggested_code;
};

// A JSON number as the 32-bit value it stands for: too large a magnitude becomes an infinity
// (converting it with a plain cast would be undefined).
float to_f32(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) >= kFloatOverflow) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return value > 0 ? kInfinity : -kInfinity;
  }
  return static_cast<float>(value);
}

// Reads the fields in one pass and asks `status` once at the end, so `out` is returned only when
// that status is good. Values held in `out` before that check must not be relied on.
Result<FindingArgs, std::string> read_finding_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments);
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& args = *parsed;
  FindingArgs out;
  out.title = args.required<std::string>("title");
  out.body = args.required<std::string>("body");
  out.priority = args.required<std::string>("priority");
  // Narrowing happens before the range check in `execute`, so that check sees the rounded value:
  // 1.00000001 becomes exactly 1.0f and is accepted.
  out.confidence = to_f32(args.required<double>("confidence"));
  out.file_path = args.required<std::string>("file_path");
  out.line_start = args.required<std::uint32_t>("line_start");
  out.line_end = args.optional<std::uint32_t>("line_end");
  out.suggestion = args.optional<std::string>("suggestion");
  out.suggested_code = args.optional<std::string>("suggested_code");
  if (auto status = args.status(); !status) return Err(std::move(status).error());
  return out;
}

// Ignores surrounding whitespace and ASCII case: " p1 " gives "P1", while "P4" or an empty string
// gives nullopt.
std::optional<std::string> normalize_priority(std::string_view priority) {
  std::string upper(utf8::trim(priority));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view known : kPriorities) {
    if (upper == known) return upper;
  }
  return std::nullopt;
}

// Plain decimal notation with the fewest digits that read back as the same float: 1.5 is "1.5",
// 1 is "1", 1e20 is "100000000000000000000" (not the float's exact value, 100000002004087734272).
std::string plain_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits come from the scientific form, "d.ddde+XX"; the point is then moved.
  char buffer[64];
  // The shortest scientific form of a float needs at most 15 characters, as in "-1.17549435e-38",
  // so the buffer cannot overflow and the error code is not examined.
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string_view exponent_text = scientific.substr(e + 1);
  // `from_chars` accepts a leading minus but not a plus; with the plus left in, parsing would fail
  // and `exponent` would stay 0.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // For 1.5 the scientific form is "1.5e+00", so `digits` is "15", `point` is 1 and `count` is 2.
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // The value is below 1, so zeros go between the point and the digits: 0.05 is "5e-02", `point`
  // is -1, and the result is "0." + "0" + "5".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    // No fraction remains, so zeros fill the places up to the point: 1e20 has one digit and
    // `point` 21, which adds 20 zeros. Zero itself also comes here and gives "0".
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and `point` 2, giving "12" + "." +
    // "5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string two_decimals(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return buffer;
}

}  // namespace

// The size is read under the same lock as the insertion, so concurrent callers each get the count
// that includes their own finding and no later one.
std::size_t FindingList::append(Finding finding) {
  const std::lock_guard lock(mutex_);
  findings_.push_back(std::move(finding));
  return findings_.size();
}

// The copy is made while the lock is held, so later appends neither change nor invalidate what the
// caller received.
std::vector<Finding> FindingList::snapshot() const {
  const std::lock_guard lock(mutex_);
  return findings_;
}

// `findings` must not be null, since `execute` and `findings()` dereference it without a check.
ReportFindingTool::ReportFindingTool(std::shared_ptr<FindingList> findings)
    : findings_(std::move(findings)) {}

std::string ReportFindingTool::name() const {
  return std::string(kFindingName);
}

std::string ReportFindingTool::description() const {
  return std::string(kFindingDescription);
}

json::Json ReportFindingTool::parameters_schema() const {
  json::Json priority = schema_property("string", "P0 (most severe) … P3");
  priority["enum"] = json::Json::array({"P0", "P1", "P2", "P3"});
  json::Json confidence = schema_property("number", "Confidence 0.0–1.0");
  confidence["minimum"] = 0;
  confidence["maximum"] = 1;

  json::Json properties = json::Json::object();
  properties["title"] = schema_property(
      "string", R"(Prefixed imperative title, e.g. "fix: unchecked unwrap on None")");
  properties["body"] = schema_property(
      "string", "Problem explanation: why it is a problem and the likely consequence");
  properties["priority"] = std::move(priority);
  properties["confidence"] = std::move(confidence);
  properties["file_path"] = schema_property("string", "File the finding is in");
  properties["line_start"] = schema_property("integer", "Start line (1-based)");
  properties["line_end"] = schema_property("integer", "End line (1-based); defaults to line_start");
  properties["suggestion"] = schema_property("string", "Actionable fix direction (how to fix it)");
  properties["suggested_code"] = schema_property(
      "string", "Drop-in replacement code for line_start..line_end, pure code without "
                "Markdown fence; only when the fix is small and exact, else omit");

  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // `line_end` and `suggested_code` are left out because `execute` has a fallback for both.
  schema["required"] = json::Json::array(
      {"title", "body", "priority", "confidence", "file_path", "line_start", "suggestion"});
  return schema;
}

// The mutex protects the list but not its order: overlapping calls could append in either order,
// which would change both the recording order and the totals reported back.
bool ReportFindingTool::parallel_safe(std::string_view) const {
  return false;
}

kernel::ToolResult ReportFindingTool::execute(std::string_view arguments,
                                              const kernel::ToolContext&) {
  auto args = read_finding_args(arguments);
  if (!args) return err("report_finding: invalid arguments: " + args.error() + ".");
  // Trimming serves only the emptiness test; the stored title and body keep their original
  // whitespace.
  if (utf8::trim(args->title).empty() || utf8::trim(args->body).empty()) {
    return err(std::string(kTitleAndBodyEmpty));
  }
  if (utf8::trim(args->file_path).empty()) return err(std::string(kFilePathEmpty));
  std::optional<std::string> priority = normalize_priority(args->priority);
  if (!priority) {
    // Quotes the priority as the caller sent it, not the trimmed upper-case form, so the model can
    // recognise its own input.
    return err("report_finding: `priority` must be one of P0|P1|P2|P3 (got " +
               text::quote_literal(args->priority) + ").");
  }
  const float confidence = args->confidence;
  // NaN needs the `isfinite` test, because both comparisons are false for it and it would
  // otherwise pass as in range.
  if (!std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f) {
    // `plain_f32` shows the digits that matter here: with two decimals, a rejected 1.001 would
    // read "1.00" and seem valid.
    return err("report_finding: `confidence` must be in 0.0..=1.0 (got " + plain_f32(confidence) +
               ").");
  }

  Finding finding;
  finding.title = std::move(args->title);
  finding.body = std::move(args->body);
  finding.priority = std::move(*priority);
  finding.confidence = confidence;
  finding.file_path = std::move(args->file_path);
  finding.line_start = args->line_start;
  // A missing or reversed end collapses to the start, which keeps `line_end` from falling below
  // `line_start`: with start 10, an end of 12 stays 12, while 7 or no end becomes 10.
  finding.line_end =
      args->line_end && *args->line_end >= args->line_start ? *args->line_end : args->line_start;
  finding.suggestion = std::move(args->suggestion).value_or("");
  finding.suggested_code = std::move(args->suggested_code).value_or("");

  std::string location = finding.file_path + ":" + std::to_string(finding.line_start);
  if (finding.line_end != finding.line_start) location += "-" + std::to_string(finding.line_end);
  std::string text = "Recorded " + finding.priority + " finding (" + two_decimals(confidence) +
                     " confidence) at " + location + " — " + finding.title + " (";
  const std::size_t total = findings_->append(std::move(finding));
  text += std::to_string(total) + " total).";

  kernel::ToolResult result;
  result.output = std::move(text);
  return result;
}

std::vector<Finding> ReportFindingTool::findings() const {
  return findings_->snapshot();
}

}  // namespace vintrel::tools
