/*
 * Turns the JSON arguments of a model's tool call into one to four checked questions, puts them to
 * the host in a single request, and words the answers as text for the model. Arguments go through
 * `parse_batch`, which for each question fills in missing members, decodes the record and then
 * validates it; the order matters because the decoder requires members that the model may leave
 * out. `execute` sends one question as a bare object and several under "questions", and reads the
 * reply in the matching shape. A null reply is an error, while a reply that cannot be decoded
 * counts as no answer. No state is kept between calls, and the decoders at the end serve both
 * directions: the model's arguments and the host's answers.
 */
#include "engine/capabilities/tools/request_user_input.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "engine/capabilities/tools/tool_errors.h"
#include "engine/kernel/message_json.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

// The name the model calls. `kUserInputRequestKind` has the same text but names the host request,
// so changing one does not change the other.
constexpr std::string_view kUserInputName = "request_user_input";

// Several promises in this text are kept elsewhere and have to change with it: the limit of 4 is
// `kMaxBatchQuestions`, the inferred mode comes from `normalize_question`, and the automatic
// free-text row is `custom`, which the request decoder sets to true when it is absent.
constexpr std::string_view kUserInputDescription =
    "Ask the user structured question(s) and wait for their answer before continuing. Use ONLY "
    "for decisions that are genuinely the user's to make — a preference, a confirmation, a choice "
    "between approaches — NOT for anything you can decide, look up, or verify yourself. When the "
    "user explicitly asks you to recommend, compare, or offer choices for THEM to pick/select "
    "from (e.g. \"recommend a few X for me to choose\", \"let me pick one\"), surface the "
    "concrete options HERE (set `mode`=\"multiple\" when they may want to select several) "
    "instead of writing the list as prose. For ONE question, set `header`, `question`, and "
    "`options` (non-empty for a choice question); `mode` is optional — omit it and it is "
    "inferred (\"single\" when `options` is given, else \"text\"), but set it explicitly to "
    "\"multiple\" when the user may pick several (or \"text\" to force free-form). To ask up to "
    "4 related questions answered in ONE interaction, pass a `questions` array of those same "
    "objects instead. A free-text \"type your own answer\" row is always added automatically "
    "for single/multiple, so do NOT add your own \"Other\"/catch-all option. Keep each `header` "
    "short (a few words).";

// The whole output when a single question, or every question of a batch, was declined.
// `kDeclinedLine` is the short form for one question among others that do have an answer.
constexpr std::string_view kNoAnswer =
    "No answer was provided. Proceed with your own best judgment; only ask again if you are truly "
    "blocked.";
constexpr std::string_view kNotSupported =
    "Interactive questions are not supported in this environment.";
constexpr std::string_view kDeclinedLine = "No answer (declined).";
// Put before parse and decode errors only. The messages of `kEmptyQuestions` and
// `kOptionsRequired` already name the tool and are returned without a prefix.
constexpr std::string_view kInvalidArguments = "invalid request_user_input arguments: ";
constexpr std::string_view kInvalidQuestion = "invalid question in `questions`: ";
constexpr std::string_view kEmptyQuestions =
    "request_user_input: `questions` must be a non-empty array";
constexpr std::string_view kOptionsRequired =
    "request_user_input: single/multiple mode requires a non-empty `options` array";

// The order is part of the input format: `record_object` gives the element at index i of an array
// the name at index i here, so reordering these lists changes the meaning of records sent as
// arrays.
constexpr std::array<std::string_view, 5> kRequestMembers = {"question", "header", "mode",
                                                             "options", "custom"};
constexpr std::array<std::string_view, 2> kOptionMembers = {"label", "description"};
constexpr std::array<std::string_view, 4> kResponseMembers = {"declined", "selected", "text",
                                                              "images"};

