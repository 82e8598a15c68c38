/*
 * Finds the extension's port by probing all candidates at once, then settles on one host and
 * caches the choice for the whole process. velk_vscode_port_with serves the cached port while it
 * is fresh and otherwise runs discover, which falls back to the port file when no candidate is
 * live and asks the workbench page when several are. Stand-down requests run in the background and
 * are counted, so that wait_for_stand_downs can wait for them. The cache, the last logged
 * situation and that count are process-wide, each behind its own mutex.
 */
#include "core/workspace/exec/extension_ports.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::workspace {

namespace {

using json = nlohmann::json;

// An empty port means nothing is cached; stored_at and ttl have meaning only while port is set.
// The mutex guards all three.
struct PortCache {
  std::mutex mutex;
  std::optional<uint16_t> port;
  base::TimePoint stored_at{};
  std::chrono::milliseconds ttl{0};
};

PortCache& cache() {
  // The program has one workspace machine, so one cached extension port.
  static PortCache c;
  return c;
}

using Told = base::Guarded<std::string>;

// Holds the key of the several-hosts situation logged last, so that repeated discoveries log it
// again only when it changes.
Told& multi_host_told() {
  // The program has one workspace machine, so one multi-host warning already told.
  static Told t;
  return t;
}

using base::trim;

std::optional<uint16_t> port_member(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("port");
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  // The range is checked at full width before narrowing, since a cast alone would turn 65536 into
  // 0. A value such as 8821.0 is a floating-point number in JSON and was already turned away
  // above.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v <= 65535) return static_cast<uint16_t>(v);
    return std::nullopt;
  }
  auto v = it->get<int64_t>();
  if (v < 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<json> parse(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value, which becomes an empty
  // result here.
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string start_text(const json& doc) {
  auto it = doc.find("startedAt");
  // A missing or non-text start time becomes the empty string, which sorts before every other
  // text, so such a host counts as the oldest.
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A candidate answers /health as a live velk-vscode host.
std::optional<LiveHost> probe_candidate(const ExtensionPeers& peers, uint16_t port, std::chrono::milliseconds limit) {
  ExtensionExchange x{.method = "GET", .port = port, .path = "/health", .total_limit = limit};
  auto answer = extension_exchange(peers, x);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto doc = parse(answer->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ext = doc->find("extension");
  if (ext == doc->end() || !ext->is_string() || ext->get<std::string>() != "velk-vscode") return std::nullopt;
  auto detached = doc->find("detached");
  // Only an explicit true rules the host out; a missing or non-boolean member leaves it live.
  if (detached != doc->end() && detached->is_boolean() && detached->get<bool>()) return std::nullopt;
  return LiveHost{port, start_text(*doc)};
}

std::optional<uint16_t> read_port_file(const ExtensionSettings& s) {
  // The job gets its own copy of the paths, so it does not depend on the settings if it outlasts
  // the wait.
  auto files = s.port_files;
  // The files may sit on a file system that hangs (the workspace's share); the read gets a budget,
  // and a read that ran past it tries no further file.
  auto found = base::wait_blocking_within(
      "port file", s.port_file_budget, [files](std::stop_token stop) -> std::optional<uint16_t> {
        for (const auto& path : files) {
          if (stop.stop_requested()) break;
          std::ifstream f(path, std::ios::binary);
          if (!f) continue;
          std::string text((std::istreambuf_iterator<char>(f)), {});
          if (f.bad()) continue;
          // The first file read decides, even when its text names no port; later files are tried
          // only when one cannot be opened or read.
          return port_from_port_file(text);
        }
        return std::nullopt;
      });
  // The outer optional is empty when the budget ran out, the inner one when no port was found;
  // both mean no port.
  return found ? *found : std::nullopt;
}

std::optional<uint16_t> page_port(const ExtensionSettings& s) {
  if (!s.workbench_host_query) return std::nullopt;
  auto query = s.workbench_host_query;
  auto limit = s.page_query_limit;
  // The query ends by itself within the same limit.
  auto text = base::wait_blocking_within("workbench host query", limit,
                                         [query, limit](std::stop_token) { return query(limit); });
  if (!text || !*text) return std::nullopt;
  auto doc = parse(**text);
  if (!doc) return std::nullopt;
  return port_member(*doc);
}

std::string shown_start(const std::string& started_at) { return started_at.empty() ? "?" : started_at; }

// The stand-down requests still on their way (tests wait for them).
struct StandDowns {
  std::mutex mutex;
  std::condition_variable settled;
  std::size_t running = 0;
};

StandDowns& stand_downs() {
  // The program has one workspace machine, so one count of stand-down requests still on their way.
  static StandDowns value;
  return value;
}

void stand_down(std::shared_ptr<const ExtensionPeers> peers, uint16_t port, std::string started_at, uint16_t chosen,
                std::chrono::milliseconds limit) {
  {
    // Counted before the job is spawned, so a wait that starts right after this call cannot see
    // zero while the request is still to run.
    std::lock_guard lk(stand_downs().mutex);
    ++stand_downs().running;
  }
  // Nobody waits for the answer: discovery returns its choice at once.
  base::spawn_blocking("stand-down", [=] {
    // The destructor lowers the count on every way out of the job, exceptions included. Being
    // declared first, it runs after the other locals are gone and the result has been logged.
    struct Done {
      ~Done() {
        {
          std::lock_guard lk(stand_downs().mutex);
          --stand_downs().running;
        }
        stand_downs().settled.notify_all();
      }
    } done;
    json body = {{"reason", fmt::format("the workbench page's host is port {}; this host (started {}) has no window",
                                        chosen, started_at)}};
    ExtensionExchange x{.method = "POST", .port = port, .path = "/standdown", .json_body = body.dump(),
                        .total_limit = limit};
    auto answer = extension_exchange(*peers, x);
    base::log("[velk-vscode] asked the stale host on port {} (started {}) to stand down: {}", port, started_at,
              answer ? answer->status_line : answer.error().text);
  });
}

uint16_t discover(const ExtensionSettings& s, std::chrono::milliseconds& ttl) {
  // Candidates without duplicates, probed all at once.
  std::vector<uint16_t> candidates;
  for (auto p : s.candidates) {
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
  }
  std::vector<std::function<std::optional<LiveHost>()>> probes;
  for (uint16_t candidate : candidates) {
    probes.emplace_back(
        [peers = s.peers, candidate, limit = s.probe_limit] { return probe_candidate(*peers, candidate, limit); });
  }
  const std::vector<std::optional<LiveHost>> probed = base::wait_blocking_all("extension probe", std::move(probes));
  std::vector<LiveHost> live;
  for (auto& h : probed) {
    if (h) live.push_back(*h);
  }

  std::optional<uint16_t> fallback;
  if (live.empty()) {
    fallback = read_port_file(s);
    // A port that is also a candidate has just failed its probe, so it is not asked again, yet it
    // stays the fallback. For another port, a 2xx answer holding any valid JSON is enough to count
    // as live.
    if (fallback && std::find(candidates.begin(), candidates.end(), *fallback) == candidates.end()) {
      ExtensionExchange x{.method = "GET", .port = *fallback, .path = "/health", .total_limit = s.probe_limit};
      auto answer = extension_exchange(*s.peers, x);
      if (answer && answer->status >= 200 && answer->status <= 299) {
        if (auto doc = parse(answer->body)) {
          live.push_back({*fallback, doc->is_object() ? start_text(*doc) : std::string()});
        }
      }
    }
  }

  std::optional<uint16_t> chosen;
  if (live.size() < 2) {
    std::lock_guard lk(multi_host_told().mutex);
    // Forgetting the key lets the same group of hosts be logged again if it returns after a spell
    // with fewer than two.
    multi_host_told().value.clear();
    if (!live.empty()) chosen = live.front().port;
  } else {
    // At least two hosts are live here, so the pointer is not null.
    const LiveHost& newest = *newest_host(live);
    auto named = page_port(s);
    std::string reason;
    bool page_own = false;
    if (named) {
      auto it = std::find_if(live.begin(), live.end(), [&](const LiveHost& h) { return h.port == *named; });
      // The page's host wins only if it started no earlier than the newest. With 8821 started at
      // "a" and 8822 at "b", a page naming 8822 is followed, while one naming 8821 leaves the
      // choice at 8822 and nobody is stood down.
      if (it != live.end() && it->started_at == newest.started_at) page_own = true;
    }
    if (page_own) {
      chosen = *named;
      reason = "the workbench page's own host";
    } else {
      chosen = newest.port;
      reason = named ? "the newest; the page named an older host, so nothing is stood down"
                     : "the newest; the page has not named its host yet";
    }
    std::vector<std::string> keys;
    std::vector<std::string> shown;
    for (const auto& h : live) {
      keys.push_back(fmt::format("{}@{}", h.port, h.started_at));
      shown.push_back(fmt::format("{} started {}", h.port, shown_start(h.started_at)));
    }
    // Sorting makes the key independent of the order of the hosts, for example
    // "8821@a,8822@b->8822". The chosen port is part of it, so a changed choice is logged too.
    std::sort(keys.begin(), keys.end());
    std::string key = fmt::format("{}->{}", fmt::join(keys, ","), *chosen);
    {
      std::lock_guard lk(multi_host_told().mutex);
      if (multi_host_told().value != key) {
        multi_host_told().value = key;
        base::log("[velk-vscode] {} hosts answer /health ({}); using {} ({})", live.size(), fmt::join(shown, "; "),
                  *chosen, reason);
      }
    }
    if (page_own) {
      for (const auto& h : live) {
        // Spares the chosen host and any that started at the same time as the newest; only
        // strictly older ones are asked.
        if (h.port == *chosen || !(h.started_at < newest.started_at)) continue;
        // The start time in the key sets a restarted host apart from the earlier one on the same
        // port.
        if (stood_down_insert(fmt::format("{}@{}", h.port, h.started_at))) {
          stand_down(s.peers, h.port, h.started_at, *chosen, s.probe_limit);
        }
      }
    }
  }

  if (chosen) {
    ttl = s.answered_ttl;
    return *chosen;
  }
  // No host is live, so the guess gets the shorter lifetime and a host that is still starting is
  // found sooner.
  ttl = s.fallback_ttl;
  if (fallback) return *fallback;
  return s.candidates.empty() ? uint16_t{8821} : s.candidates.front();
}

}  // namespace

std::optional<uint16_t> port_from_port_file(std::string_view text) {
  // Trimming first keeps a trailing newline from making the last line empty. The text
  // {"port":8821}, a newline and {"port":8822} gives 8822.
  auto trimmed = trim(text);
  auto nl = trimmed.rfind('\n');
  auto last = trim(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1));
  auto doc = parse(last);
  if (!doc) return std::nullopt;
  return port_member(*doc);
}

// Gives null for an empty list, otherwise a pointer into the caller's vector, valid only as long
// as its elements stay in place. As start times compare as texts, "9" is newer than "10".
const LiveHost* newest_host(const std::vector<LiveHost>& hosts) {
  const LiveHost* best = nullptr;
  for (const auto& h : hosts) {
    if (best == nullptr || !(h.started_at < best->started_at)) best = &h;
  }
  return best;
}

uint16_t velk_vscode_port() { return velk_vscode_port_with(*extension_settings().get()); }

uint16_t velk_vscode_port_with(const ExtensionSettings& settings) {
  auto& c = cache();
  auto now = [&] { return settings.now ? settings.now() : settings.clock->now(); };
  {
    std::lock_guard lk(c.mutex);
    // With a ttl of 30000 ms, a port stored at second 100 is served until just before second 130.
    // The cache does not note which settings produced the port.
    if (c.port && now() - c.stored_at < c.ttl) return *c.port;
  }
  std::chrono::milliseconds ttl{0};
  // Discovery can block for seconds, so it runs without the lock. Callers that find the cache
  // stale together each probe, and the last to finish leaves its result.
  uint16_t port = discover(settings, ttl);
  std::lock_guard lk(c.mutex);
  c.port = port;
  // Read again after discovery, so the time spent probing does not shorten the entry's lifetime.
  c.stored_at = now();
  c.ttl = ttl;
  return port;
}

void clear_velk_vscode_port_cache() {
  std::lock_guard lk(cache().mutex);
  // Clearing the port is enough, since the lifetime is looked at only when a port is set.
  cache().port.reset();
}

void wait_for_stand_downs() {
  std::unique_lock lk(stand_downs().mutex);
  // The condition is tested under the mutex before sleeping, so with nothing running this returns
  // at once.
  stand_downs().settled.wait(lk, [] { return stand_downs().running == 0; });
}

void reset_extension_ports() {
  // Releases the cache's mutex before the next one is taken, so the two are not held together.
  clear_velk_vscode_port_cache();
  std::lock_guard lk(multi_host_told().mutex);
  multi_host_told().value.clear();
}

}  // namespace td::workspace
