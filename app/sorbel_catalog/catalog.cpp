#include "app/sorbel_catalog/catalog.h"

#include <utility>

#include "app/sorbel/endpoints.h"
#include "app/sorbel/reply_fields.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel_catalog {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kTag = "sorbel_catalog";

std::optional<std::string> text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = vintrel::utf8::trim(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<CatalogEntry> entry_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = text_of(element, "id");
  if (!id) return std::nullopt;
  const auto type = text_of(element, "type");
  if (!type || !type->starts_with("model")) return std::nullopt;
  const auto found_ext = element.find("ext");
  const Json ext = found_ext != element.end() && found_ext->is_object() ? *found_ext : Json();
  CatalogEntry entry{std::move(*id)};
  entry.name = text_of(element, "name");
  if (!entry.name) entry.name = text_of(ext, "displayName");
  entry.desc = text_of(element, "desc");
  entry.publish_time = text_of(ext, "publishTime");
  if (ext.is_object()) {
    if (auto tags = ext.find("tags"); tags != ext.end() && tags->is_array()) {
      for (const Json& tag : *tags) {
        if (!tag.is_string()) continue;
        const std::string_view trimmed = vintrel::utf8::trim(tag.get_ref<const std::string&>());
        if (!trimmed.empty()) entry.tags.emplace_back(trimmed);
      }
    }
  }
  entry.context_len = sorbel::reply::count(ext, "contextLen");
  entry.max_tokens = sorbel::reply::count(ext, "maxTokens");
  entry.vendor = text_of(ext, "mf");
  entry.icon = text_of(ext, "icon");
  return entry;
}

}  // namespace

Json to_json(const CatalogEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["name"] = vintrel::json::or_null(entry.name);
  out["desc"] = vintrel::json::or_null(entry.desc);
  out["publish_time"] = vintrel::json::or_null(entry.publish_time);
  out["tags"] = entry.tags;
  out["context_len"] = vintrel::json::or_null(entry.context_len);
  out["max_tokens"] = vintrel::json::or_null(entry.max_tokens);
  out["vendor"] = vintrel::json::or_null(entry.vendor);
  out["icon"] = vintrel::json::or_null(entry.icon);
  return out;
}

Json to_json(const Entries& entries) {
  Json out = Json::array();
  for (const CatalogEntry& entry : entries) out.push_back(to_json(entry));
  return out;
}

vintrel::Result<Entries, std::string> parse_catalog_body(std::string_view body) {
  Json parsed;
  try {
    parsed = Json::parse(body);
  } catch (const Json::parse_error& error) {
    return Err("目录响应不是合法 JSON：" + std::string(error.what()));
  }
  if (parsed.is_object()) {
    if (auto code = parsed.find("code"); code != parsed.end() && code->is_number_integer()) {
      const bool fits = code->is_number_unsigned()
                            ? code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                            : true;
      const std::int64_t value = fits ? code->get<std::int64_t>() : INT64_MAX;
      if (value != 200) {
        return Err("目录接口返回错误（" + std::to_string(value) + "）" +
                   text_of(parsed, "msg").value_or(""));
      }
    }
  }
  const auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
  if (!parsed.is_object() || data == parsed.end() || !data->is_array()) {
    return Err(std::string("目录响应缺少 data 数组"));
  }
  Entries entries;
  for (const Json& element : *data) {
    if (auto entry = entry_of(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

Catalogue& Catalogue::process() {
  static Catalogue catalogue(vintrel::Clock::real());
  return catalogue;
}

vintrel::Result<Entries, std::string> Catalogue::list(bool force,
                                                      const vintrel::CancellationToken& cancel) {
  if (!force) {
    std::lock_guard guard(mutex_);
    if (kept_ && clock_.now() - kept_->first < kFreshFor) return kept_->second;
  }
  auto fetched = fetch(cancel);
  std::lock_guard guard(mutex_);
  if (fetched) {
    kept_.emplace(clock_.now(), *fetched);
    return fetched;
  }
  if (!kept_) return fetched;
  vintrel::log::line(kTag, "拉取失败，回落旧缓存：" + fetched.error());
  return kept_->second;
}

vintrel::Result<Entries, std::string> Catalogue::fetch(const vintrel::CancellationToken& cancel) {
  // A client of default settings, without the product's user agent.
  auto client = vintrel::http::HttpClientBuilder{}.build();
  if (!client) return Err(std::string("无法连接服务：") + "client");
  auto reply = sorbel::endpoints::send(
      **client, sorbel::endpoints::request(sorbel::endpoints::kModelCatalogue, {}, {}), clock_,
      cancel);
  if (!reply) {
    const sorbel::endpoints::SendFailure& failure = reply.error();
    if (failure.after_headers) return Err("读取响应失败：" + failure.text);
    return Err("无法连接服务：" + failure.text);
  }
  if (reply->status < 200 || reply->status > 299) {
    return Err("目录接口返回错误（" + std::to_string(reply->status) + "）");
  }
  return parse_catalog_body(reply->body);
}

}  // namespace kelvane::sorbel_catalog
