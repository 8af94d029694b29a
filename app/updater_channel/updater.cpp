/*
 * Carries an update from a feed address to an installed package. `UpdaterBuilder` checks the
 * address and the key and builds an `Updater`; its `check` turns the feed's manifest into an
 * `Update`, which `download` fetches and verifies and `install_update` puts in place. The `Update`
 * carries the key, HTTP client, clock and install paths with it, so the later steps do not need
 * the `Updater`. Failures come back as texts, and both requests read their bodies through
 * `read_body`, which enforces a size limit and a deadline.
 */
#include "app/updater_channel/updater.h"

#include <charconv>
#include <utility>

#include "app/context/semver.h"
#include "app/debug_config/channel_switch.h"
#include "app/updater_channel/install.h"
#include "app/updater_channel/minisign.h"
#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/http/trust_roots.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::updater_channel {
namespace {

namespace http = vintrel::http;
using vintrel::i18n::TextKey;
using vintrel::json::Json;

std::string text_of(TextKey key) {
  return std::string(vintrel::i18n::t(key));
}

// Joins the links in chain order, as in "outer: inner: cause"; an empty chain gives an empty text.
std::string chain_text(const http::HttpError& error) {
  std::string text;
  for (const http::ErrorLink& link : error.chain) {
    if (!text.empty()) text += ": ";
    text += link.text;
  }
  return text;
}

std::string send_error_text(const http::SendError& error) {
  if (const auto* transport = error.get_if<http::SendError::Transport>()) {
    return vintrel::i18n::t_format(TextKey::UpdateServerUnreachable,
                                   {chain_text(transport->error)});
  }
  if (error.get_if<http::SendError::HeadersTimedOut>() != nullptr)
    return text_of(TextKey::UpdateRequestTimedOut);
  // Whatever is neither a transport error nor a header time-out is reported as cancelled.
  return text_of(TextKey::UpdateRequestCancelled);
}

std::optional<std::uint64_t> content_length(const http::HttpHeaders& headers) {
  const auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be digits that fit 64 bits: "1024" gives 1024, while an empty value,
  // "+5", "12 " or an overflowing number gives none. The result only feeds progress reports;
  // `read_body` counts the real bytes for its limit.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

struct Body {
  std::string bytes;
};

// Reads the body to its end under `deadline`, handing every chunk to `on_chunk`.
vintrel::Result<Body, std::string> read_body(
    http::HttpResponse& response, const vintrel::Clock& clock, vintrel::TimePoint deadline,
    std::size_t max_bytes, const std::function<void(std::size_t)>& on_chunk = [](std::size_t) {}) {
  std::string body;
  while (true) {
    // Each read gets the same absolute deadline, so a server that sends slowly does not gain new
    // time with every chunk.
    http::ChunkRead read =
        response.read_chunk(clock, deadline, vintrel::CancellationToken::never());
    if (const auto* chunk = read.get_if<http::ChunkRead::Chunk>()) {
      // Tested before appending, so the body never grows past the limit; a body of exactly
      // `max_bytes` passes. A refused chunk is not reported to `on_chunk`.
      if (body.size() + chunk->bytes.size() > max_bytes) {
        return vintrel::Err(text_of(TextKey::UpdateResponseTooLarge));
      }
      body += chunk->bytes;
      on_chunk(chunk->bytes.size());
      continue;
    }
    if (read.get_if<http::ChunkRead::End>() != nullptr) return Body{std::move(body)};
    if (const auto* failed = read.get_if<http::ChunkRead::ReadError>()) {
      return vintrel::Err(chain_text(failed->error));
    }
    if (read.get_if<http::ChunkRead::TimedOut>() != nullptr) {
      return vintrel::Err(text_of(TextKey::UpdateRequestTimedOut));
    }
    return vintrel::Err(text_of(TextKey::UpdateRequestCancelled));
  }
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  // A member of another type counts as missing, so a numeric "version" is treated like none at
  // all.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Fixed at compile time, not asked of the machine. The same text selects the feed entry and must
// appear in the signature's comment.
std::string_view platform_target() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  return "kelvane version:" + std::string(version) + " platform:" + std::string(platform);
}

bool comment_names_release(std::string_view comment, std::string_view version,
                           std::string_view platform) {
  // Empty until the word is seen. An empty optional equals no text, so a comment that lacks either
  // word fails the final comparison.
  std::optional<std::string_view> named_version;
  std::optional<std::string_view> named_platform;
  // Fills a slot once and returns false the second time. "version:2.5.0 version:2.4.0" is
  // therefore refused even when one of the two matches, so no reader can pick a different one.
  auto take = [](std::optional<std::string_view>& slot, std::string_view value) {
    if (slot) return false;
    slot = value;
    return true;
  };
  while (!comment.empty()) {
    const std::size_t space = comment.find(' ');
    const std::string_view word = comment.substr(0, space);
    if (word.starts_with("version:") && !take(named_version, word.substr(8))) return false;
    if (word.starts_with("platform:") && !take(named_platform, word.substr(9))) return false;
    // The last word has no space after it; `space + 1` would wrap to 0 and the loop would repeat
    // that word forever.
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  return named_version == version && named_platform == platform;
}

bool is_update_address(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  if (!url.starts_with("http://")) return false;
  std::string_view authority = url.substr(7);
  // The authority ends at the first "/", "?" or "#", so an "@" later in a path or query does not
  // matter.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user part would let "http://127.0.0.1@host/" read as loopback to a careless eye.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // An IPv6 host contains colons itself, so it is cut after its bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket `find` + 1 wraps to 0, the host is empty and the address
    // is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // Compared whole, so "localhost.example" does not pass as loopback.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

vintrel::Result<void, std::string> UpdaterBuilder::set_endpoint(std::string url) {
  // On refusal an endpoint set earlier stays as it was; on success the new one replaces it.
  if (!is_update_address(url)) {
    return vintrel::Err(vintrel::i18n::t_format(TextKey::UpdateFeedNotHttps, {url}));
  }
  endpoint = std::move(url);
  return {};
}

vintrel::Result<std::shared_ptr<const http::HttpClient>, std::string>
updater_http_client(std::string_view extra_roots_pem) {
  // The policy is applied first, so the user agent and the extra roots are set on top of it.
  http::HttpClientBuilder client = http::apply_http_client_policy(http::HttpClientBuilder{});
  client.user_agent = "kelvane-updater";
  for (http::RootCertificate& root : http::parse_pem_certificates(extra_roots_pem).certificates) {
    client.extra_roots.push_back(std::move(root));
  }
  auto built = client.build();
  if (!built) return vintrel::Err(chain_text(built.error()));
  return std::move(built).value();
}

vintrel::Result<Updater, std::string> UpdaterBuilder::build() const {
  // Only emptiness is tested here; the form of the address is checked by `set_endpoint`, so the
  // endpoint should be set through it.
  if (endpoint.empty()) return vintrel::Err(std::string("no update feed was set"));
  if (pubkey.empty()) return vintrel::Err(std::string("no public key to verify updates with"));
  // A key that cannot verify anything is refused now, not after the whole package is downloaded.
  if (auto key = minisign::check_public_key(pubkey); !key) return vintrel::Err(key.error());
  auto client = updater_http_client(extra_roots_pem);
  if (!client) return vintrel::Err(std::move(client).error());
  // The updater gets a copy of the settings, so later changes to the builder do not reach it. The
  // clock is copied as a pointer and must outlive the updater and its updates.
  return Updater(*this, std::move(client).value());
}

vintrel::Result<std::optional<Update>, std::string> Updater::check() const {
  const vintrel::Clock& clock = *settings_.clock;
  // Taken before the request is sent, so the body gets only what is left: with 60 seconds, headers
  // that arrive after 50 leave 10 for the body.
  const vintrel::TimePoint deadline = clock.now() + settings_.timeout;
  http::HttpRequest request = http::HttpRequest::get(settings_.endpoint);
  request.header("accept", "application/json");
  auto response = client_->send(std::move(request), settings_.timeout, clock,
                                vintrel::CancellationToken::never());
  if (!response) return vintrel::Err(send_error_text(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    return vintrel::Err(
        vintrel::i18n::t_format(TextKey::UpdateFeedStatus, {std::to_string(response->status())}));
  }
  auto body = read_body(*response, clock, deadline, kMaxFeedBytes);
  if (!body) return vintrel::Err(std::move(body).error());
  auto parsed = vintrel::json::parse_strict(body->bytes);
  if (!parsed || !parsed->is_object()) {
    return vintrel::Err(text_of(TextKey::UpdateFeedNotJson));
  }
  const Json& manifest = *parsed;
  const std::optional<std::string> version = text_member(manifest, "version");
  // The text must parse as a semantic version but is kept as the feed wrote it, because `download`
  // compares it byte for byte with the signature's comment.
  if (!version || !context::parse_semver(*version)) {
    return vintrel::Err(text_of(TextKey::UpdateFeedNoVersion));
  }
  // Without a comparator, 2.5.0 is offered to a running 2.4.5, while an equal or older version is
  // not. A comparator replaces this rule entirely, so it may also offer an older version.
  const bool offered = settings_.comparator
                           ? settings_.comparator(settings_.current_version, *version)
                           : !debug_config::version_ge(settings_.current_version, *version);
  // Returned before the platforms are read, so a feed with nothing new is no error even if it
  // lacks a package for this platform.
  if (!offered) return std::optional<Update>();

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return vintrel::Err(text_of(TextKey::UpdateFeedNoPlatforms));
  }
  const auto target = platforms->find(platform_target());
  // `target` may be the end iterator, so it is compared before it is dereferenced. A missing
  // platform, a missing url and a missing signature all end in the same error below.
  const std::optional<std::string> url = target != platforms->end() && target->is_object()
                                             ? text_member(*target, "url")
                                             : std::nullopt;
  const std::optional<std::string> signature = target != platforms->end() && target->is_object()
                                                   ? text_member(*target, "signature")
                                                   : std::nullopt;
  if (!url || !signature) {
    return vintrel::Err(vintrel::i18n::t_format(TextKey::UpdateFeedNoPackage, {platform_target()}));
  }
  // The package address is taken over as it stands; `download` checks it before it sends anything.
  return std::optional<Update>(Update{
      .current_version = settings_.current_version,
      .version = *version,
      .notes = text_member(manifest, "notes"),
      .raw_json = std::make_shared<const Json>(manifest),
      .download_url = *url,
      .signature = *signature,
      .timeout = settings_.timeout,
      .pubkey = settings_.pubkey,
      .install_root = settings_.install_root,
      .relocatable_folder = settings_.relocatable_folder,
      .client = client_,
      .clock = settings_.clock,
  });
}

vintrel::Result<VerifiedPackage, std::string> download(const Update& update,
                                                       const DownloadCallbacks& callbacks) {
  const vintrel::Clock& clock = *update.clock;
  const vintrel::TimePoint deadline = clock.now() + update.timeout;
  // This address comes from the feed, not from `set_endpoint`, so it needs its own check before
  // the request.
  if (!is_update_address(update.download_url)) {
    return vintrel::Err(
        vintrel::i18n::t_format(TextKey::UpdatePackageNotHttps, {update.download_url}));
  }
  http::HttpRequest request = http::HttpRequest::get(update.download_url);
  request.header("accept", "application/octet-stream");
  auto response = update.client->send(std::move(request), update.timeout, clock,
                                      vintrel::CancellationToken::never());
  if (!response) return vintrel::Err(send_error_text(response.error()));
  if (response->status() < 200 || response->status() > 299) {
    return vintrel::Err(vintrel::i18n::t_format(TextKey::UpdateDownloadStatus,
                                                {std::to_string(response->status())}));
  }
  const std::optional<std::uint64_t> total = content_length(response->headers());
  // The whole package is held in memory: the signature and the installation read it whole.
  auto body = read_body(*response, clock, deadline, kMaxPackageBytes, [&](std::size_t length) {
    // An empty std::function throws when called, so both callbacks are tested first. `total` is
    // what the server announced and can differ from the sum of the chunks.
    if (callbacks.on_chunk) callbacks.on_chunk(length, total);
  });
  if (!body) return vintrel::Err(std::move(body).error());
  // Reports only that the bytes have arrived; verification comes next and can still fail.
  if (callbacks.on_finished) callbacks.on_finished();
  auto verified = minisign::verify(update.pubkey, update.signature, body->bytes);
  if (!verified) return vintrel::Err(std::move(verified).error());
  // Must follow the verification, since the comment means nothing until its signature holds. With
  // a feed that says 2.6.0 and a package signed as "version:2.5.0", `verify` succeeds and this
  // comparison refuses it.
  if (!comment_names_release(verified->trusted_comment, update.version, platform_target())) {
    return vintrel::Err(
        vintrel::i18n::t_format(TextKey::SignatureCheckFailed,
                                {vintrel::i18n::t_format(TextKey::SignatureNotThisRelease,
                                                         {update.version, platform_target()})}));
  }
  // The bytes are moved out only after the last check, so no error path hands out a package.
  return VerifiedPackage{.bytes = std::move(body->bytes)};
}

vintrel::Result<void, std::string> install_update(const Update& update,
                                                  const VerifiedPackage& package) {
  if (update.relocatable_folder) {
    // The version is not passed on here, because the folder keeps its path; below it is passed to
    // the installation under the root.
    return install::replace_folder(*update.relocatable_folder, package.bytes);
  }
  auto installed = install::install_package(update.install_root, update.version, package.bytes);
  // The folder that `install_package` returns is dropped; callers learn only success or the error
  // text.
  if (!installed) return vintrel::Err(std::move(installed).error());
  return {};
}

}  // namespace kelvane::updater_channel
