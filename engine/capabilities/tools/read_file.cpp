/*
 * Answers a read request by narrowing down what the path is. The arguments are parsed and the path
 * resolved, then directories and over-size files are answered from their metadata alone, and only
 * then are the bytes read and sorted into image, other binary or text. Text is split into lines
 * and leaves as the requested ranges, as a skeleton when a long file is asked for without a
 * window, or as one numbered window with a footer telling how to go on. Windows and ranges stop at
 * byte budgets, whatever line counts were asked for.
 */
#include "engine/capabilities/tools/read_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/image_normalize.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/code_skeletons.h"
#include "engine/capabilities/tools/encoding.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using text::ascii_lower;

using kernel::ToolResult;

constexpr std::string_view kReadFileName = "read_file";

// Also the size of a range that gives no limit. The description and the schema text spell out 1500
// by hand, so a change here must be made there too.
constexpr std::uint64_t kDefaultWindowLines = 1500;
// Budgets count bytes of rendered output, line numbers and tabs included, so text with many
// multi-byte characters reaches them after fewer characters. This one is exactly 50 KiB.
constexpr std::size_t kSingleWindowBudgetBytes = 51'200;
// Lower than the single-window budget by 160 bytes; the closing note about ranges left out is
// appended without being counted.
constexpr std::size_t kMultiRangeBudgetBytes = 51'040;
// A longer footer, which takes a very long path, is replaced by one that leaves the path out.
constexpr std::size_t kContinuationFooterLimitBytes = 43'072;
// Counted in characters, not bytes: 2,000 four-byte characters still take 8,000 bytes of the
// budget.
constexpr std::size_t kMaxShownLineChars = 2'000;
// The first length that gets a skeleton: a file of 300 lines is shown as lines, one of 301 is
// outlined if an outline can be made.
constexpr std::size_t kOutlineThresholdLines = 301;
// 64 MiB, used twice in execute: against the size in the metadata and again as the bound of the
// read itself.
constexpr std::uint64_t kMaxFileBytes = 67'108'864;
constexpr std::uint64_t kMaxImageBytes = 4'194'304;
constexpr std::size_t kBinarySampleBytes = 8'192;
constexpr std::size_t kBinaryControlPercent = 31;

constexpr std::string_view kDescriptionBody =
    "Read a file — or any slice of one — from the filesystem. This is the way to read or slice "
    "files: prefer it over `bash cat`/`head`/`tail` or a `python`/`awk` script, which return "
    "partial content and bypass paging, caching, and history retention. Returns the contents "
    "prefixed with 1-based line numbers (`<n>\\t<content>`). By default returns up to 1500 lines; "
    "a ~50 KiB output budget may return fewer. When a result shows a continuation offset, "
    "continue from that offset instead of rereading line 1. Use `offset` (1-based start line) and "
    "`limit` (max lines) when a larger relevant window is needed; avoid many tiny overlapping "
    "reads. To grab several disjoint windows at once (e.g. multiple symbols listed in a "
    "skeleton), pass `ranges` instead of paginating or splitting the file yourself. If the path "
    "is a directory its entries are listed instead. Relative paths resolve against the working "
    "directory. ";
constexpr std::string_view kDescriptionTextOnly =
    "This tool cannot display image contents in the current text-only mode; do not treat JPG, "
    "JPEG, PNG, GIF, or WebP files as readable text.";
constexpr std::string_view kDescriptionVision =
    "You can see images: whenever a relevant JPG, JPEG, PNG, GIF, or WebP path is present, "
    "proactively call this tool to inspect it. The image is returned as visual content.";

constexpr std::string_view kGenericBinaryHint =
    "\n\n[Hint] The file is not UTF-8 and not a recognised text extension. If it's text in another "
    "encoding, ask the user; if it's a packaged format (archive, installer, media), there is no "
    "point reading it as text.";

// ---------------------------------------------------------------------------------------------
// Arguments

