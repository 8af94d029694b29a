/*
 * Turns the saved channel choice into a feed request, decides what the feed's answer means for the
 * running version, and later carries out the offer. A check ends as an error, as a result without
 * an update, or as an offer whose Update is parked in env.table. The id of that table entry links
 * the two commands: download_install receives just the id and takes the Update back from the
 * table. A beta check that succeeds without finding a newer version also asks the release feed.
 * Each command loads its own DebugConfig, changes the switch record in that copy and then saves
 * it.
 */
#include "app/updater_channel/check.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "app/debug_config/channel_switch.h"
#include "app/debug_config/debug_config.h"
#include "app/diagnostics/diag_log.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::updater_channel {
namespace {

namespace http = vintrel::http;
using debug_config::DebugConfig;
using vintrel::json::Json;

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// Wraps the finished URL so that the success type of the Result differs from its std::string error
// type.
struct RequestUrl {
  std::string text;
};

// `endpoint` with "t=<Unix seconds>" added to its query, or the URL parser's error.
vintrel::Result<RequestUrl, std::string> with_cache_breaker(std::string_view endpoint,
                                                            const vintrel::Clock& clock) {
  // The smart pointer frees the handle on every return below, the error returns included.
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // libcurl needs a null-terminated string, which a string_view does not promise.
  const std::string owned(endpoint);
  // With flags 0 libcurl guesses no scheme, so an endpoint written without one comes back as an
  // error.
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
      code != CURLUE_OK) {
    return vintrel::Err(std::string(curl_url_strerror(code)));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  const std::string query = "t=" + std::to_string(seconds);
  // CURLU_APPENDQUERY keeps the query the endpoint already has and puts in the "&" itself. At
  // second 1000 the query "a=1" becomes "a=1&t=1000", and a URL without a query gets "?t=1000".
  // Without the flag the configured query would be replaced.
  if (const CURLUcode code =
          curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY);
      code != CURLUE_OK) {
    return vintrel::Err(std::string(curl_url_strerror(code)));
  }
  char* written = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &written, 0);
      code != CURLUE_OK) {
    return vintrel::Err(std::string(curl_url_strerror(code)));
  }
  // The text belongs to libcurl's allocator, so it is copied first and then released with
  // curl_free.
  RequestUrl sent{written};
  curl_free(written);
  return sent;
}

void log_line(const UpdaterEnvironment& env, std::string_view line) {
  append_updater_log(line, *env.clock);
}

void log_failure(const UpdaterEnvironment& env, std::string_view stage, std::string_view detail) {
  log_updater_failure(stage, detail, *env.clock);
}

void save_quietly(const DebugConfig& config) {
  // A failed save goes unnoticed: the check goes on with the record it has.
  (void)debug_config::save(config);
}

// The update id, the reinstall flag and the mandatory flag keep their defaults: absent, false and
// false. Callers pass `current` as `latest` too when the feed named no version.
UpdaterCheckResult no_update(const DebugConfig& config, std::string_view current,
                             std::string_view latest, std::string_view checked_at,
                             std::string_view endpoint) {
  return UpdaterCheckResult{
      .has_update = false,
      .current_version = std::string(current),
      .latest_version = std::string(latest),
      .release_notes = {},
      .checked_at = std::string(checked_at),
      .updater_channel = config.updater_channel,
      .endpoint = std::string(endpoint),
  };
}