// A record given as an array becomes the object of its members in declared order; an object
// stays as it is.
template <std::size_t N>
Result<json::Json, json::JsonError> record_object(const json::Json& value, std::string_view path,
                                                  const std::array<std::string_view, N>& members,
                                                  std::string_view expected) {
  if (value.is_object()) return value;
  if (!value.is_array()) return Err(json::invalid_type(path, expected, value));
  // Keeps `members[i]` below in range. With the two option members, an array of three gives
  // "invalid length 3, expected an option object at ...". A shorter array passes, and its trailing
  // members are simply absent: ["SQLite"] becomes {"label":"SQLite"}, and the decoder decides
  // whether the rest was required.
  if (value.size() > N) {
    return Err(json::JsonError{"invalid length " + std::to_string(value.size()) + ", expected " +
                               std::string(expected) + " at " + std::string(path)});
  }
  json::Json object = json::Json::object();
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(members[i])] = value[i];
  return object;
}

// The header made from the question: its first non-blank line, trimmed and shortened.
std::optional<std::string> header_from(std::string_view question) {
  std::size_t start = 0;
  // `<=` lets an empty question, or the empty line after a final newline, take one last pass. On
  // the last line `end` is the size, so `start` becomes size + 1 and the loop ends.
  while (start <= question.size()) {
    const std::size_t end = std::min(question.find('\n', start), question.size());
    std::string_view line = question.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = utf8::trim(line);
    if (trimmed.empty()) continue;
    std::string header(utf8::take_chars(trimmed, kDerivedHeaderChars));
    // The ellipsis comes on top of the 24 characters kept. "Which database should we use?" has 29,
    // so the header is "Which database should we" plus the ellipsis, 25 in all; a line of exactly
    // 24 stays whole.
    if (utf8::char_count(trimmed) > kDerivedHeaderChars) header += "\u2026";
    return header;
  }
  return std::nullopt;
}

// Whether a code point is shown as itself inside a quoted answer.
bool is_printable(UChar32 code_point) {
  // Has to come before the switch: the plain space is itself a `U_SPACE_SEPARATOR` and would
  // otherwise be escaped. Other spaces, such as the no-break space U+00A0, do get escaped.
  if (code_point == ' ') return true;
  switch (u_charType(code_point)) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
  case U_SPACE_SEPARATOR:
  case U_PRIVATE_USE_CHAR:
  case U_SURROGATE:
  case U_UNASSIGNED: return false;
  default: return true;
  }
}

void append_hex_escape(std::string& out, UChar32 code_point) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string digits;
  auto value = static_cast<std::uint32_t>(code_point);
  do {
    digits.insert(digits.begin(), kHex[value & 0x0F]);
    value >>= 4;
  } while (value != 0);
  out += "\\u{" + digits + "}";
}

// The text between double quotes, with quotes, backslashes and invisible characters escaped so
// that the model sees exactly what the user typed.
std::string quote(std::string_view text) {
  std::string out = "\"";
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (at < length) {
    const std::int32_t start = at;
    UChar32 code_point = 0;
    // Moves `at` past the whole code point, so `start` to `at` are its bytes in the text.
    // Ill-formed bytes give a negative `code_point`.
    U8_NEXT(text.data(), at, length, code_point);
    switch (code_point) {
    // `continue` here goes on with the while loop, so an escaped character never reaches the
    // general cases below.
    case '"': out += "\\\""; continue;
    case '\\': out += "\\\\"; continue;
    case '\t': out += "\\t"; continue;
    case '\r': out += "\\r"; continue;
    case '\n': out += "\\n"; continue;
    case '\0': out += "\\0"; continue;
    default: break;
    }
    // Tested before `is_printable`, since a negative value is not a code point to classify. Each
    // ill-formed sequence is shown as the replacement character, so the result stays valid UTF-8.
    if (code_point < 0) {
      out += utf8::kReplacementCharacter;
    } else if (is_printable(code_point)) {
      out.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    } else {
      append_hex_escape(out, code_point);
    }
  }
  out += '"';
  return out;
}

