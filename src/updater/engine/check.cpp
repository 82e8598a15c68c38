/*
 * Runs an update check from start to end: it picks the manifest this login follows, fetches and
 * parses it, compares versions, stores the resulting status and tells the app through events.
 * Requests go through updater_exchange, which follows redirects itself and decides at each hop
 * whether the session token goes along. A check may also start two background tasks, the skills
 * convergence and the fleet check-in, whose failures are logged and leave the check's result
 * alone. Files in the data directory carry state between runs, such as the session, cached editor
 * versions and seen notices.
 */
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/user_cache.h"
#include "base/utf8.h"
#include "setup/steps/update_packages.h"
#include "core/telemetry/telemetry.h"
#include "updater/engine/engine.h"
#include "updater/engine/scripts.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/network/wiki_service.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::updater {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// A variable that is set but blank counts as unset. Otherwise the value is returned as it stands,
// surrounding spaces included.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || base::trim(value).empty()) return std::nullopt;
  return std::string(value);
}

bool success(long status) { return status >= 200 && status <= 299; }

// A redirect's target, resolved against the address it answered for.
std::optional<std::string> redirect_target(const net::HttpResponse& answer, const std::string& from) {
  if (auto value = answer.headers.get("location")) {
    std::string location(base::trim(*value));
    if (location.find("://") != std::string::npos) return location;
    auto origin = url_origin(from);
    if (!origin || !location.starts_with('/')) return std::nullopt;
    return *origin + location;
  }
  return std::nullopt;
}

// Gives refusals decided here, before or between requests, the same error type as failures of the
// HTTP client, so callers handle one kind.
net::HttpFailure failure(std::string message) {
  net::HttpFailure out;
  out.kind = net::HttpFailure::Kind::refused;
  out.message = std::move(message);
  return out;
}

std::string manifest_path_url(std::string_view path) {
  std::string base = workspace::wiki_service().base_url;
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path);
}

}  // namespace

std::string public_manifest_url() { return manifest_path_url("/api/v1/pages/tessaren/files/version.json"); }
std::string insiders_manifest_url() {
  return manifest_path_url("/api/v1/pages/velk/insiders/files/tessaren/version.json");
}
std::string linux_json_url() {
  if (auto value = env_text("TD_LINUX_VERSION_JSON_URL")) return *value;
  return manifest_path_url("/api/v1/pages/velk/tessaren-linux/files/version.json");
}

std::optional<std::string> session_token() {
  // The file is read at every call, so a sign-in or sign-out takes effect with the next request. A
  // missing or blank file means no session.
  auto text = base::read_text_file(td_data_dir() / "tessaren-session.txt");
  if (!text) return std::nullopt;
  std::string token(base::trim(*text));
  if (token.empty()) return std::nullopt;
  return token;
}

// The token may go to two origins, that of the wiki service and that of the Linux channel address,
// which an environment variable can set. An address without a readable https origin is refused
// before the comparison.
bool session_origin(std::string_view url) {
  const auto origin = url_origin(url);
  if (!origin || !origin->starts_with("https://")) return false;
  return origin == url_origin(workspace::wiki_service().base_url) || origin == url_origin(linux_json_url());
}

