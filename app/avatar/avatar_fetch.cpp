#include "app/avatar/avatar_fetch.h"

#include <charconv>
#include <utility>

#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/tools/web/page_fetch.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::avatar {
namespace {

using vintrel::Err;
using vintrel::http::ChunkRead;
using vintrel::http::HttpClientBuilder;
using vintrel::http::HttpRequest;
using vintrel::http::HttpResponse;
using vintrel::http::SendError;
using vintrel::tools::HostRefusal;
using vintrel::tools::Url;

constexpr std::string_view kEmptyUrl = "头像地址为空";
constexpr std::string_view kInvalidUrl = "头像地址无效";
constexpr std::string_view kNotHttps = "头像地址必须是 https";
constexpr std::string_view kNoHost = "头像地址缺少主机";
constexpr std::string_view kUnresolvable = "无法解析头像主机";
constexpr std::string_view kNoAddress = "头像主机无可用地址";
constexpr std::string_view kRestricted = "头像地址指向内网/受限地址，已拒绝";
constexpr std::string_view kClientFailed = "创建头像客户端失败：";
constexpr std::string_view kDownloadFailed = "下载头像失败：";
constexpr std::string_view kBadStatus = "头像服务返回 ";
constexpr std::string_view kTooLarge = "头像响应过大，已拒绝";
constexpr std::string_view kReadFailed = "读取头像失败：";
constexpr std::string_view kDefaultImageType = "image/jpeg";
constexpr std::string_view kTimedOut = "operation timed out";
constexpr std::string_view kCancelled = "cancelled";

vintrel::Err<errors::AppError> refuse(std::string_view text) {
  return vintrel::Err(errors::AppError::msg(text));
}

std::string with(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  return text;
}

// The announced body length, when the header holds exactly one decimal number.
std::optional<std::uint64_t> announced_length(const HttpResponse& response) {
  const std::optional<std::string_view> value = response.headers().get("content-length");
  if (!value) return std::nullopt;
  const std::string_view digits = vintrel::utf8::trim(*value);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return length;
}

// The whole body, refused once it grows past the limit whether or not a length was announced.
vintrel::Result<std::string, errors::AppError> read_body(HttpResponse& response,
                                                         vintrel::TimePoint deadline,
                                                         const vintrel::Clock& clock,
                                                         const vintrel::CancellationToken& cancel) {
  std::string body;
  while (true) {
    ChunkRead read = response.read_chunk(clock, deadline, cancel);
    if (auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      // Dropping the response aborts the rest of the transfer.
      if (chunk->bytes.size() > kMaxAvatarBytes - body.size()) return refuse(kTooLarge);
      body += chunk->bytes;
      continue;
    }
    if (read.is<ChunkRead::End>()) return body;
    if (auto* failed = read.get_if<ChunkRead::ReadError>()) {
      return refuse(with(kReadFailed, vintrel::tools::error_chain_text(failed->error)));
    }
    if (read.is<ChunkRead::TimedOut>()) return refuse(with(kReadFailed, kTimedOut));
    return refuse(with(kReadFailed, kCancelled));
  }
}

std::string send_failure_text(const SendError& failure) {
  if (const auto* transport = failure.get_if<SendError::Transport>()) {
    return with(kDownloadFailed, vintrel::tools::error_chain_text(transport->error));
  }
  if (failure.is<SendError::HeadersTimedOut>()) return with(kDownloadFailed, kTimedOut);
  return with(kDownloadFailed, kCancelled);
}

}  // namespace

vintrel::Result<ValidatedAvatarUrl, errors::AppError>
validate_avatar_url(std::string_view trimmed, const vintrel::tools::GuardOptions& guard,
                    const vintrel::CancellationToken& cancel) {
  auto parsed = Url::parse(trimmed);
  if (!parsed) return refuse(kInvalidUrl);
  if (parsed->scheme() != "https") return refuse(kNotHttps);
  if (parsed->host().empty()) return refuse(kNoHost);
  const std::uint16_t port = parsed->port().value_or(kDefaultHttpsPort);
  auto target = vintrel::tools::guard_host(parsed->host(), port, guard, cancel);
  if (!target) {
    const HostRefusal::Kind kind = target.error().kind;
    if (kind == HostRefusal::Kind::LookupFailed) return refuse(kUnresolvable);
    if (kind == HostRefusal::Kind::NoAddress) return refuse(kNoAddress);
    return refuse(kRestricted);
  }
  return ValidatedAvatarUrl{.url = std::move(*parsed), .target = std::move(*target)};
}

std::string avatar_image_type(std::optional<std::string_view> content_type) {
  if (!content_type || !vintrel::tools::is_printable_header_value(*content_type)) {
    return std::string(kDefaultImageType);
  }
  const std::string_view type =
      vintrel::utf8::trim(content_type->substr(0, content_type->find(';')));
  if (type.size() > 5 && type.starts_with("image/")) return std::string(type);
  return std::string(kDefaultImageType);
}

vintrel::Result<std::string, errors::AppError>
fetch_avatar(std::string_view url, const AvatarFetchOptions& options,
             const vintrel::CancellationToken& cancel) {
  const std::string_view trimmed = vintrel::utf8::trim(url);
  if (trimmed.empty()) return refuse(kEmptyUrl);
  VINTREL_TRY(const ValidatedAvatarUrl valid, validate_avatar_url(trimmed, options.guard, cancel));

  HttpClientBuilder builder = vintrel::http::apply_http_client_policy(HttpClientBuilder{});
  // A proxy would resolve the name again by itself, out of the guard's sight.
  builder.proxies_off = true;
  builder.extra_roots = options.extra_roots;
  if (!valid.target.pinned.empty()) {
    builder.resolve_overrides.push_back(
        vintrel::tools::client_pin(valid.target.host, valid.target.port, valid.target.pinned));
  }
  auto client = builder.build();
  if (!client) return refuse(with(kClientFailed, vintrel::tools::error_chain_text(client.error())));

  const vintrel::Clock& clock = *options.clock;
  const vintrel::TimePoint deadline = clock.now() + kAvatarRequestTimeout;
  auto response =
      (*client)->send(HttpRequest::get(valid.url.text()), kAvatarRequestTimeout, clock, cancel);
  if (!response) return refuse(send_failure_text(response.error()));
  // A redirect is answered as it came: its status fails here, and its target is never contacted.
  if (response->status() < 200 || response->status() > 299) {
    return refuse(with(kBadStatus, std::to_string(response->status())));
  }
  if (const std::optional<std::uint64_t> length = announced_length(*response);
      length && *length > kMaxAvatarBytes) {
    return refuse(kTooLarge);
  }
  const std::string type = avatar_image_type(response->headers().get("content-type"));
  VINTREL_TRY(const std::string body, read_body(*response, deadline, clock, cancel));
  return "data:" + type + ";base64," + vintrel::base64::encode(body);
}

}  // namespace kelvane::avatar