// Normalizing comes first because the decoder requires "header" and "mode", which the model may
// omit. `read_error_prefix` tells the model whether the arguments as a whole or one element of
// `questions` could not be read; validation errors are passed on without it.
Result<UserInputRequest, std::string> read_question(const json::Json& value, std::string_view path,
                                                    std::string_view read_error_prefix) {
  auto question = json::decode<UserInputRequest>(normalize_question(value), path);
  if (!question) return Err(std::string(read_error_prefix) + question.error().message);
  if (auto valid = validate_question(*question); !valid) return Err(std::move(valid).error());
  return std::move(*question);
}

json::Json string_schema(std::string_view description) {
  json::Json schema = json::Json::object();
  schema["type"] = "string";
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// The four members of a question, as both the top level and each "questions" element take them.
json::Json question_properties() {
  // "custom" is not offered to the model here, though the request decoder accepts it and defaults
  // it to true.
  json::Json mode = json::Json::object();
  mode["type"] = "string";
  // These names have to match those read by `Decoder<UserInputMode>` and written by `mode_name`.
  mode["enum"] = json::Json::array({"single", "multiple", "text"});
  mode["description"] =
      "Optional; if omitted, defaults to \"single\" when `options` is non-empty, else \"text\".";

  json::Json option_properties = json::Json::object();
  option_properties["label"] = string_schema("");
  option_properties["description"] = string_schema("");
  json::Json option = json::Json::object();
  option["type"] = "object";
  option["required"] = json::Json::array({"label"});
  option["properties"] = std::move(option_properties);
  json::Json options = json::Json::object();
  options["type"] = "array";
  options["description"] = "Choices for single/multiple; omit for text.";
  options["items"] = std::move(option);

  json::Json properties = json::Json::object();
  properties["header"] = string_schema("Very short label (a few words).");
  properties["question"] = string_schema("One clear sentence, ideally ending in '?'.");
  properties["mode"] = std::move(mode);
  properties["options"] = std::move(options);
  return properties;
}

}  // namespace

std::string_view mode_name(UserInputMode mode) {
  switch (mode) {
  case UserInputMode::Single: return "single";
  case UserInputMode::Multiple: return "multiple";
  case UserInputMode::Text: return "text";
  }
  // Reached only by a value outside the three enumerators.
  return "text";
}

json::Json to_json(const UserInputOption& option) {
  json::Json object = json::Json::object();
  object["label"] = option.label;
  if (option.description) object["description"] = *option.description;
  return object;
}

// Every member is written, including an empty "options" array for a text question, so the host
// need not know the defaults.
json::Json to_json(const UserInputRequest& request) {
  json::Json options = json::Json::array();
  for (const UserInputOption& option : request.options) options.push_back(to_json(option));
  json::Json object = json::Json::object();
  object["question"] = request.question;
  object["header"] = request.header;
  object["mode"] = mode_name(request.mode);
  object["options"] = std::move(options);
  object["custom"] = request.custom;
  return object;
}

json::Json to_json(const UserInputResponse& response) {
  json::Json object = json::Json::object();
  object["declined"] = response.declined;
  object["selected"] = response.selected;
  object["text"] = response.text ? json::Json(*response.text) : json::Json(nullptr);
  if (!response.images.empty()) {
    json::Json images = json::Json::array();
    for (const kernel::ImageContent& image : response.images)
      images.push_back(kernel::to_json(image));
    object["images"] = std::move(images);
  }
  return object;
}

