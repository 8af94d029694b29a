// request_user_input: the agent tool that asks the user one to four structured questions and waits
// for the answers, and the question and answer records that travel between it and the host.
//
// The tool never talks to a user interface. It sends a host request of the kind
// "request_user_input" through its tool context: one question as a `UserInputRequest` object, two
// to four as {"questions":[...]}. The host answers with a `UserInputResponse` object, or
// {"responses":[...]} in question order, or null when nobody can answer (a non-interactive session,
// a cancelled turn); the tool turns the answers into one sentence per question for the model and
// hands the user's images on with them.
//
//   registry.register_tool(std::make_shared<RequestUserInputTool>());
//   // {"question":"Which database?","options":[{"label":"SQLite"},{"label":"Postgres"}]}
//   // host answers {"declined":false,"selected":["SQLite"],"text":null}
//   // result: User selected: "SQLite"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/result.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

inline constexpr std::string_view kUserInputRequestKind = "request_user_input";
// Questions past this many in one call are dropped.
inline constexpr std::size_t kMaxBatchQuestions = 4;
// A header made from the question keeps this many characters.
inline constexpr std::size_t kDerivedHeaderChars = 24;

enum class UserInputMode { Single, Multiple, Text };

struct UserInputOption {
  std::string label;
  std::optional<std::string> description{};

  friend bool operator==(const UserInputOption&, const UserInputOption&) = default;
};

// One question as the host shows it.
struct UserInputRequest {
  std::string question;
  std::string header;
  UserInputMode mode = UserInputMode::Text;
  std::vector<UserInputOption> options{};
  // Whether the host offers a free-text row besides the options.
  bool custom = true;

  friend bool operator==(const UserInputRequest&, const UserInputRequest&) = default;
};

// The user's answer to one question.
struct UserInputResponse {
  bool declined = false;
  std::vector<std::string> selected{};  // labels of the chosen options
  std::optional<std::string> text{};    // what the user typed
  std::vector<kernel::ImageContent> images{};

  friend bool operator==(const UserInputResponse&, const UserInputResponse&) = default;
};

// "single", "multiple", "text".
[[nodiscard]] std::string_view mode_name(UserInputMode mode);

// All five members, in declared order.
[[nodiscard]] json::Json to_json(const UserInputRequest& request);
// "description" only when there is one.
[[nodiscard]] json::Json to_json(const UserInputOption& option);
// "declined", "selected", "text" (null when absent), and "images" only when there are any.
[[nodiscard]] json::Json to_json(const UserInputResponse& response);

// The questions of one call; `batch` when there are two or more.
struct QuestionBatch {
  std::vector<UserInputRequest> questions;
  bool batch = false;
};

// The call's arguments as its questions: a "questions" array (at most the first four asked), or
// else the arguments object as one question. The error is the text for the model.
[[nodiscard]] Result<QuestionBatch, std::string> parse_batch(std::string_view arguments);
// The arguments object as one question.
[[nodiscard]] Result<UserInputRequest, std::string> parse_args(std::string_view arguments);
// Fills in a missing mode (single with options, else text) and a blank or missing header (the
// question's first non-blank line, shortened). Values other than objects come back unchanged.
[[nodiscard]] json::Json normalize_question(json::Json question);
// A choice question needs options.
[[nodiscard]] Result<void, std::string> validate_question(const UserInputRequest& question);

[[nodiscard]] kernel::ToolResult format_result(const UserInputResponse& response);
[[nodiscard]] kernel::ToolResult
format_batch_result(const std::vector<UserInputRequest>& questions,
                    const std::vector<UserInputResponse>& responses);
// The sentence for an answer that was given.
[[nodiscard]] std::string answer_summary(const UserInputResponse& response);
[[nodiscard]] std::string batch_answer_text(const UserInputResponse& response);

class RequestUserInputTool final : public kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Blocks until the host answers; an answer that never comes arrives as null.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

}  // namespace vintrel::tools

namespace vintrel::json {

// Each record reads from an object, or from an array of its members in declared order.
template <>
struct Decoder<tools::UserInputMode> {
  static Result<tools::UserInputMode, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<tools::UserInputOption> {
  static Result<tools::UserInputOption, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<tools::UserInputRequest> {
  static Result<tools::UserInputRequest, JsonError> decode(const Json& value,
                                                           std::string_view path);
};
template <>
struct Decoder<tools::UserInputResponse> {
  static Result<tools::UserInputResponse, JsonError> decode(const Json& value,
                                                            std::string_view path);
};

}  // namespace vintrel::json