// The probe after a failed check: a plain GET of the feed, for a status to explain the failure.
std::string probe_message(const UpdaterEnvironment& env, const DebugConfig& config,
                          const std::string& check_error) {
  // The probe only tries to improve the message: when its URL, client or request fails, the error
  // of the original check is returned unchanged.
  auto url = with_cache_breaker(endpoint_for(config, env.feeds), *env.clock);
  if (!url) return check_error;
  auto client = updater_http_client(env.extra_roots_pem);
  if (!client) return check_error;
  const vintrel::Clock& clock = *env.clock;
  // Taken before the request, so sending and reading the body share one allowance: if the response
  // takes 7 of the 10 seconds to arrive, 3 are left for the body.
  const vintrel::TimePoint deadline = clock.now() + kProbeTimeout;
  auto response = (*client)->send(http::HttpRequest::get(url->text), kProbeTimeout, clock,
                                  vintrel::CancellationToken::never());
  if (!response) return check_error;
  const std::uint16_t status = response->status();
  // The dash stays in the log line for a 2xx status, an unreadable body, malformed JSON, or a
  // "trace_id" that is missing or not a string.
  std::string trace_id = "-";
  if (status < 200 || status > 299) {
    auto body = response->read_error_body(kMaxFeedBytes, clock, deadline,
                                          vintrel::CancellationToken::never());
    auto parsed = vintrel::json::parse_strict(body ? *body : std::string());
    if (parsed && parsed->is_object()) {
      const auto found = parsed->find("trace_id");
      if (found != parsed->end() && found->is_string()) trace_id = found->get<std::string>();
    }
  }
  log_line(env, "check_remote_probe status=" + std::to_string(status) + " trace_id=" + trace_id);
  // The status alone picks the message; the trace id goes only to the log. A status without a text
  // of its own leaves the check's error in place.
  if (auto copy = server_error_copy(status)) return *std::move(copy);
  return check_error;
}

}  // namespace

Json to_json(const UpdaterCheckResult& result) {
  Json out = Json::object();
  out["hasUpdate"] = result.has_update;
  out["currentVersion"] = result.current_version;
  out["latestVersion"] = result.latest_version;
  out["releaseNotes"] = result.release_notes;
  out["checkedAt"] = result.checked_at;
  out["updaterChannel"] = result.updater_channel;
  out["endpoint"] = result.endpoint;
  // Null stands for an absent id, as in every result of no_update; a number is what
  // download_install takes as `update_rid`.
  out["updateRid"] = result.update_rid ? Json(*result.update_rid) : Json(nullptr);
  out["channelReinstall"] = result.channel_reinstall;
  out["mandatoryUpdate"] = result.mandatory_update;
  return out;
}

vintrel::Result<Updater, std::string>
build_updater(const UpdaterEnvironment& env, const DebugConfig& config, std::string_view endpoint) {
  auto url = with_cache_breaker(endpoint, *env.clock);
  if (!url) {
    // The log names the configured endpoint, without the "t" parameter.
    log_failure(env, "check_parse_endpoint",
                "endpoint=" + std::string(endpoint) + " err=" + url.error());
    return vintrel::Err(std::move(url).error());
  }
  const bool reinstall = debug_config::needs_channel_reinstall(config);
  UpdaterBuilder builder{
      .pubkey = env.pubkey,
      .current_version = env.current_version,
      .install_root = env.install_root,
      .relocatable_folder = env.relocatable_folder,
      .extra_roots_pem = env.extra_roots_pem,
      .clock = env.clock,
  };
  if (auto set = builder.set_endpoint(url->text); !set) {
    log_failure(env, "check_builder",
                "endpoint=" + std::string(endpoint) + " channel=" + config.updater_channel +
                    " err=" + set.error());
    return vintrel::Err(std::move(set).error());
  }
  if (reinstall) {
    // When no installed channel is recorded, the target channel is logged as the installed one.
    log_line(env,
             "channel_reinstall pending=" + bool_text(config.channel_reinstall_pending) +
                 " installed=" + config.installed_updater_channel.value_or(config.updater_channel) +
                 " target=" + config.updater_channel);
    // Answers true for every pair of versions, so a feed at 1.2.0 is offered to a running 1.3.0.
    // It is set only while a switch is unsettled; otherwise the builder's own comparison stays in
    // force.
    builder.comparator = [](std::string_view, std::string_view) {
      return true;
    };
  }
  builder.timeout = kUpdaterTimeout;
  auto built = builder.build();
  if (!built) {
    log_failure(env, "check_build", "endpoint=" + std::string(endpoint) + " err=" + built.error());
    return vintrel::Err(std::move(built).error());
  }
  return std::move(built).value();
}