std::expected<net::HttpResponse, net::HttpFailure> updater_exchange(UpdaterRequest request) {
  std::string url = request.url;
  // Redirects are followed here, one by one, so that each hop is checked for https and the
  // session leaves with none that goes to another origin.
  const auto first_origin = url_origin(url);
  // Decided once for the first address; the loop then also demands that the current hop still has
  // that first origin.
  bool token_allowed = request.with_session && session_origin(url);
  // Hops 0 to 10 allow eleven requests, that is ten followed redirects; an eleventh redirect ends
  // in the error after the loop.
  for (int hop = 0; hop <= 10; ++hop) {
    // Tested inside the loop so that a redirect from https to http is refused before anything is
    // sent there.
    if (!url_origin(url) || !url_origin(url)->starts_with("https://")) {
      return std::unexpected(failure(fmt::format("refusing a non-https address {}", url)));
    }
    net::HttpRequest http;
    http.method = request.method;
    http.url = url;
    http.protocols = "https";
    http.timeout = request.timeout;
    http.follow_redirects = false;
    if (!request.body.empty() || request.method == "POST") {
      http.body = request.body;
      http.headers.add("Content-Type", "application/json");
    }
    http.ca_file = workspace::wiki_service().ca_file;
    if (token_allowed && url_origin(url) == first_origin) {
      if (auto token = session_token()) http.headers.add("Authorization", fmt::format("Bearer {}", *token));
    }
    // The body of a redirect is not the caller's.
    bool redirecting = false;
    http.on_head = [&](const net::ResponseHead& head) {
      // 304 means "not modified" and names no new address, so it is passed on as a final answer.
      redirecting = head.status >= 300 && head.status <= 399 && head.status != 304;
      // The caller's head callback sees only the final answer. For a redirect, returning true lets
      // the exchange run on without it.
      if (!redirecting && request.on_head) return request.on_head(head);
      return true;
    };
    if (request.on_body) {
      http.on_body = [&](std::string_view chunk) { return redirecting ? true : request.on_body(chunk); };
    }
    auto answer = net::exchange(http);
    if (!answer) return answer;
    if (!redirecting) return answer;
    auto next = redirect_target(*answer, url);
    // A redirect whose target cannot be worked out is returned as the answer, so callers testing
    // for 200 to 299 treat it as a failure.
    if (!next) return answer;
    url = *next;
  }
  return std::unexpected(failure("too many redirects"));
}

namespace {

struct Fetched {
  long status = 0;
  std::string status_line;
  std::string body;
};

// An error here means that no answer arrived or the request was refused. An answer such as 404 is
// a value, so callers have to test its status as well.
std::expected<Fetched, std::string> get_text(const std::string& url, bool with_session,
                                             std::chrono::milliseconds timeout) {
  auto answer = updater_exchange({.url = url, .with_session = with_session, .timeout = timeout});
  if (!answer) return std::unexpected(answer.error().text());
  return Fetched{answer->status, answer->status_line, std::move(answer->body)};
}

// Whether a floor part reads as an unsigned 64-bit decimal number (one leading "+" allowed).
bool plain_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer parts cannot fit, not
  // even with leading zeros.
  if (part.empty() || part.size() > 20) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    // Tests for overflow before multiplying. With value 1844674407370955161 a next digit of 5
    // still fits, as (max - 5) / 10 is that same number; with 6 the limit drops to
    // 1844674407370955160 and the part is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Any number of dot-separated parts will do: "2", "1.4" and "1.2.3" pass. "1..2" and "1." contain
// an empty part and "1.2.3-rc1" a non-digit, so they fail.
bool plain_semver(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    auto end = text.find('.', start);
    if (!plain_number(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The order is that of text, not of numbers: an id "10" comes before "2". The status is compared
// without regard to case.
std::optional<std::string> first_step(const json& steps, std::string_view wanted) {
  if (!steps.is_object()) return std::nullopt;
  // An object's keys come in sorted order: the first step in id order.
  for (const auto& [id, step] : steps.items()) {
    if (step.is_object() && base::iequals(base::json_text_or(step, "status", ""), wanted)) return id;
  }
  return std::nullopt;
}

}  // namespace

// Runs the insiders script in the workspace at most once a day after a success. A failed run
// leaves converged_at untouched, so the next check tries again.
void Updater::converge_insiders_skills() {
  const auto now = static_cast<std::uint64_t>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(boundaries_.clock.wall_now().time_since_epoch()).count()));
  const std::uint64_t last = skills_->converged_at.load();
  // Zero means no success yet. If the clock was set back, now is below last and the elapsed time
  // counts as 0, which skips the run instead of wrapping to a huge unsigned number.
  if (last != 0 && (now < last ? 0 : now - last) < 86'400) return;
  // The exchange sets the flag and returns its old value in one step, so of two checks at the same
  // moment only one starts the task.
  if (skills_->running.exchange(true)) return;
  base::spawn_blocking("insiders skills", [now, skills = skills_, dexec_long = boundaries_.machine.dexec_long] {
    // Resets the flag on each way out of the task, the early returns included. If it stayed set,
    // no later check could start a run.
    struct Clear {
      SkillsConvergence& skills;
      ~Clear() { skills.running = false; }
    } clear{*skills};
    const std::string command = workspace::expansion_proof(setup::kInsidersScript);
    auto output = dexec_long(command, 240);
    if (!output) {
      base::log("[updater] insiders skills convergence skipped ({}), will retry on the next check", output.error());
      return;
    }
    const auto lines = base::split_lines(*output);
    std::optional<std::uint32_t> count;
    // Searches from the end, so the last line with a valid count wins. "INSIDERS_SKILLS=12" gives
    // 12; "12x" after the equals sign does not parse to its end, and the search goes on upwards.
    for (auto it = lines.rbegin(); it != lines.rend() && !count; ++it) {
      std::string_view line = base::trim(*it);
      if (!line.starts_with("INSIDERS_SKILLS=")) continue;
      std::string_view number = base::trim(line.substr(16));
      std::uint32_t value = 0;
      auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error == std::errc() && end == number.data() + number.size() && !number.empty()) count = value;
    }
    // A count of 0 is treated like a missing one: nothing is deployed yet, and the time of success
    // must not be set.
    if (count && *count != 0) {
      skills->converged_at = now;
      base::log("[updater] insiders skills converged in the workspace ({} insiders-tier-* skills)", *count);
      return;
    }
    // Picks the last non-blank line that is not the count, as the likeliest explanation for the
    // log.
    std::string last_line;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (!base::trim(*it).empty() && it->find("INSIDERS_SKILLS=") == std::string_view::npos) {
        last_line = std::string(base::trim(*it));
        break;
      }
    }
    base::log("[updater] insiders skills not deployed yet ({}), will retry on the next check", last_line);
  });
}