json::Json normalize_question(json::Json question) {
  // A question given as an array passes through untouched, so it has to carry its own header and
  // mode: ["Which one?", "Pick", "text"] decodes, while ["Which one?"] lacks required members.
  if (!question.is_object()) return question;
  // A null mode counts as missing. Any other value is kept, even a wrong one, and left for the
  // decoder to reject. The options are examined before "mode" is written and the header is looked
  // up after it, so no iterator is used across the insertion.
  if (!question.contains("mode") || question["mode"].is_null()) {
    const auto options = question.find("options");
    const bool has_options = options != question.end() && options->is_array() && !options->empty();
    question["mode"] = has_options ? "single" : "text";
  }
  const auto header = question.find("header");
  // Only a header with visible text is kept. A missing, blank or non-string one is replaced when
  // the question has a non-blank line, and otherwise stays as it was.
  if (header != question.end() && header->is_string() &&
      !utf8::trim(header->get_ref<const std::string&>()).empty()) {
    return question;
  }
  const auto text = question.find("question");
  if (text == question.end() || !text->is_string()) return question;
  if (std::optional<std::string> derived = header_from(text->get_ref<const std::string&>())) {
    // `derived` owns its characters, so writing the header does not depend on the reference to the
    // question's text.
    question["header"] = std::move(*derived);
  }
  return question;
}

Result<void, std::string> validate_question(const UserInputRequest& question) {
  // An inferred mode cannot fail here, because "single" is inferred only from a non-empty array.
  // It takes an explicit choice, such as {"mode":"multiple"} without options. A text question that
  // has options passes and keeps them.
  if (question.mode != UserInputMode::Text && question.options.empty()) {
    return Err(std::string(kOptionsRequired));
  }
  return {};
}

Result<UserInputRequest, std::string> parse_args(std::string_view arguments) {
  auto value = json::parse_strict(arguments);
  if (!value) return Err(std::string(kInvalidArguments) + value.error().message);
  return read_question(*value, "$", kInvalidArguments);
}

Result<QuestionBatch, std::string> parse_batch(std::string_view arguments) {
  auto value = json::parse_strict(arguments);
  if (!value) return Err(std::string(kInvalidArguments) + value.error().message);
  const json::Json* questions = nullptr;
  if (value->is_object()) {
    const auto found = value->find("questions");
    // Points into `value`, which lives until the function returns. A "questions" member that is
    // not an array is not used, and the arguments are then read as one question.
    if (found != value->end() && found->is_array()) questions = &*found;
  }
  if (questions == nullptr) {
    // `parse_args` parses the same text again from the start, so both entry points treat a single
    // question alike.
    VINTREL_TRY(UserInputRequest question, parse_args(arguments));
    return QuestionBatch{.questions = {std::move(question)}, .batch = false};
  }
  // Together with this check, every successful result holds at least one question, which `execute`
  // relies on when it takes `front()`.
  if (questions->empty()) return Err(std::string(kEmptyQuestions));

  QuestionBatch batch;
  // Questions past the limit are dropped before they are read: with six in the array the first
  // four are asked, and a malformed fifth does not fail the call. A bad one among the first four
  // fails it as a whole.
  const std::size_t asked = std::min(questions->size(), kMaxBatchQuestions);
  for (std::size_t i = 0; i < asked; ++i) {
    VINTREL_TRY(
        UserInputRequest question,
        read_question((*questions)[i], json::element_path("$.questions", i), kInvalidQuestion));
    batch.questions.push_back(std::move(question));
  }
  // An array of one question is not a batch: it is sent as a bare object, and the host's reply is
  // read as a single answer.
  batch.batch = batch.questions.size() >= 2;
  return batch;
}

std::string answer_summary(const UserInputResponse& response) {
  // Trimming only decides whether the text counts as typed; the text is quoted below exactly as it
  // came.
  const bool typed = response.text && !utf8::trim(*response.text).empty();
  std::string selection;
  for (const std::string& label : response.selected) {
    // Even an empty label adds its two quotes, so `selection` is empty only when nothing was
    // selected.
    if (!selection.empty()) selection += ", ";
    selection += quote(label);
  }

  std::string summary;
  // With "SQLite" selected and "keep it small" typed, this gives: User selected: "SQLite", and
  // User answered: "keep it small". Blank text beside a selection is left out.
  if (!selection.empty() && typed) {
    summary = "User selected: " + selection + ", and User answered: " + quote(*response.text);
  } else if (!selection.empty()) {
    // Blank text without a selection still falls to the next branch and is quoted, so the model
    // can tell it from a reply with no text at all.
    summary = "User selected: " + selection;
  } else if (typed || response.text) {
    summary = "User answered: " + quote(*response.text);
  } else {
    summary = "User selected nothing.";
  }

  const std::size_t images = response.images.size();
  if (images == 1) summary += ", and User attached 1 image";
  if (images > 1) summary += ", and User attached " + std::to_string(images) + " images";
  return summary;
}