struct RangeArg {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct ReadFileArgs {
  std::string file_path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // Absent and empty lists are kept apart here, but execute treats both as no ranges.
  std::optional<std::vector<RangeArg>> ranges;
};

// Field reads do not return errors one by one; the status check at the end picks up what went
// wrong in the top-level fields. A bad range returns at once, and the loop stops early when a
// top-level field has already failed, so that error is the one reported.
Result<ReadFileArgs, std::string> read_file_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments, {"file_path", "offset", "limit", "ranges"});
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& reader = *parsed;
  ReadFileArgs args;
  args.file_path = reader.required<std::string>("file_path");
  args.offset = reader.count("offset");
  args.limit = reader.count("limit");
  if (auto ranges = reader.optional<std::vector<json::Json>>("ranges")) {
    const std::string ranges_path = json::member_path(reader.path(), "ranges");
    args.ranges.emplace();
    for (std::size_t i = 0; i < ranges->size() && reader.ok(); ++i) {
      // Each element is parsed with its own path in the arguments, so that an error can be tied to
      // the range it came from.
      auto range = ToolArgs::nested((*ranges)[i], json::element_path(ranges_path, i));
      if (!range) return Err(std::move(range).error());
      RangeArg item;
      item.offset = range->count("offset");
      item.limit = range->count("limit");
      if (auto status = range->status(); !status) return Err(std::move(status).error());
      args.ranges->push_back(item);
    }
  }
  if (auto status = reader.status(); !status) return Err(std::move(status).error());
  return args;
}

// ---------------------------------------------------------------------------------------------
// Small text helpers

// The extension without its dot, ASCII letters lowered; nothing when there is none or it is not
// UTF-8.
std::optional<std::string> lowered_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  // A name ending in a dot has the extension "." and counts as having none. Only the last suffix
  // matters: "a.tar.gz" gives "gz", and ".bashrc" gives nothing.
  if (extension.size() < 2 || !utf8::is_valid(extension)) return std::nullopt;
  return ascii_lower(std::string_view(extension).substr(1));
}

// `text` as one word for a POSIX shell: in single quotes, each quote inside written as '\''.
std::string shell_quote(std::string_view text) {
  // For example, it's.doc becomes 'it'\''s.doc': the quoting is closed, an escaped quote is added
  // and the quoting is opened again.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// Limits come from the caller and may be huge. With first at 11, a plain 10 + the largest value
// would wrap round to 9 and put the last line before the first.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// ---------------------------------------------------------------------------------------------
// Binary files, images and the recovery hint

// A zero byte in the sample, or control bytes making up 31 percent of it or more.
bool looks_binary(std::string_view bytes) {
  if (bytes.empty()) return false;
  const std::string_view sample = bytes.substr(0, kBinarySampleBytes);
  std::size_t control = 0;
  for (const char c : sample) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and every
    // non-ASCII letter would count as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return true;
    // The gap from 0x09 to 0x0D leaves out tab, line feed, vertical tab, form feed and carriage
    // return, which ordinary text contains.
    if (byte <= 0x08 || (byte >= 0x0E && byte <= 0x1F)) ++control;
  }
  // The division rounds down: in a sample of 100 bytes, 30 control bytes pass as text and 31 do
  // not. A full sample of 8,192 bytes needs 2,540. The early return for empty input keeps the
  // divisor above zero.
  return control * 100 / sample.size() >= kBinaryControlPercent;
}

// Goes by the name alone, without looking at the contents. The caller asks only after the bytes
// have tested as binary, so a text file named x.png is still shown as text.
std::optional<std::string_view> image_media_type(const std::filesystem::path& path) {
  const auto extension = lowered_extension(path);
  if (!extension) return std::nullopt;
  if (*extension == "png") return "image/png";
  if (*extension == "jpg" || *extension == "jpeg") return "image/jpeg";
  if (*extension == "gif") return "image/gif";
  if (*extension == "webp") return "image/webp";
  return std::nullopt;
}