// Returns the editor versions from a cache file less than a day old, else asks the editor by
// script and renews the cache. The result is null when neither works, so callers test for an
// object.
json Updater::editor_versions_cached() {
  const fs::path cache = td_data_dir() / "editor-versions.json";
  std::error_code error;
  const auto modified = fs::last_write_time(cache, error);
  if (!error) {
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(boundaries_.clock.wall_now() - std::chrono::file_clock::to_sys(modified));
    // The age comes from the file's modification time. A file dated in the future has a negative
    // age and is not used, as it could otherwise count as fresh for far longer than a day.
    if (age.count() >= 0 && age.count() <= 86'399) {
      auto file = base::read_json_file(cache);
      if (file.state == base::JsonFile::State::ok) return file.value;
    }
  }
  const auto ran = boundaries_.editor.run(workspace::expansion_proof(editor_versions_script()), 25);
  if (ran.kind != workspace::RouteResult::Kind::output) return nullptr;
  const auto lines = base::split_lines(ran.text);
  // The script may print other lines first, so the last line starting with "{" is taken. If that
  // one is not valid JSON, the result is null and nothing is cached.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!base::trim_start(line).starts_with('{')) continue;
    json versions = json::parse(line, nullptr, false);
    if (versions.is_discarded()) return nullptr;
    fs::create_directories(td_data_dir(), error);
    (void)base::write_file_atomic(cache, std::string(base::trim(line)), 0600);
    return versions;
  }
  return nullptr;
}