std::string batch_answer_text(const UserInputResponse& response) {
  if (response.declined) return std::string(kDeclinedLine);
  return answer_summary(response);
}

// A declined question is an ordinary result, not an error, and tells the model to go on by its own
// judgment.
kernel::ToolResult format_result(const UserInputResponse& response) {
  if (response.declined) return kernel::ToolResult{.output = std::string(kNoAnswer)};
  return kernel::ToolResult{.output = answer_summary(response), .images = response.images};
}

kernel::ToolResult format_batch_result(const std::vector<UserInputRequest>& questions,
                                       const std::vector<UserInputResponse>& responses) {
  const bool all_declined =
      std::all_of(responses.begin(), responses.end(),
                  [](const UserInputResponse& response) { return response.declined; });
  // The size check matters because `all_of` is true for an empty list. When two questions get no
  // readable responses, 0 >= 2 fails, and the model gets a line for each question instead of the
  // general text.
  if (responses.size() >= questions.size() && all_declined) {
    return kernel::ToolResult{.output = std::string(kNoAnswer)};
  }

  kernel::ToolResult result;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (i > 0) result.output += '\n';
    // Answers are matched to questions by position. A question past the end of `responses` reads
    // as declined, for example: Q2 (Cache): No answer (declined).
    const std::string answer =
        i < responses.size() ? batch_answer_text(responses[i]) : std::string(kDeclinedLine);
    result.output += "Q" + std::to_string(i + 1) + " (" + questions[i].header + "): " + answer;
  }
  // The images form one flat list in response order; the image counts in the answer lines show how
  // they divide among the questions.
  for (const UserInputResponse& response : responses) {
    result.images.insert(result.images.end(), response.images.begin(), response.images.end());
  }
  return result;
}

std::string RequestUserInputTool::name() const {
  return std::string(kUserInputName);
}

std::string RequestUserInputTool::description() const {
  return std::string(kUserInputDescription);
}

json::Json RequestUserInputTool::parameters_schema() const {
  json::Json question = json::Json::object();
  question["type"] = "object";
  question["required"] = json::Json::array({"header", "question"});
  question["properties"] = question_properties();

  json::Json questions = json::Json::object();
  questions["type"] = "array";
  questions["description"] =
      "Up to 4 questions answered in one interaction. Provide EITHER top-level "
      "header/question/mode/options for a single question, OR this array.";
  // Follows the constant, while the "4" in the description above is plain text and has to be
  // changed by hand.
  questions["maxItems"] = kMaxBatchQuestions;
  questions["items"] = std::move(question);

  json::Json properties = question_properties();
  properties["questions"] = std::move(questions);
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  // Without a "required" list at this level, since a call gives either the members of one question
  // or only "questions".
  schema["properties"] = std::move(properties);
  return schema;
}