std::optional<UpdaterCheckResult> beta_release_fallback(const UpdaterEnvironment& env,
                                                        const DebugConfig& config,
                                                        std::string_view current,
                                                        std::string_view checked_at) {
  // The copy names release as both the selected and the installed channel with nothing pending, so
  // that build_updater sees no switch and keeps the ordinary version comparison. It is never
  // saved, and the caller's beta configuration stays as it was.
  DebugConfig release = config;
  release.updater_channel = "release";
  release.installed_updater_channel = "release";
  release.channel_reinstall_pending = false;
  const std::string endpoint = endpoint_for(release, env.feeds);
  auto updater = build_updater(env, release, endpoint);
  if (!updater) {
    log_line(env, "beta_release_fallback_build current=" + std::string(current) +
                      " err=" + updater.error());
    return std::nullopt;
  }
  // A failure here is logged and becomes nullopt, so the caller can still answer "no update": the
  // release feed is an extra chance and does not fail the check.
  auto checked = updater->check();
  if (!checked) {
    log_line(env, "beta_release_fallback_check current=" + std::string(current) +
                      " err=" + checked.error());
    return std::nullopt;
  }
  if (!*checked) return std::nullopt;
  Update& update = **checked;
  // An equal or older release is no offer: with 1.4.0 running, 1.4.0 yields nothing and 1.4.1 goes
  // on.
  if (debug_config::version_ge(current, update.version)) return std::nullopt;
  log_line(env, "beta_release_fallback_offered current=" + std::string(current) +
                    " latest=" + update.version);
  // The result pairs the user's own channel, beta, with the release feed's endpoint. The reinstall
  // and mandatory flags keep their default of false.
  UpdaterCheckResult offer{
      .has_update = true,
      .current_version = std::string(current),
      .latest_version = update.version,
      .release_notes = update.notes.value_or(""),
      .checked_at = std::string(checked_at),
      .updater_channel = config.updater_channel,
      .endpoint = endpoint,
  };
  // This must come last: the version and notes are copied into the offer above before the Update
  // is moved into the table.
  offer.update_rid = env.table->add(std::move(update));
  return offer;
}

vintrel::Result<UpdaterCheckResult, std::string> check_channel(const UpdaterEnvironment& env) {
  DebugConfig config = debug_config::load();
  const std::string endpoint = endpoint_for(config, env.feeds);
  auto updater = build_updater(env, config, endpoint);
  if (!updater) return vintrel::Err(std::move(updater).error());
  const std::string& current = env.current_version;
  const std::string checked_at = diag_log::rfc3339_utc(env.clock->wall_now());
  const bool beta = config.updater_channel == "beta";

  auto checked = updater->check();
  if (!checked) {
    log_failure(env, "check_remote",
                "endpoint=" + endpoint + " channel=" + config.updater_channel +
                    " current=" + current + " err=" + checked.error());
    // Outside beta a failed check is an error for the caller, worded by the probe. On beta it is
    // answered below as "no update", with the running version as the latest.
    if (!beta) return vintrel::Err(probe_message(env, config, checked.error()));
    // An unsettled switch to beta is recorded as done even though the feed could not be read, so
    // the next check no longer counts any release as an update.
    if (debug_config::needs_channel_reinstall(config)) {
      debug_config::mark_channel_installed(config);
      save_quietly(config);
      log_line(env, "beta_check_fail_align current=" + current + " err=" + checked.error());
    }
    return no_update(config, current, current, checked_at, endpoint);
  }

  // Two layers are tested in turn: the Result above says whether the check worked, the optional
  // here whether it found an update.
  if (!*checked) {
    if (beta) {
      if (debug_config::needs_channel_reinstall(config)) {
        debug_config::mark_channel_installed(config);
        save_quietly(config);
        log_line(env, "beta_no_update_align current=" + current);
      }
      if (auto offer = beta_release_fallback(env, config, current, checked_at)) return *offer;
    }
    return no_update(config, current, current, checked_at, endpoint);
  }

  Update& update = **checked;
  const std::string version = update.version;
  // An older or equal version can arrive here because an unsettled switch accepts any release:
  // 2.0.0 may be running while beta offers 1.9.0. This test comes before the general alignment
  // below because beta also treats a newer local version as right and then asks the release feed.
  if (beta && debug_config::version_ge(current, version)) {
    (void)debug_config::sync_beta_if_local_not_older(config, current, version);
    save_quietly(config);
    log_line(env, "beta_local_not_older current=" + current + " latest=" + version +
                      " installed_channel=" + config.updater_channel);
    if (auto offer = beta_release_fallback(env, config, current, checked_at)) return *offer;
    return no_update(config, current, version, checked_at, endpoint);
  }
  // Reached by the other channels, and by beta when its feed is newer. When the running version
  // already suits the channel, the changed record is saved and nothing is offered; the result
  // still reports the feed's version.
  if (debug_config::try_sync_channel_if_aligned(config, current, version)) {
    save_quietly(config);
    log_line(env, "channel_sync_ok current=" + current + " latest=" + version +
                      " installed_channel=" + config.updater_channel);
    return no_update(config, current, version, checked_at, endpoint);
  }

  // A reference to data reached through `update`, so it is read before the Update is moved into
  // the table at the end.
  const Json& manifest = *update.raw_json;
  const bool mandatory = effective_mandatory(manifest, env.development);
  // The two differ when the feed's flag was set aside: a manifest marked mandatory, checked by a
  // development build, gives false against true and is logged.
  if (mandatory != manifest_mandatory(manifest)) {
    log_line(env, "mandatory_ignored_dev current=" + current + " target=" + version);
  }
  // The switch stays unsettled at this point and is only reported as `channel_reinstall`;
  // download_install settles it once the package has arrived.
  UpdaterCheckResult offer{
      .has_update = true,
      .current_version = current,
      .latest_version = version,
      .release_notes = update.notes.value_or(""),
      .checked_at = checked_at,
      .updater_channel = config.updater_channel,
      .endpoint = endpoint,
      .channel_reinstall = debug_config::needs_channel_reinstall(config),
      .mandatory_update = mandatory,
  };
  offer.update_rid = env.table->add(std::move(update));
  return offer;
}