// Collects the fields of the fleet check-in from local files and probes. A source that is missing
// or unreadable leaves its fields out and does not stop the rest.
json Updater::fleet_body(const std::string& version, const std::string& tier) {
  json body = json::object();
  body["product"] = "tessaren";
  body["version"] = version;
  body["tier"] = tier;
  body["os"] = "linux";
  body["machine"] = telemetry::machine_name();
  body["install_id"] = telemetry::install_id();
  if (auto user = base::read_user_cache(); user && user->is_object()) {
    if (auto id = base::json_text(*user, "id"); id && !id->empty()) body["user_id"] = *id;
    if (auto name = base::json_text(*user, "name"); name && !name->empty()) body["username"] = *name;
  }
  if (const json versions = editor_versions_cached(); versions.is_object()) {
    for (const char* name : {"code_server", "vscode", "engine_floor", "image"}) {
      if (auto value = base::json_text(versions, name); value && !value->empty()) body[name] = *value;
    }
  }
  if (auto state = base::read_text_file(base::config_dir() / "setup-state.txt")) {
    // Cut to 40 by a function for UTF-8 text, since a character split in the middle would make the
    // later dump() throw.
    body["setup"] = std::string(base::utf8_prefix(base::trim(*state), 40));
  }
  auto steps = base::read_json_file(base::dirs_path_pub("setup-steps-wsl.json"));
  if (steps.state == base::JsonFile::State::ok) {
    if (auto failed = first_step(steps.value, "failed")) body["setup_failed_step"] = *failed;
    auto running = first_step(steps.value, "running");
    // A blocked step is reported as the running one only when no step is running.
    if (!running) running = first_step(steps.value, "blocked");
    if (running) body["setup_running_step"] = *running;
  }
  // The hardware and then the health fields come last: where a name repeats, the later source wins.
  if (auto hardware = telemetry::hardware_for_update_check(boundaries_.telemetry)) body.update(*hardware);
  // The health and usage fields (empty before set-up has completed). Their probe is a task of the
  // run time; this is blocking code (the check), so it waits for it, a little past the probe's 3 s.
  auto health = boost::asio::co_spawn(base::runtime(), telemetry::health_for_update_check(), boost::asio::use_future);
  // When the wait runs out, the body goes on without the health fields. Such a future does not
  // block in its destructor, so a slow probe cannot hold up the check any further.
  if (health.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    // get() rethrows what the probe threw; caught here, it costs only the health fields.
    try {
      body.update(health.get());
    } catch (const std::exception& error) {
      base::log("[updater] fleet check-in: the health fields failed: {}", error.what());
    }
  }
  return body;
}

// Returns true the first time an id is seen and records it, so a notice repeated by later
// check-ins is shown once.
bool note_notice_seen(const std::string& id) {
  const auto path = td_data_dir() / "fleet-notices-seen.json";
  // Held until the function returns, so that reading, adding and writing back form one step for
  // others who take the same lock. Without it one of two added ids could get lost.
  auto lock = base::lock_file(path);
  auto seen = base::read_json_file(path);
  json list = seen.state == base::JsonFile::State::ok && seen.value.is_array() ? seen.value : json::array();
  for (const auto& entry : list) {
    if (entry.is_string() && entry.get<std::string>() == id) return false;
  }
  // New ids go to the end and the oldest fall off the front: with 50 stored, a new one makes 51
  // and the first is erased. An erased id would count as new again.
  list.push_back(id);
  while (list.size() > 50) list.erase(list.begin());
  (void)base::write_file_atomic(path, list.dump(), 0600);
  return true;
}