// How to get at the text of a binary file, by its extension; "{}" stands for the quoted path.
std::string recovery_hint(const std::filesystem::path& resolved, std::string_view file_path) {
  // The type is taken from the resolved path, while the commands quote the path as the caller
  // wrote it.
  const std::string extension = lowered_extension(resolved).value_or("");
  std::string hint;
  if (extension == "doc") {
    hint = "\n\n[Recovery] This is a legacy Word (.doc) binary. Run one of:\n- bash: `antiword "
           "{}`\n- bash: `pandoc {} -t plain`\n- bash: `catdoc {}`";
  } else if (extension == "docx") {
    hint = "\n\n[Recovery] This is a modern Word (.docx) — a zip containing XML. Run:\n- bash: "
           "`unzip -p {} word/document.xml | sed 's/<[^>]*>//g'`\n- or: `pandoc {} -t plain`";
  } else if (extension == "xls") {
    hint = "\n\n[Recovery] Legacy Excel (.xls). Run:\n- bash: `libreoffice --headless "
           "--convert-to csv --outdir /tmp {} && cat /tmp/*.csv`";
  } else if (extension == "xlsx") {
    hint = "\n\n[Recovery] Modern Excel (.xlsx). Run:\n- bash: `libreoffice --headless "
           "--convert-to csv --outdir /tmp {} && cat /tmp/*.csv`\n- or: `unzip -p {} "
           "xl/sharedStrings.xml` (raw string table)";
  } else if (extension == "ppt" || extension == "pptx") {
    hint = "\n\n[Recovery] PowerPoint. Run:\n- bash: `pandoc {} -t plain`";
  } else if (extension == "pdf") {
    hint = "\n\n[Recovery] PDF. Run:\n- bash: `pdftotext {} -` (poppler)\n- or: `mutool draw -F "
           "txt {}`";
  } else if (extension == "rtf") {
    hint = "\n\n[Recovery] RTF. Run:\n- bash: `pandoc {} -t plain`\n- or: `unrtf --text {}`";
  } else {
    return std::string(kGenericBinaryHint);
  }
  // Every place names the same path. The quoted path may itself hold "{}"; replace_all never
  // rescans what it put in.
  text::replace_all(hint, "{}", shell_quote(file_path));
  return hint;
}

ToolResult binary_result(std::string_view bytes, const std::filesystem::path& resolved,
                         std::string_view file_path) {
  return ToolResult{.output = "Binary file (" + std::to_string(bytes.size()) +
                              " bytes), cannot display as text." +
                              recovery_hint(resolved, file_path)};
}

ToolResult image_result(std::string bytes, std::string_view media_type,
                        std::string_view file_path) {
  // Taken before the bytes may be replaced, so the text reports the size of the file on disk and
  // not that of the attached image.
  const std::size_t file_bytes = bytes.size();
  std::string media(media_type);
  // Normalizing may change the format as well as the size, so media type and bytes are replaced
  // together. When it yields nothing, the original bytes go out under the type taken from the
  // name.
  if (auto smaller = capabilities::image_normalize::normalize_image_raw(bytes)) {
    media = std::move(smaller->media_type);
    bytes = std::move(smaller->bytes);
  }
  ToolResult result{.output = "[Image: " + std::string(file_path) + " (" +
                              std::to_string(file_bytes) +
                              " bytes) — attached below for the vision model]"};
  result.images.push_back({.media_type = std::move(media), .data = base64::encode(bytes)});
  return result;
}

// ---------------------------------------------------------------------------------------------
// Lines and their rendering

std::string render_line(std::uint64_t number, std::string_view line) {
  std::string out = std::to_string(number);
  out += '\t';
  // Measuring and cutting by characters keeps a multi-byte character from being split. A line of
  // 2,500 characters shows its first 2,000 and then the note.
  if (utf8::char_count(line) <= kMaxShownLineChars) {
    out += line;
  } else {
    out += utf8::take_chars(line, kMaxShownLineChars);
    out += "... (line truncated to " + std::to_string(kMaxShownLineChars) + " chars)";
  }
  out += '\n';
  return out;
}

std::string range_text(std::uint64_t first, std::uint64_t last) {
  return std::to_string(first) + "-" + std::to_string(last);
}

std::string continuation_footer(std::string_view file_path, std::uint64_t first, std::uint64_t last,
                                std::uint64_t total, std::uint64_t window) {
  json::Json next = json::Json::object();
  next["file_path"] = file_path;
  next["limit"] = window;
  next["offset"] = last + 1;
  std::string footer = "[Showing lines " + range_text(first, last) + " of " +
                       std::to_string(total) + ". Continue with read_file(" + json::dump(next) +
                       ")]";
  // Checked on the finished footer, because JSON escaping can make the path longer than it was in
  // the request.
  if (footer.size() <= kContinuationFooterLimitBytes) return footer;
  return "[Showing lines " + range_text(first, last) + " of " + std::to_string(total) +
         ". Continue reading the same file with offset=" + std::to_string(last + 1) +
         " and limit=" + std::to_string(window) + ".]";
}

std::string end_footer(std::uint64_t first, std::uint64_t last, std::uint64_t total) {
  return "[Showing lines " + range_text(first, last) + " of " + std::to_string(total) + " (end)]";
}