vintrel::Result<void, std::string> download_install(const UpdaterEnvironment& env,
                                                    std::uint32_t update_rid) {
  const std::string rid = std::to_string(update_rid);
  // The entry is closed only after a successful installation, so the error returns below leave the
  // id registered.
  auto found = env.table->get(update_rid);
  if (!found) {
    log_failure(env, "download_get_update", "rid=" + rid + " err=" + found.error());
    return vintrel::Err(std::move(found).error());
  }
  const Update update = std::move(found).value();
  const std::string& current = env.current_version;
  const std::string target = update.version;
  log_line(env, "download_start current=" + current + " target=" + target + " rid=" + rid);

  // The callback is optional, and calling an empty std::function would throw.
  const auto emit = [&env](Json payload) {
    if (env.emit_progress) env.emit_progress(payload);
  };
  // "started" waits for the first chunk, which brings the total size, null when unknown. Chunks of
  // 4096 and 1000 bytes with a total of 5096 give started 5096, progress 4096, progress 1000,
  // finished. Without any chunk no "started" is sent.
  bool first_chunk = true;
  auto package = download(
      update,
      DownloadCallbacks{
          .on_chunk =
              [&](std::size_t length, std::optional<std::uint64_t> total) {
                if (first_chunk) {
                  first_chunk = false;
                  emit(Json{{"event", "started"},
                            {"data", {{"content_length", total ? Json(*total) : Json(nullptr)}}}});
                }
                emit(Json{{"event", "progress"}, {"data", {{"chunk_length", length}}}});
              },
          .on_finished =
              [&] {
                emit(Json{{"event", "finished"}});
              },
      });
  if (!package) {
    log_failure(env, "download",
                "current=" + current + " target=" + target + " rid=" + rid +
                    " err=" + package.error());
    return vintrel::Err(std::move(package).error());
  }

  // The switch settles once a verified package is in hand, before the installation.
  DebugConfig config = debug_config::load();
  // The record is loaded only now, after the download, so the channel marked as installed is the
  // one selected at this moment, even if the selection changed since the check.
  debug_config::mark_channel_installed(config);
  save_quietly(config);
  log_line(env, "download_ok current=" + current + " target=" + target +
                    " installed_channel=" + config.updater_channel);

  // An error here returns with the channel already recorded as installed.
  if (auto installed = install_update(update, *package); !installed) {
    log_failure(env, "install",
                "current=" + current + " target=" + target + " rid=" + rid +
                    " err=" + installed.error());
    return vintrel::Err(std::move(installed).error());
  }
  log_line(env, "download_install_ok current=" + current + " target=" + target +
                    " installed_channel=" + config.updater_channel);
  (void)env.table->close(update_rid);
  return {};
}

}  // namespace kelvane::updater_channel