kernel::ToolResult RequestUserInputTool::execute(std::string_view arguments,
                                                 const kernel::ToolContext& context) {
  auto parsed = parse_batch(arguments);
  if (!parsed) return err(std::move(parsed).error());

  if (!parsed->batch) {
    const json::Json answer =
        context.request(kUserInputRequestKind, to_json(parsed->questions.front()));
    // Null means that nobody could answer, and has to be checked before decoding: null is not an
    // answer record, so it would otherwise be taken for a declined question.
    if (answer.is_null()) return err(std::string(kNotSupported));
    auto response = json::decode<UserInputResponse>(answer, "$");
    // An answer that cannot be decoded is treated as declined, so the model carries on instead of
    // seeing a host format error.
    return format_result(response ? *response : UserInputResponse{.declined = true});
  }

  json::Json questions = json::Json::array();
  for (const UserInputRequest& question : parsed->questions) questions.push_back(to_json(question));
  json::Json payload = json::Json::object();
  // The request kind is the same as for one question; the "questions" member is what tells the
  // host that this is a batch.
  payload["questions"] = std::move(questions);
  const json::Json answer = context.request(kUserInputRequestKind, std::move(payload));
  if (answer.is_null()) return err(std::string(kNotSupported));

  std::vector<UserInputResponse> responses;
  if (answer.is_object()) {
    if (const auto found = answer.find("responses"); found != answer.end()) {
      auto read = json::decode<std::vector<UserInputResponse>>(*found, "$.responses");
      // If "responses" is missing or does not decode, the list stays empty and
      // `format_batch_result` reports each question as declined.
      if (read) responses = std::move(*read);
    }
  }
  return format_batch_result(parsed->questions, responses);
}

}  // namespace vintrel::tools

namespace vintrel::json {

Result<tools::UserInputMode, JsonError>
Decoder<tools::UserInputMode>::decode(const Json& value, std::string_view path) {
  if (!value.is_string()) return Err(invalid_type(path, "a string", value));
  const auto& name = value.get_ref<const std::string&>();
  // The comparison is exact, so "Single" is an unknown variant. The error lists the accepted
  // names, which lets the model correct its call.
  if (name == "single") return tools::UserInputMode::Single;
  if (name == "multiple") return tools::UserInputMode::Multiple;
  if (name == "text") return tools::UserInputMode::Text;
  return Err(JsonError{"unknown variant `" + name +
                       "`, expected one of `single`, `multiple`, `text` at " + std::string(path)});
}

Result<tools::UserInputOption, JsonError>
Decoder<tools::UserInputOption>::decode(const Json& value, std::string_view path) {
  VINTREL_TRY(const Json object,
              tools::record_object(value, path, tools::kOptionMembers, "an option object"));
  ObjectReader reader(object, std::string(path));
  tools::UserInputOption option;
  option.label = reader.required<std::string>("label");
  option.description = reader.optional<std::string>("description");
  // The reads above are not checked one by one; `finish` gives either the filled record or the
  // error.
  return reader.finish(std::move(option));
}

Result<tools::UserInputRequest, JsonError>
Decoder<tools::UserInputRequest>::decode(const Json& value, std::string_view path) {
  VINTREL_TRY(const Json object,
              tools::record_object(value, path, tools::kRequestMembers, "a question object"));
  ObjectReader reader(object, std::string(path));
  tools::UserInputRequest request;
  request.question = reader.required<std::string>("question");
  // Required here although the model may omit it: `normalize_question` has run before and filled
  // in the header and mode where it could.
  request.header = reader.required<std::string>("header");
  request.mode = reader.required<tools::UserInputMode>("mode");
  request.options = reader.value_or<std::vector<tools::UserInputOption>>("options", {});
  request.custom = reader.value_or<bool>("custom", true);
  return reader.finish(std::move(request));
}

Result<tools::UserInputResponse, JsonError>
Decoder<tools::UserInputResponse>::decode(const Json& value, std::string_view path) {
  VINTREL_TRY(const Json object,
              tools::record_object(value, path, tools::kResponseMembers, "an answer object"));
  ObjectReader reader(object, std::string(path));
  tools::UserInputResponse response;
  // The only member a host has to send: {"declined":true} is a complete answer. An empty object
  // fails to decode, which `execute` turns into a declined answer.
  response.declined = reader.required<bool>("declined");
  response.selected = reader.value_or<std::vector<std::string>>("selected", {});
  response.text = reader.optional<std::string>("text");
  response.images = reader.value_or<std::vector<kernel::ImageContent>>("images", {});
  return reader.finish(std::move(response));
}

}  // namespace vintrel::json
