/*
 * Turns a JSON argument string into one whole-file write and a short report of what changed. The
 * arguments are decoded first, so malformed input is answered before the file system is touched.
 * The path is then resolved against the working directory, the old line count taken, the parent
 * directories made and the content written, in that order. Failures come back as error results
 * that name the step, and calls share no state but the file system handle.
 */
#include "engine/capabilities/tools/write_file.h"

#include <optional>
#include <utility>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/text_lines.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/world/local_fs.h"

namespace vintrel::tools {
namespace {

using kernel::ToolResult;

constexpr std::string_view kWriteFileName = "write_file";
constexpr std::string_view kWriteFileDescription =
    "Write content to a file: creates it (and any missing parent directories) or OVERWRITES it if "
    "it exists. Use this for new files or full rewrites; for small changes to an existing file "
    "prefer edit_file. Relative paths resolve against the working directory.";
// Shown to the caller when decoding fails, so it has to name the same keys as the schema and the
// decoder.
constexpr std::string_view kWriteFileExpected = R"({"file_path":"<path>","content":"<text>"}.)";

struct WriteFileArgs {
  std::string file_path;
  std::string content;
};

// The required() calls return plain strings, so a bad argument shows up only in status(), which
// must be checked before args is used.
Result<WriteFileArgs, std::string> read_write_file_args(std::string_view arguments) {
  auto parsed = ToolArgs::parse(arguments, {"file_path", "content"});
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& reader = *parsed;
  WriteFileArgs args;
  args.file_path = reader.required<std::string>("file_path");
  args.content = reader.required<std::string>("content");
  if (auto status = reader.status(); !status) return Err(std::move(status).error());
  return args;
}

}  // namespace

WriteFileTool::WriteFileTool() : WriteFileTool(std::make_shared<world::LocalFs>()) {}

// The pointer must not be null, because execute calls through it without a check.
WriteFileTool::WriteFileTool(std::shared_ptr<const world::FileSystem> fs) : fs_(std::move(fs)) {}

std::string WriteFileTool::name() const {
  return std::string(kWriteFileName);
}

std::string WriteFileTool::description() const {
  return std::string(kWriteFileDescription);
}

// The property names here must match those read_write_file_args asks for; both sides treat the two
// as required.
json::Json WriteFileTool::parameters_schema() const {
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["file_path"] =
      schema_property("string", "Path to write (absolute, or relative to the working directory)");
  schema["properties"]["content"] = schema_property("string", "The full content to write");
  schema["required"] = json::Json::array({"file_path", "content"});
  return schema;
}

bool WriteFileTool::risk(std::string_view) const {
  return true;
}

// Reading the old content and writing the new are separate steps, so another write to the same
// path in between would falsify the reported line change.
bool WriteFileTool::parallel_safe(std::string_view) const {
  return false;
}

std::string WriteFileTool::always_grant_scope(std::string_view) const {
  return "";
}

ToolResult WriteFileTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto decoded = read_write_file_args(arguments);
  if (!decoded) return invalid_arguments(kWriteFileName, decoded.error(), kWriteFileExpected);
  const WriteFileArgs& args = *decoded;
  const std::filesystem::path path = resolve_path(args.file_path, context.working_dir);
  const std::string shown = capabilities::pathnorm::to_display(path);

  // Whatever keeps the old content from being read as text (it is missing, unreadable or not
  // UTF-8) only makes this a creation.
  std::optional<std::size_t> old_lines;
  // Has to run before the write, or it would count the new content. An existing empty file still
  // sets the optional and is reported as overwritten.
  if (auto old_text = fs_->read_text(path)) old_lines = count_lines(*old_text);

  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = fs_->create_dir_all(parent); !made) {
      return err("write_file: failed to create parent directory " +
                 capabilities::pathnorm::to_display(parent) + ": " + made.error().message);
    }
  }
  const std::size_t new_lines = count_lines(args.content);
  // If this fails, directories created above stay in place.
  if (auto written = fs_->write_text(path, args.content); !written) {
    return err("write_file: failed to write " + shown + ": " + written.error().message);
  }

  ToolResult result;
  if (!old_lines) {
    result.output = "Created " + shown + " (" + std::to_string(args.content.size()) + " bytes, " +
                    std::to_string(new_lines) + " lines)";
    return result;
  }
  // Signed, because an unsigned subtraction would wrap when the file gets shorter. to_string
  // supplies the minus sign itself; an unchanged count prints as +0.
  const auto difference = static_cast<long long>(new_lines) - static_cast<long long>(*old_lines);
  result.output = "Overwrote " + shown + " (was " + std::to_string(*old_lines) + " lines, now " +
                  std::to_string(new_lines) + " lines, " + (difference >= 0 ? "+" : "") +
                  std::to_string(difference) + ")";
  // The minimum also keeps the divisor below from being zero. Halving rounds down: from 21 lines,
  // 10 gives no warning, while 9 does and reports 100 - 900 / 21 = 58%.
  if (*old_lines > kShrinkWarningMinLines && new_lines < *old_lines / 2) {
    const std::size_t shrank = 100 - new_lines * 100 / *old_lines;
    result.output += "\n⚠ WARNING: file shrank by " + std::to_string(shrank) +
                     "%. Verify no important content was lost.";
  }
  return result;
}

}  // namespace vintrel::tools
