/*
 * Turns a request URL into a bundle lookup and builds the response from what it finds. The URL
 * becomes a path, the path becomes four candidate keys tried in order, and the first hit supplies
 * the body. An HTML body is then rewritten: each nonce placeholder gets a random number, and the
 * same numbers go into a copy of the configured policy, so body and header belong together. Other
 * bodies pass through unchanged.
 */
#include "app/context/page_server.h"

#include <openssl/rand.h>

#include <array>
#include <utility>
#include <vector>

#include "app/context/media_type.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::context {
namespace {

constexpr std::string_view kLogTag = "frontend-bundle";
constexpr std::string_view kEntryDocument = "index.html";

std::string key_of(std::string_view candidate) {
  if (candidate.starts_with('/')) return std::string(candidate);
  return "/" + std::string(candidate);
}

// Each number is recorded in `made` in document order. A failed draw stops midway and leaves
// `document` partly rewritten, so the caller has to drop it. `placeholder` must not be empty,
// since empty text is found at every position and the loop would not end.
void replace_all_with_nonces(std::string& document, std::string_view placeholder,
                             const NonceSource& nonces, std::vector<std::string>& made,
                             bool& failed) {
  std::size_t at = 0;
  while ((at = document.find(placeholder, at)) != std::string::npos) {
    const std::optional<std::uint64_t> nonce = nonces ? nonces() : std::nullopt;
    if (!nonce) {
      failed = true;
      return;
    }
    const std::string number = std::to_string(*nonce);
    document.replace(at, placeholder.size(), number);
    at += number.size();
    made.push_back(number);
  }
}

}  // namespace

std::optional<std::uint64_t> random_nonce() {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  std::uint64_t value = 0;
  for (const unsigned char byte : bytes) value = (value << 8) | byte;
  return value;
}

std::string request_path(std::string_view url) {
  // The cut comes before decoding, so an encoded `%3F` stays part of the path: `/a%3Fb?c` gives
  // `a?b`. It also precedes the trailing-slash step, which would otherwise miss the slash in
  // `/chat/?x`.
  if (const std::size_t cut = url.find_first_of("?#"); cut != std::string_view::npos) {
    url = url.substr(0, cut);
  }
  // The origin must be followed by `/` or by the end; a longer host or port that merely begins
  // with the same text falls to the branch below.
  if (url.starts_with(kAppOrigin) &&
      (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/')) {
    url.remove_prefix(kAppOrigin.size());
  } else if (!url.starts_with('/') || url.starts_with("//")) {
    // Another origin ("https://x/...", or "//x/..." relative to the scheme) names nothing here.
    url = {};
  }
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string path = vintrel::utf8::decode_lossy(vintrel::text::percent_decode(url));
  if (path.empty()) return std::string(kEntryDocument);
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

vintrel::Result<ContentSecurityPolicy, std::string>
complete_policy(const ContentSecurityPolicy& policy, const FrontendBundle& bundle,
                std::string_view document_key, std::string& document, const NonceSource& nonces) {
  struct Completed {
    std::string_view directive;
    std::string_view placeholder;
    PolicyHashKind kind;
  };
  constexpr std::array<Completed, 2> kCompleted = {
      Completed{"script-src", kScriptNoncePlaceholder, PolicyHashKind::Script},
      Completed{"style-src", kStyleNoncePlaceholder, PolicyHashKind::Style},
  };

  ContentSecurityPolicy completed = policy;
  const std::vector<PolicyHash> hashes = bundle.policy_hashes(document_key);
  for (const Completed& part : kCompleted) {
    // When the directive may not be modified, its placeholders stay in the document and its hashes
    // are left out as well.
    if (!ContentSecurityPolicy::modifiable(part.directive)) continue;
    std::vector<std::string> nonce_numbers;
    bool failed = false;
    replace_all_with_nonces(document, part.placeholder, nonces, nonce_numbers, failed);
    if (failed) {
      return vintrel::Err("no random nonce could be drawn for the policy of `" +
                          std::string(document_key) + "`");
    }
    std::vector<std::string> sources;
    for (const std::string& number : nonce_numbers) sources.push_back("'nonce-" + number + "'");
    for (const PolicyHash& hash : hashes) {
      if (hash.kind == part.kind) sources.push_back(hash.source);
    }
    // With no nonces and no hashes the policy stays as configured; a new directive with an empty
    // list would forbid every source of that kind.
    if (sources.empty()) continue;

    // Looked up afresh in each pass, because the `emplace_back` below may move the directives and
    // leave an earlier pointer dangling.
    CspDirective* directive = nullptr;
    for (CspDirective& candidate : completed.directives) {
      if (candidate.name == part.directive) directive = &candidate;
    }
    if (directive == nullptr) {
      directive = &completed.directives.emplace_back(CspDirective{std::string(part.directive), {}});
    }
    for (std::string& source : sources) directive->sources.push_back(std::move(source));
  }
  return completed;
}

vintrel::Result<ServedAsset, std::string>
serve(const FrontendBundle& bundle, const ContentSecurityPolicy& policy, std::string_view url) {
  return serve(bundle, policy, url, NonceSource(&random_nonce));
}

vintrel::Result<ServedAsset, std::string> serve(const FrontendBundle& bundle,
                                                const ContentSecurityPolicy& policy,
                                                std::string_view url, const NonceSource& nonces) {
  const std::string path = request_path(url);
  // For `/chat/42` the keys are `/chat/42`, `/chat/42.html`, `/chat/42/index.html` and
  // `/index.html`. An absent `/logo.png` also ends at the entry document rather than in an error.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string(kEntryDocument)};
  ServedAsset asset;
  std::optional<std::string> body;
  for (std::size_t i = 0; i < candidates.size() && !body; ++i) {
    if (i == candidates.size() - 1) {
      vintrel::log::line(kLogTag, "asset `" + path +
                                      "` not found; serving the entry document index.html instead");
    } else if (i > 0) {
      vintrel::log::line(kLogTag, "asset `" + candidates[i - 1] + "` not found; trying `" +
                                      candidates[i] + "`");
    }
    asset.key = key_of(candidates[i]);
    body = bundle.get(asset.key);
  }
  if (!body) {
    return vintrel::Err("the front-end bundle has neither `" + path +
                        "` nor the entry document index.html");
  }

  // The test is on the key that answered, not on the URL, so a route that fell back to the entry
  // document gets its policy too.
  if (asset.key.ends_with(".html")) {
    std::string document = vintrel::utf8::decode_lossy(*body);
    // `complete_policy` edits `document` in place, so it has to run before the move into
    // `asset.body`.
    VINTREL_TRY(ContentSecurityPolicy csp,
                complete_policy(policy, bundle, asset.key, document, nonces));
    asset.content_security_policy = csp.text();
    asset.body = std::move(document);
  } else {
    asset.body = std::move(*body);
  }
  asset.mime_type = std::string(media_type(asset.key, asset.body));
  return asset;
}

}  // namespace kelvane::context
