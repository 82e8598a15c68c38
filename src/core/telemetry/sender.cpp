/*
 * Builds telemetry records and delivers them over HTTPS in the background. An event is merged with
 * the common members, queued under a mutex and posted by a single draining job, which starts when
 * the queue was idle and ends when it finds the queue empty. The target address comes from a
 * cached file or, failing that, from a release manifest whose failed lookups are held back for a
 * while. A record gets one attempt: without an address or an answer it is logged and dropped. The
 * quit record bypasses the queue and uses the cached address only.
 */
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <thread>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/user_cache.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {
namespace {

using nlohmann::json;

constexpr std::uint64_t kManifestHoldMs = 600'000;

std::string text_member(const json& record, const char* name) {
  // A missing member and one of another type both give an empty string, so callers can log any
  // record without a type exception.
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string label_of(const json& record) {
  // A record with a text step is labelled by event, step and state, so "phase", "install" and "ok"
  // give "phase install ok"; others by event alone.
  if (record.contains("step") && record["step"].is_string()) {
    return text_member(record, "event") + " " + text_member(record, "step") + " " + text_member(record, "state");
  }
  return text_member(record, "event");
}

std::string ca_file() {
  return base::test_switch_or_empty(base::TestSwitch::ca_bundle);
}

// The address in "fleet-url.txt" when it is usable.
std::optional<std::string> cached_fleet_url() {
  auto text = base::read_text_file(base::dirs_path("fleet-url.txt"));
  if (!text) return std::nullopt;
  const std::string_view url = base::trim(*text);
  if (url.size() < 8 || !url.starts_with("https://")) return std::nullopt;
  return std::string(url);
}

std::string ping_target(const std::string& base) { return base + (base.ends_with('/') ? "" : "/") + "ping"; }

// One record's POST to the fleet, within `limit`; https only, the peer verified.
net::HttpRequest ping_request(const std::string& base, const json& record, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = ping_target(base);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = record.dump();
  request.protocols = "https";
  request.timeout = limit;
  request.connect_timeout = limit;
  request.ca_file = ca_file();
  return request;
}

}  // namespace

// The lock covers only the queue access, never the lookup or the post, so send() does not wait
// behind a slow request.
void Sender::send_queued() {
  while (true) {
    json record;
    {
      std::lock_guard lock(mutex_);
      if (records_.empty()) {
        // Cleared under the same lock that saw the queue empty. A concurrent send() therefore
        // either queues before this check and is picked up here, or finds the flag false and
        // starts a new job.
        sending_ = false;
        return;
      }
      record = std::move(records_.front());
      records_.pop_front();
    }
    const std::string label = label_of(record);
    const auto base = fleet_url();
    if (!base) {
      base::log("[telemetry] {}: dropped, no fleet_url (the public manifest was not reachable)", label);
      continue;
    }
    auto answer = net::fetch(ping_request(*base, record, options_.request_limit));
    if (answer) {
      // Any HTTP answer ends the attempt, whatever its status; the record is not queued again.
      base::log("[telemetry] {}: HTTP {}", label, answer->status);
    } else {
      base::log("[telemetry] {}: not delivered ({}), dropped", label, answer.error());
    }
  }
}

base::Slot<ReleaseManifestHost>& release_manifest_host() {
  // One install point for the whole process: entry/ installs the real release manifest host here.
  static base::Slot<ReleaseManifestHost> slot(base::unavailable, ReleaseManifestHost{});
  return slot;
}
TD_LIST_SLOT(telemetry, release_manifest_host);

std::uint64_t Sender::now_ms() const { return clock_.unix_ms(); }

bool test_mode() {
  if (const char* flag = std::getenv("TD_TELEMETRY_TEST"); flag != nullptr && std::string_view(flag) == "1") return true;
  std::error_code ec;
  return std::filesystem::exists(base::dirs_path("telemetry-test.flag"), ec);
}

void cache_fleet_url(const std::string& url) {
  if (url.size() < 8 || !url.starts_with("https://")) return;
  (void)base::write_file_atomic(base::dirs_path("fleet-url.txt"), url);
}

std::optional<std::string> Sender::fleet_url() {
  if (auto cached = cached_fleet_url()) return cached;
  const std::uint64_t now = now_ms();
  const std::uint64_t missed = miss_ms_.load();
  // Holds back a new lookup after a miss. With a miss at 1,000,000 ms, a call at 1,500,000 returns
  // nothing and one at 1,600,000 tries again. A clock that stepped back counts as no time passed,
  // which avoids unsigned wrap-around.
  if (missed != 0 && (now > missed ? now - missed : 0) < kManifestHoldMs) return std::nullopt;
  // Marked as missed before trying, so every early return below leaves the hold in place; only a
  // usable address clears it.
  miss_ms_.store(now);
  const std::string host = release_manifest_host().get()->base();
  if (host.empty()) return std::nullopt;
  net::HttpRequest request;
  request.url = host + "/api/v1/pages/tessaren/files/version.json";
  request.protocols = "https";
  request.timeout = options_.request_limit;
  request.ca_file = ca_file();
  auto answer = net::fetch(request);
  if (!answer) return std::nullopt;
  // Parsing without exceptions yields a discarded value for malformed text, which the object check
  // then rejects.
  const json manifest = json::parse(answer->body, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const auto url = manifest.find("fleet_url");
  if (url == manifest.end() || !url->is_string() || !url->get<std::string>().starts_with("https://")) return std::nullopt;
  miss_ms_.store(0);
  // The file lets later records, and the quit record, skip the lookup. If it cannot be written,
  // this record still gets its address.
  cache_fleet_url(url->get<std::string>());
  return url->get<std::string>();
}

json base_body() {
  json body = json::object();
  body["product"] = "tessaren";
  const char* version = std::getenv("TD_APP_VERSION");
  // Invalid UTF-8 would make dump() throw when the request body is built, so such a version is
  // sent as empty text.
  body["version"] = version != nullptr && base::is_valid_utf8(version) ? std::string(version) : std::string();
  body["tier"] = tier();
  body["machine"] = machine_name();
  body["os"] = "linux";
  body["install_id"] = install_id();
  if (auto profile = base::read_user_cache(); profile && profile->is_object()) {
    const auto id = profile->find("id");
    if (id != profile->end() && id->is_string() && !id->get<std::string>().empty()) body["user_id"] = *id;
    const auto name = profile->find("name");
    if (name != profile->end() && name->is_string() && !name->get<std::string>().empty()) body["username"] = *name;
  }
  return body;
}

namespace detail {
// Fields are copied after the common members and replace those of the same name. The test mark
// comes last, so in test mode fields cannot override it.
json event_record(const std::string& name, const json& fields) {
  json record = base_body();
  record["event"] = name;
  if (fields.is_object())
    for (const auto& [key, value] : fields.items()) record[key] = value;
  if (test_mode()) record["test"] = true;
  return record;
}
}  // namespace detail

void Sender::send(const std::string& name, const json& fields) {
  json record = detail::event_record(name, fields);
  const auto id = record.find("install_id");
  // A hyphenated UUID has 36 characters. The log line tells only whether the id and user name are
  // present, not their values.
  const bool id_set = id != record.end() && id->is_string() && id->get<std::string>().size() == 36;
  base::log("[telemetry] {} carries product={} os={} machine={} install_id={} user={}", name,
            text_member(record, "product"), text_member(record, "os"), text_member(record, "machine"),
            id_set ? "set" : "MISSING", record.contains("username") ? "named" : "none");
  {
    std::lock_guard lock(mutex_);
    // Bounded: a hung endpoint (5 s per record) under a stream of events would otherwise grow the
    // queue, and the memory it holds, without end.
    if (records_.size() < kQueueBound) {
      records_.push_back(std::move(record));
      // The exchange returns the previous state: the first record starts the job, and later ones
      // just join the queue while it runs. The job keeps a raw pointer to this sender.
      if (!std::exchange(sending_, true)) base::spawn_blocking("telemetry sender", [this] { send_queued(); });
      return;
    }
  }
  // The record is still intact here, because it is moved from only when the queue accepts it.
  base::log("[telemetry] {}: dropped, queue full", label_of(record));
}

void Sender::post_quit_record(const json& record) const {
  // Reads the file directly, since fleet_url() could spend a whole manifest request during exit.
  const auto base = cached_fleet_url();
  if (!base) return;
  const net::HttpRequest request = ping_request(*base, record, options_.quit_limit);
  // Its own thread, so the exit path's wait is bounded by the request limit alone.
  try {
    // Joining at once keeps the captured request alive for the thread. If the thread cannot be
    // started, the record is given up silently.
    std::thread([&request] { (void)net::fetch(request); }).join();
  } catch (const std::system_error&) {
  }
}

}  // namespace td::telemetry