// What follows the lines when the output stops after line `last`.
std::string footer_after(std::string_view file_path, std::uint64_t first, std::uint64_t last,
                         std::uint64_t total, std::uint64_t window) {
  // For a file of 40 lines, showing 1-20 gives a continuation, 11-40 gives an "(end)" footer, and
  // 1-40 gives none, since the whole file is there.
  if (last < total) return continuation_footer(file_path, first, last, total, window);
  if (first >= 2) return end_footer(first, last, total);
  return "";
}

// Lines `first` (1-based, within the file) onwards, at most `window` of them, within the
// single-window budget counted with the footer that would follow. The first line is always shown.
std::string single_window(const std::vector<std::string_view>& lines, std::string_view file_path,
                          std::uint64_t first, std::uint64_t window) {
  // Needs first between 1 and the line count, and a window of at least 1; execute answers other
  // requests before it gets here.
  const std::uint64_t total = lines.size();
  const std::uint64_t last_candidate = std::min(total, saturating_add(first - 1, window));
  std::string out;
  std::uint64_t last = first - 1;
  for (std::uint64_t n = first; n <= last_candidate; ++n) {
    const std::string rendered = render_line(n, lines[n - 1]);
    // Worked out anew for each line because its length depends on where the output stops, and it
    // may be empty at the last line of the file. Room for it is thus kept before the line is
    // accepted.
    const std::string footer = footer_after(file_path, first, n, total, window);
    // Without the exception for the first line, a line that does not fit would give an empty
    // window whose footer names the same offset again, and the reader would never get past it.
    if (!out.empty() && out.size() + rendered.size() + footer.size() > kSingleWindowBudgetBytes) {
      break;
    }
    out += rendered;
    last = n;
  }
  out += footer_after(file_path, first, last, total, window);
  return out;
}

// Ranges are shown in the order they were asked for and are neither merged nor sorted, so
// overlapping ones repeat their lines and spend the shared budget twice.
std::string multi_range(const std::vector<std::string_view>& lines, std::string_view file_path,
                        const std::vector<RangeArg>& ranges) {
  const std::uint64_t total = lines.size();
  std::string out = "[Multi-range read of " + std::string(file_path) + " (" +
                    std::to_string(total) + " lines total).]\n";
  std::size_t shown = 0;
  bool stopped_early = false;
  for (const RangeArg& range : ranges) {
    const std::uint64_t first = std::max<std::uint64_t>(range.offset.value_or(1), 1);
    if (first - 1 >= total) {
      out += "\n[Lines " + std::to_string(first) + "-… : beyond end of file (" +
             std::to_string(total) + " lines total)]\n";
      // A range past the end counts as shown: it has had its answer, and asking for it again would
      // bring nothing more.
      ++shown;
      continue;
    }
    const std::uint64_t size =
        std::max<std::uint64_t>(range.limit.value_or(kDefaultWindowLines), 1);
    const std::uint64_t last = std::min(total, saturating_add(first - 1, size));
    const std::string header = "\n[Lines " + range_text(first, last) + "]\n";
    std::string body;
    bool budget_reached = false;
    for (std::uint64_t n = first; n <= last; ++n) {
      const std::string rendered = render_line(n, lines[n - 1]);
      // The header is charged together with the lines but is added to the output only once at
      // least one of them has fitted.
      if (out.size() + header.size() + body.size() + rendered.size() > kMultiRangeBudgetBytes) {
        budget_reached = true;
        break;
      }
      body += rendered;
    }
    // Since first is not beyond last here, an empty body means that even the first line did not
    // fit. The range is dropped without its header and stays uncounted.
    if (body.empty()) {
      stopped_early = true;
      break;
    }
    out += header;
    out += body;
    ++shown;
    if (budget_reached) {
      stopped_early = true;
      break;
    }
  }
  // With three ranges, when nothing of the second fits, the note says 1 of 3 ranges shown.
  if (stopped_early && shown < ranges.size()) {
    out += "\n[Output budget reached; " + std::to_string(shown) + " of " +
           std::to_string(ranges.size()) + " ranges shown. Re-request the remaining ranges.]\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Directories and over-size files

ToolResult directory_result(const world::FileSystem& fs, const std::filesystem::path& resolved,
                            std::string_view display) {
  std::vector<std::string> names;
  if (auto entries = fs.list(resolved)) {
    for (const world::DirEntry& entry : *entries) {
      // File names on disk need not be valid UTF-8, but the output is text, so invalid bytes are
      // replaced.
      std::string name = utf8::decode_lossy(entry.path.filename().native());
      if (entry.is_dir) name += '/';
      names.push_back(std::move(name));
    }
  }
  // The file system lists entries in no fixed order; sorting makes the result repeatable. The
  // comparison is by bytes and includes the added slash, so "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += names[i];
  }
  return ToolResult{.output = "[NOTE: " + std::string(display) +
                              " is a directory. Its contents:]\n" + joined};
}

std::string too_large_text(std::uint64_t size) {
  // Enough for any 64-bit size, which takes at most 16 characters in this format. One byte over
  // the limit prints as 64.0 MB, so the exact byte count stands beside it.
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(size) / 1'048'576.0);
  return "File too large for read_file's in-memory decoder: " + std::to_string(size) + " bytes (" +
         megabytes + " MB; limit is " + std::to_string(kMaxFileBytes / 1'048'576) +
         " MB). Use grep/list_symbols to locate the relevant content first; ONLY for a file this "
         "oversized is `bash sed -n`/`rg` an acceptable way to read a bounded range (for "
         "normal-sized files always use read_file with offset/limit).";
}

}  // namespace

