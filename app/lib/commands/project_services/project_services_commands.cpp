#include "app/lib/commands/project_services/project_services_commands.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/attachments/attachments.h"
#include "app/avatar/avatar_fetch.h"
#include "app/lib/command_helpers/job_answer.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::project_services {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

constexpr vintrel::i18n::UiText kPrepareJobFailed{
    vintrel::i18n::TextKey::AttachmentPrepareJobFailed};
constexpr vintrel::i18n::UiText kStageJobFailed{vintrel::i18n::TextKey::AttachmentStageJobFailed};
constexpr vintrel::i18n::UiText kNotRawBytes{vintrel::i18n::TextKey::AttachmentNotRawBytes};

Outcome prepare_attachment(Call& call) {
  const std::string source = call.args.get<std::string>("sourcePath");
  const std::string project = call.args.get<std::string>("projectPath");
  return commands::run_answer_job(
      [source, project] {
        return commands::value_or_text(attachments::prepare_attachment_inner(source, project));
      },
      kPrepareJobFailed);
}

// The value of the call's first header of that name, ignoring ASCII case.
std::optional<std::string_view> header_of(const Call& call, std::string_view name) {
  for (const ipc::Header& header : call.headers) {
    if (vintrel::text::ascii_iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

Outcome stage_dropped_attachment(Call& call) {
  auto name = attachments::decode_file_name_header(header_of(call, attachments::kFileNameHeader));
  if (!name) return Err(name.error().display());
  auto* body = std::get_if<ipc::RawBody>(&call.payload);
  if (body == nullptr) return Err(std::string(kNotRawBytes));
  return commands::run_answer_job(
      [name = std::move(*name), bytes = std::move(body->bytes)] {
        return commands::text_or_text(
            attachments::stage_dropped_attachment_inner(name, bytes, attachments::drops_parent()));
      },
      kStageJobFailed);
}

Outcome fetch_avatar(Call& call) {
  auto image = avatar::fetch_avatar(call.args.get<std::string>("url"), avatar::AvatarFetchOptions{},
                                    vintrel::CancellationToken::never());
  if (!image) return Err(image.error().display());
  return Json(std::move(image).value());
}

}  // namespace

void register_project_services_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("prepare_attachment", prepare_attachment);
  (void)handlers.add("stage_dropped_attachment", stage_dropped_attachment);
  (void)handlers.add("fetch_avatar", fetch_avatar);
}

}  // namespace kelvane::project_services