void Updater::fleet_check_in(const shell::AppHandle& app, const std::string& fleet_url, const json& body) {
  const std::string username = base::json_text_or(body, "username", "");
  // Exactly one slash is put before "ping" whether or not the configured address ends with one.
  const std::string url = fleet_url + (fleet_url.ends_with('/') ? "" : "/") + "ping";
  // No session and no cookie: the fleet endpoint is not the maker's wiki service.
  auto answer = updater_exchange({.method = "POST",
                                  .url = url,
                                  .body = body.dump(),
                                  .with_session = false,
                                  .timeout = options_.check_request_timeout});
  if (!answer) {
    base::log("[updater] fleet ping failed: {}", answer.error().text());
    return;
  }
  auto text_of = [&](const char* name, std::string_view fallback) { return base::json_text_or(body, name, fallback); };
  base::log("[updater] fleet ping HTTP {} (user '{}', os {}, machine {}, tier {}, code_server {})", answer->status,
            username, text_of("os", ""), text_of("machine", ""), text_of("tier", ""), text_of("code_server", "-"));
  const json reply = json::parse(answer->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return;
  const json* notice = base::json_member(reply, "notice");
  if (notice == nullptr || !notice->is_object()) return;
  const auto id = base::json_text(*notice, "id");
  const auto text = base::json_text(*notice, "text");
  // A notice needs both a non-empty id and a non-empty text. This is checked before the id is
  // recorded, so an incomplete notice does not use up its id.
  if (!id || id->empty() || !text || text->empty()) return;
  const std::string level = base::json_text_or(*notice, "level", "info");
  if (!note_notice_seen(*id)) return;
  base::log("[updater] fleet notice {} ({}): {}", *id, level, *text);
  app->emit("fleet-notice", json{{"id", *id}, {"text", *text}, {"level", level}});
}

// Works in a fixed order: tier, manifest text, version comparison, support floor, status,
// check-in, events. An early return on a failed fetch or parse leaves the latest version found by
// an earlier check in the status.
std::expected<UpdaterStatus, std::string> Updater::check_for_update(const shell::AppHandle& app, const StatusHandle& status,
                                                           const std::string& current_version) {
  const std::string checked_at = rfc3339_now(boundaries_.clock);
  std::string source;
  std::string tier;
  // The override wins over everything: with it neither the insiders manifest nor the Linux channel
  // is tried.
  if (auto override_url = env_text("TD_VERSION_JSON_URL")) {
    source = *override_url;
    tier = "override";
  } else {
    source = public_manifest_url();
    tier = "public";
    if (session_token()) {
      // The probe tells whether this session may read the insiders manifest. Any failure, a
      // timeout included, leaves the login on the public one for this check.
      auto probe = get_text(insiders_manifest_url(), true, options_.check_request_timeout);
      if (probe && success(probe->status)) {
        source = insiders_manifest_url();
        tier = "insiders";
      }
    }
  }
  base::log("[updater] this login follows the {} manifest: {}", tier, source);
  if (tier == "insiders") converge_insiders_skills();
  status->change([&](UpdaterStatus& s) { s.tier = tier; });
  telemetry::set_tier(tier);

  std::optional<std::string> channel_text;
  // The Linux channel replaces the tier's manifest only if it answers with 2xx and its text
  // parses. Otherwise the check falls back to source without an error, and the tier stays as
  // chosen in both cases.
  if (tier != "override" && session_token()) {
    const std::string channel = linux_json_url();
    auto answer = get_text(channel, true, options_.check_request_timeout);
    if (answer && success(answer->status) && parse_manifest(answer->body)) {
      base::log("[updater] linux: following the Linux channel {}", channel);
      channel_text = std::move(answer->body);
    }
  }
  std::string text;
  if (channel_text) {
    text = std::move(*channel_text);
  } else {
    auto answer = get_text(source, tier == "insiders", options_.check_request_timeout);
    if (!answer) return std::unexpected(fmt::format("fetch: {}", answer.error()));
    if (!success(answer->status)) {
      std::string error = fmt::format("HTTP {}", answer->status_line.empty() ? std::to_string(answer->status)
                                                                             : answer->status_line);
      // Changes only these three fields, so what an earlier check found stays visible beside the
      // error. The changed status is what gets saved.
      auto now = status->change([&](UpdaterStatus& s) {
        s.current_version = current_version;
        s.last_check_at = checked_at;
        s.last_check_error = error;
      });
      persist_status(now);
      return std::unexpected(error);
    }
    text = std::move(answer->body);
  }
  auto parsed = parse_manifest(text);
  if (!parsed) return std::unexpected(fmt::format("parse manifest: {}", parsed.error()));
  const LinuxKind kind = this->kind();
  VersionManifest manifest = linux_revisioned(std::move(*parsed), kind);
  if (manifest.manifest_version >= 2) {
    base::log("version.json manifest_version={} but this client only knows v1; ignoring", manifest.manifest_version);
  }
  bool newer = version_gt(manifest.version, current_version);
  auto installer = platform_installer(manifest, kind);
  if (newer && installer) {
    auto record = base::read_json_file(td_data_dir() / "linux-installed-package.json");
    if (record.state == base::JsonFile::State::ok) {
      // A higher version number can point at the very package installed here. Equal digests,
      // compared without regard to case, then cancel the offer, which would otherwise return at
      // every check.
      if (auto sha = base::json_text(record.value, "sha256");
          sha && base::to_lower(*sha) == base::to_lower(installer->get().installer_sha256)) {
        base::log("[updater] linux: {} points at the package already installed here; not offered", manifest.version);
        newer = false;
      }
    }
  }
  // Tells whether the version found is also out for the public. It stays false for the Linux
  // channel and whenever the public manifest cannot be read.
  bool latest_is_public = false;
  if (!channel_text) {
    if (tier != "insiders") {
      latest_is_public = true;
    } else if (auto answer = get_text(public_manifest_url(), false, options_.check_request_timeout); answer && success(answer->status)) {
      const json doc = json::parse(answer->body, nullptr, false);
      if (!doc.is_discarded() && doc.is_object()) {
        if (auto version = base::json_text(doc, "version")) {
          // An insiders login compares with the public manifest: if that has 1.5.0 and this one
          // 1.4.0 or 1.5.0, the version counts as public; with 1.3.0 it does not.
          latest_is_public = *version == manifest.version || version_gt(*version, manifest.version);
        }
      }
    }
  }
  std::optional<std::string> floor;
  std::optional<std::string> floor_notice;
  bool below = false;
  // A floor counts only if it is a plain version no higher than the manifest's own. With the
  // manifest at 1.4.0, a floor of 1.5.0 is ignored, since updating could not satisfy it; a floor
  // of 1.3.0 puts a running 1.2.0 below it.
  if (manifest.min_supported_version && !base::trim(*manifest.min_supported_version).empty()) {
    const std::string value(base::trim(*manifest.min_supported_version));
    if (!plain_semver(value)) {
      base::log("[updater] min_supported_version '{}' is not a plain semver, ignored", value);
    } else if (version_gt(value, manifest.version)) {
      base::log("[updater] min_supported_version {} is above the manifest's own version {}, ignored", value,
                manifest.version);
    } else {
      floor = value;
      below = version_gt(value, current_version);
      if (below) base::log("[updater] below min_supported_version {}, banner shown", value);
      if (manifest.min_supported_notice && !base::trim(*manifest.min_supported_notice).empty()) {
        floor_notice = manifest.min_supported_notice;
      }
    }
  }
  const auto before = status->copy();
  std::optional<std::string> not_installable;
  if (!installer) {
    not_installable = installer.error();
    if (newer) {
      base::log("[updater] info: {} is newer, but there is no build for this system to install, so no update is "
                "offered ({})",
                manifest.version, installer.error());
    }
  }
  // Starts from a blank status, so what is not set here returns to its default, such as the error
  // of an earlier failed check.
  UpdaterStatus next;
  next.current_version = current_version;
  next.latest_version = manifest.version;
  next.update_available = newer && installer.has_value();
  next.last_check_at = checked_at;
  next.minimum_required = manifest.minimum_required;
  // These two belong to the installation, not to the check, and must be carried over. A staged
  // version is kept only while it is still the latest one.
  next.installing = before.installing;
  if (before.staged_version == manifest.version) next.staged_version = before.staged_version;
  next.tier = tier;
  next.latest_is_public = latest_is_public;
  // Without an installable build the user could not act on the warning, so the flag stays false
  // although floor itself is still filled in.
  next.below_floor = below && installer.has_value();
  next.floor = floor;
  next.floor_notice = floor_notice;
  next.installable = installer.has_value();
  next.not_installable = not_installable;
  next.manifest = manifest;
  status->change([&](UpdaterStatus& s) { s = next; });
  persist_status(next);

  if (manifest.fleet_url && manifest.fleet_url->starts_with("https://")) {
    telemetry::cache_fleet_url(*manifest.fleet_url);
    // The body is built in the capture, on the checking thread, before the task starts; only the
    // request itself runs in the background.
    base::spawn_blocking("fleet check-in", [this, app, url = *manifest.fleet_url, body = fleet_body(current_version, tier)] {
      fleet_check_in(app, url, body);
    });
  }
  // Sent after the status was stored and saved, so a listener that reads the status back finds the
  // new one.
  app->emit("updater-status", status_json(next));
  if (next.update_available) {
    app->emit("update-available", json{{"current", current_version},
                                       {"latest", manifest.version},
                                       {"minimum_required", manifest.minimum_required
                                                                ? json(*manifest.minimum_required)
                                                                : json(nullptr)}});
    base::log("Update available: {} -> {} (manifest from {})", current_version, manifest.version, source);
    telemetry::update_event(boundaries_.telemetry, "available", current_version, manifest.version);
  } else {
    base::log("Update check: on latest ({} == {})", current_version, manifest.version);
  }
  return next;
}

}  // namespace td::updater