// Reads the local disk and uses the built-in skeletons; the other constructor lets a caller put in
// its own file system and skeleton source.
ReadFileTool::ReadFileTool(bool vision)
    : ReadFileTool(vision, std::make_shared<world::LocalFs>(), std::make_shared<CodeSkeletons>()) {}

ReadFileTool::ReadFileTool(bool vision, std::shared_ptr<const world::FileSystem> fs,
                           std::shared_ptr<const SkeletonSource> skeletons)
    : fs_(std::move(fs)), vision_(vision), skeletons_(std::move(skeletons)) {}

std::string ReadFileTool::name() const {
  return std::string(kReadFileName);
}

// The same flag decides in execute whether an image is attached, so what the model is told and
// what it gets stay in step.
std::string ReadFileTool::description() const {
  return std::string(kDescriptionBody) +
         std::string(vision_ ? kDescriptionVision : kDescriptionTextOnly);
}

json::Json ReadFileTool::parameters_schema() const {
  json::Json offset =
      schema_property("integer", "Start line, 1-based. Omit to start at line 1; after a "
                                 "partial result, use the next offset shown.");
  offset["minimum"] = 1;
  json::Json limit =
      schema_property("integer", "Maximum lines to read. Defaults to 1500; the ~50 KiB "
                                 "output byte budget may return fewer.");
  limit["minimum"] = 1;
  limit["default"] = kDefaultWindowLines;

  json::Json range_offset = schema_property("integer", "Start line, 1-based");
  range_offset["minimum"] = 1;
  json::Json range_limit = schema_property("integer", "Max lines for this window");
  range_limit["minimum"] = 1;
  json::Json range = json::Json::object();
  range["type"] = "object";
  range["properties"] = json::Json::object();
  range["properties"]["offset"] = std::move(range_offset);
  range["properties"]["limit"] = std::move(range_limit);
  range["required"] = json::Json::array({"offset"});
  json::Json ranges = schema_property(
      "array",
      "Read several disjoint line windows in ONE call instead of paginating. Each item is "
      "{offset, limit}. Takes precedence over top-level offset/limit and over the large-file "
      "skeleton. Prefer this when you already know the ranges (e.g. from a skeleton's per-symbol "
      "offset/limit). All windows share one output budget.");
  ranges["items"] = std::move(range);

  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["file_path"] =
      schema_property("string", "Path to read (absolute, or relative to the working directory)");
  schema["properties"]["offset"] = std::move(offset);
  schema["properties"]["limit"] = std::move(limit);
  schema["properties"]["ranges"] = std::move(ranges);
  schema["required"] = json::Json::array({"file_path"});
  return schema;
}

bool ReadFileTool::read_only_hint() const {
  return true;
}

bool ReadFileTool::self_bounds_output() const {
  return true;
}

// Execute keeps its working data in local variables and only reads the members, which are set on
// construction.
bool ReadFileTool::parallel_safe(std::string_view) const {
  return true;
}

ToolResult ReadFileTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto parsed = read_file_args(arguments);
  if (!parsed) {
    return invalid_arguments(kReadFileName, parsed.error(), R"({"file_path": "<path>"}.)");
  }
  const ReadFileArgs& args = *parsed;
  const bool use_ranges = args.ranges && !args.ranges->empty();
  // Comparing an absent limit with 0 is false, so only an explicit zero is refused. With ranges
  // the top-level limit is not used and therefore not checked.
  if (!use_ranges && args.limit == 0) return err("read_file: `limit` must be at least 1.");

  // Three forms of the path are in use from here on: the resolved one for file access, the display
  // form for messages, and the caller's own spelling in footers, so that a follow-up call can
  // repeat it.
  const std::filesystem::path resolved = resolve_path(args.file_path, context.working_dir);
  const std::string display = capabilities::pathnorm::to_display(resolved);

  const auto info = fs_->info(resolved);
  // Tested before the missing-file answer, so that a refused path is reported with its reason and
  // not as a file that does not exist.
  if (!info && info.error().kind == world::FsErrorKind::Denied) {
    return err("read_file: " + info.error().message);
  }
  if (!info || !info->exists) {
    return err("Error: no such file: " + args.file_path + " (resolved to " + display + ")" +
               not_found_hint(resolved, context.working_dir));
  }
  // Comes before the size limit and the read, both of which are meant for file contents.
  if (info->is_dir) return directory_result(*fs_, resolved, display);
  if (info->size > kMaxFileBytes) return err(too_large_text(info->size));

  // Bounded and cancellable: the size seen by `info` may be stale (a file that grows, a path
  // replaced in between), and a read that cannot finish must not hold the turn past a cancel.
  auto bytes = fs_->read_bytes_within(
      resolved, world::ReadBounds{.max_bytes = kMaxFileBytes, .cancel = context.cancel});
  if (!bytes) return err("read_file: failed to read " + display + ": " + bytes.error().message);

  // UTF-16 text is full of zero bytes, so a file that announces itself as UTF-16 is decoded
  // before the binary test would turn it away.
  std::optional<std::string> text;
  // These are the byte order marks of little-endian and big-endian UTF-16. If decoding fails, text
  // stays empty and the bytes go through the binary test like any others.
  if (bytes->starts_with("\xFF\xFE") || bytes->starts_with("\xFE\xFF")) {
    text = encoding::decode_text(resolved, *bytes);
  }
  if (!text) {
    if (looks_binary(*bytes)) {
      const auto media_type = image_media_type(resolved);
      // An image that is too large, or any image without vision, falls through to the binary
      // notice instead.
      if (vision_ && info->size <= kMaxImageBytes && media_type) {
        return image_result(std::move(bytes).value(), *media_type, args.file_path);
      }
      return binary_result(*bytes, resolved, args.file_path);
    }
    if (utf8::is_valid(*bytes)) {
      // Moves the contents out, so the bytes must not be used after this. The other branch leaves
      // them in place because binary_result may still need them.
      text = std::move(bytes).value();
    } else {
      text = encoding::decode_text(resolved, *bytes);
      if (!text) return binary_result(*bytes, resolved, args.file_path);
    }
  }

  // The lines are views into text, which must stay alive and unchanged until the output has been
  // built.
  const std::vector<std::string_view> lines = text::split_lines(*text);
  if (use_ranges) return ToolResult{.output = multi_range(lines, args.file_path, *args.ranges)};

  // Giving either offset or limit skips the skeleton, so offset 1 alone is enough to see the real
  // lines of a long file. When no skeleton can be made, the normal window follows.
  if (!args.offset && !args.limit && lines.size() >= kOutlineThresholdLines) {
    if (auto outline = skeletons_->skeleton(resolved, *text, args.file_path)) {
      return ToolResult{.output = std::move(*outline)};
    }
  }
  const std::uint64_t first = std::max<std::uint64_t>(args.offset.value_or(1), 1);
  // Written as a subtraction so that the largest possible offset cannot overflow. In a file of 40
  // lines, offset 40 shows the last line and 41 ends here, as does a text without lines at offset
  // 1.
  if (first - 1 >= lines.size()) {
    return ToolResult{.output = "[no lines in requested range (start=" + std::to_string(first) +
                                ", total=" + std::to_string(lines.size()) + ")]"};
  }
  return ToolResult{.output = single_window(lines, args.file_path, first,
                                            args.limit.value_or(kDefaultWindowLines))};
}

}  // namespace vintrel::tools
