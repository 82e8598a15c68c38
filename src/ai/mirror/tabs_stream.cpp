/*
 * Keeps a connection to the extension's tab event stream and feeds what arrives to the tab mirror,
 * the tab keep, the webview follower and the DOM intake. Each round of the main loop waits for the
 * editor, looks up the port, opens the stream, does the work due on connecting, and then reads
 * events until the connection is given up. After that it marks the mirror disconnected, pauses and
 * starts over. The stream's memory outlives single connections, which is how a reattach is told
 * from an editor reload.
 */
#include "ai/mirror/tabs_stream.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "core/ai/job_state/claude_session_records.h"
#include "ai/mirror/codex_parked_heal.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/mirror_tabs.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/tab_keep.h"
#include "ai/mirror/tabs_events.h"
#include "ai/mirror/webview_follow.h"
#include "ai/pages/extension_client.h"
#include "core/ai/shared_stores.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "net/streaming_get.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Stop = std::shared_ptr<const std::atomic<bool>>;

constexpr unsigned kFirstBackoff = 3;
constexpr unsigned kMaxBackoff = 30;
// Compared with whole seconds of wall time, not with the millisecond clock value.
constexpr std::uint64_t kWarmUpGapSecs = 120;

using StreamMemory = TabsStream::Memory;

std::optional<std::string> string_member(const json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A null flag means the stream is never asked to stop.
bool stopped(const Stop& stop) { return stop && stop->load(); }

boost::asio::awaitable<void> pause(const TabsStream::Boundaries& b, std::string_view why, unsigned secs,
                                   base::Duration length) {
  // The hook hears of the pause before the wait begins; secs is only reported to it, while length
  // decides how long the wait lasts.
  if (b.on_pause) b.on_pause(why, secs);
  co_await b.clock.sleep_for(length);
}

// The port lookup may probe the candidates: it runs on the blocking pool.
boost::asio::awaitable<std::uint16_t> live_port(const ExtensionClient& extension) {
  // The job owns a copy of the callable, so it does not refer back to `extension` from the pool
  // thread.
  auto job = [port = extension.port] { return port(); };
  co_return co_await base::post_blocking("velk-vscode port", std::move(job));
}

void handle_census(base::Clock& clock, const json& data, StreamMemory& memory, WebviewFollow& follow,
                   DomIntake& intake) {
  count_ai_tabs_mirror_frame();
  // A census without a tab list is handled as one with no tabs.
  json tabs = json::array();
  if (auto it = data.find("tabs"); it != data.end()) tabs = *it;
  const std::string reason = string_member(data, "reason").value_or("");
  memory.changes.log(clock, intake.cache(), tabs, reason);
  // The keep has to see the list before set_ai_tabs_mirror stores it below, and waiters are
  // notified only after the store, so a woken one finds the new list.
  memory.keep.on_census(clock, tabs);
  follow.on_census(tabs);
  set_ai_tabs_mirror(tabs, clock.now());
  ai_tabs_mirror_notify().notify_waiters();
  if (ai_threads_activated()) {
    intake.ingest({{"event", "tabs_snapshot"},
                   {"reason", "velk-vscode:" + reason},
                   {"ts", clock.unix_ms()},
                   {"groups", ai_tabs_mirror_to_snapshot(tabs)}});
  }
}

// Whether this connection reached another extension host than the previous one.
boost::asio::awaitable<bool> start_check(const ExtensionClient& extension, base::Clock& clock, std::uint16_t port,
                                         const TabsStream::Options& t, StreamMemory& m) {
  const auto health = co_await extension.get_json("/health", t.health_limit_ms);
  // A failed health request or a missing start time leaves this empty, and an empty value never
  // counts as a changed host.
  const std::string started = health && health->is_object() ? string_member(*health, "startedAt").value_or("") : "";
  std::string previous;
  {
    // The lock is held only for the copy here and for the store below, never across a co_await.
    std::lock_guard lock(m.host_mutex);
    previous = m.host_started;
  }
  const bool changed = !started.empty() && started != previous;
  {
    std::lock_guard lock(m.host_mutex);
    m.host_started = started;
  }
  // exchange marks the first connection and reports whether there was an earlier one. The first
  // opens a keep window for the tab remembered on disk, a later one to a changed host is treated
  // as an editor reload, and a later one to the same host is only logged.
  const bool was_connected = m.ever.exchange(true);
  if (was_connected && changed) {
    note_recovery_event(m.switches, clock);
    workspace::wake_event(
        "reload", fmt::format("editor reloaded: the velk-vscode extension host restarted (attached again on port {})",
                              port));
    m.keep.on_restart(clock);
  } else if (was_connected) {
    base::log("[ai-tabs] mirror stream reattached to the same extension host (no restart)");
  } else {
    workspace::wake_note("boot", fmt::format("attached to velk-vscode on port {}", port));
    m.keep.open_window(clock, "Tessaren started", load_kept(), load_kept_folder());
  }
  co_return changed;
}

// Picks one outcome by the order of the tests: a stalled panel and a recent warm-up win over the
// settings, and an unchanged host ends the choice silently. The branches after that therefore run
// only for a changed host, each naming the first switch found off.
void codex_warm_up_decision(const base::Clock& clock, bool changed, PageJobs& page_jobs, StreamMemory& m) {
  const std::uint64_t now = clock.unix_ms() / 1000;
  const std::uint64_t last = m.last_warm.load();
  if (changed && m.switches.codex_panel_stalled.load()) {
    // A last value of 0 means no warm-up was requested yet. With last at 900 and now at 1000 the
    // gap is 100 s, so the warm-up is skipped; at 1020 it is 120 s and allowed. If the wall clock
    // went back, the gap counts as 0 instead of wrapping to a huge unsigned number.
    workspace::wake_note("codex",
                         "Codex tab warm-up skipped: a Codex panel did not start this run, and revealing its tabs can "
                         "freeze the editor");
  } else if (changed && last != 0 && (now > last ? now - last : 0) < kWarmUpGapSecs) {
    workspace::wake_note("codex", "Codex tab warm-up skipped: one ran less than two minutes ago");
  } else if (!changed) {
  } else if (m.switches.codex_warmup.load() && m.switches.codex_care.load() && m.switches.enabled.load()) {
    // Stored before the task starts, so the gap is measured from the request and not from the end
    // of the warm-up.
    m.last_warm.store(now);
    base::spawn_task("codex warm-up request", page_jobs.codex_warm_up_request());
  } else if (!m.switches.enabled.load()) {
    workspace::wake_note("codex", "recovery is off: Codex left alone");
  } else if (!m.switches.codex_care.load()) {
    workspace::wake_note("codex", "Codex left alone: Settings > Codex > Let Tessaren look after Codex is off");
  } else {
    workspace::wake_note("codex",
                         "Codex tab warm-up off in Settings > Codex: watching Codex's log, and any background tab it "
                         "times out on gets reopened in place");
    // The largest value stands for no end time.
    m.switches.codex_heal_owns_until_ms.store(std::numeric_limits<std::uint64_t>::max());
    // exchange lets only the caller that finds the flag clear start the heal, so reconnecting
    // while it is set does not start a second one.
    if (!m.switches.codex_parked_heal_running.exchange(true)) spawn_codex_parked_heal();
  }
}

// Reads events until the stream has to be given up.
boost::asio::awaitable<void> read_events(base::Clock& clock, net::StreamingGet& stream, std::uint16_t port,
                                         const TabsStream::Options& t, StreamMemory& memory, WebviewFollow& follow,
                                         DomIntake& intake, const ExtensionClient& extension, const Stop& stop) {
  // The buffer belongs to this connection, so half an event from a broken stream never joins the
  // first bytes of the next one.
  TabsEventBuffer buffer(t.buffer_limit);
  unsigned silent = 0;
  while (!stopped(stop)) {
    auto read = co_await stream.next(t.read_wait);
    using Kind = net::StreamingGet::Read::Kind;
    if (read.kind == Kind::ended) co_return;
    if (read.kind == Kind::bytes) {
      // Only periods without bytes in a row count; with silent_periods at 3, two quiet waits
      // followed by data start again from zero.
      silent = 0;
      auto events = buffer.push(read.bytes);
      // An oversized tail gives up the connection, since the buffer has been emptied and the place
      // in the stream is lost.
      if (!events) {
        base::log("[ai-tabs] mirror: {}; reconnecting", events.error());
        co_return;
      }
      for (const auto& event : *events) handle_tabs_event(clock, event, memory, follow, intake);
      continue;
    }
    ++silent;
    // This request and the port check below are looked at only after a wait that brought no bytes,
    // not while data keeps arriving.
    if (ai_tabs_mirror_take_reconnect()) {
      base::log("[ai-tabs] mirror: reconnect requested (stale tabs); reconnecting");
      co_return;
    }
    // An open stream may belong to an extension host that is no longer the live one; comparing
    // ports notices this before the silence limit is reached.
    const std::uint16_t live = co_await live_port(extension);
    if (live != port) {
      base::log(
          "[ai-tabs] mirror: the live extension host is on port {} now (this stream is from port {}); reconnecting",
          live, port);
      co_return;
    }
    if (silent >= t.silent_periods) co_return;
  }
}

void set_connected(bool connected) {
  // The state is set before the waiters are woken, so they read the new value.
  set_ai_tabs_mirror_connected(connected);
  ai_tabs_mirror_state_notify().notify_waiters();
}

}  // namespace

TabsStream::TabsStream(Boundaries boundaries) : TabsStream(std::move(boundaries), Options{}) {}

// The memory is built from boundaries_ because the parameter has already been moved from; this
// needs boundaries_ to be declared before memory_ in the class.
TabsStream::TabsStream(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options), memory_(boundaries_.switches, boundaries_.tab_actions, boundaries_.frames, boundaries_.extension) {}

// Doubles up to the cap: 3, 6, 12, 24, 30, 30.
unsigned next_tabs_backoff(unsigned secs) { return std::min(secs * 2, kMaxBackoff); }

// Routes one event by name; text that does not parse and unknown names are dropped without ending
// the connection.
void handle_tabs_event(base::Clock& clock, std::string_view text, TabsStream::Memory& memory, WebviewFollow& follow,
                       DomIntake& intake) {
  auto event = parse_tabs_event(text);
  if (!event) return;
  const json& data = event->data;
  if (event->name == "census") {
    // Data that is not an object becomes an empty one, so it still counts as a census, with no
    // tabs.
    handle_census(clock, data.is_object() ? data : json::object(), memory, follow, intake);
  } else if (event->name == "codex-warm") {
    workspace::wake_note("codex", codex_warm_note(data));
  } else if (event->name == "claude-session") {
    if (!data.is_object()) return;
    const auto sid = string_member(data, "sessionId");
    // The session id is required; the path, folder and source may each be absent.
    if (!sid) return;
    ai_claude_session_record(clock, *sid, string_member(data, "transcriptPath"), string_member(data, "cwd"),
                             string_member(data, "source"), "velk-vscode");
  }
}

// Returns only once the stop flag is set. The flag is not watched during a wait, so a stop takes
// effect after the current wait or read ends. The coroutine uses the object's members throughout,
// so the TabsStream must outlive it.
boost::asio::awaitable<void> TabsStream::run(Stop stop) {
  unsigned backoff = kFirstBackoff;
  const Options& t = options_;
  const Boundaries& b = boundaries_;
  while (!stopped(stop)) {
    auto job = [available = b.editor_route.available] { return available(); };
    const bool available = co_await base::post_blocking("editor exec check", std::move(job));
    if (!available) {
      // Waiting for the editor is not a failed connection and leaves the backoff as it is.
      co_await b.clock.sleep_for(t.editor_poll);
      continue;
    }
    const std::uint16_t port = co_await live_port(b.extension);
    net::StreamingGet stream;
    auto head = co_await stream.open(port, "/tabs/events", t.head_limit);
    // Having no client gets its own fixed pause and does not raise the backoff either.
    if (!head && head.error().no_client) {
      co_await pause(b, "client", 0, t.client_pause);
      continue;
    }
    if (head && head->status == 404) {
      // The exchange logs the missing route once per stream object, although the loop keeps coming
      // back here after each parked pause.
      if (!memory_.missing_stream_logged.exchange(true)) {
        base::log(
            "[ai-tabs] velk-vscode has no /tabs/events (needs 1.1.21+); the census stays CDP-driven until the "
            "extension updates");
      }
      stream.close();
      co_await pause(b, "parked", 0, t.parked);
      continue;
    }
    if (!head || head->status < 200 || head->status > 299) {
      stream.close();
      // Pauses with the current value and doubles afterwards, so the first failure waits 3 units
      // and the second 6.
      co_await pause(b, "backoff", backoff, backoff * t.backoff_unit);
      backoff = next_tabs_backoff(backoff);
      continue;
    }

    set_connected(true);
    // A successful open resets the backoff, so the pause after a stream that had connected is
    // always 3 units.
    backoff = kFirstBackoff;
    base::log("[ai-tabs] mirror connected to velk-vscode /tabs/events on port {}", port);
    base::spawn_task("kimi restore", b.kimi_restore.after_connect(port));
    bool changed = false;
    try {
      // Must come before the warm-up decision, which needs its answer. Reading comes last because
      // it returns only when the connection is given up; the spawned tasks run alongside it.
      changed = co_await start_check(b.extension, b.clock, port, t, memory_);
      base::spawn_task("persistent storage request", b.page_jobs.request_persistent_storage());
      base::spawn_task("explorer guard", b.page_jobs.explorer_guard());
      codex_warm_up_decision(b.clock, changed, b.page_jobs, memory_);
      co_await read_events(b.clock, stream, port, t, memory_, b.follow, b.intake, b.extension, stop);
    } catch (const std::exception& e) {
      // The stream outlives a fault of one connection's work; the next connection starts afresh.
      base::log("[ai-tabs] mirror: {}", e.what());
    }
    // Reached after a normal end and after a caught exception alike, so the mirror does not stay
    // marked as connected.
    stream.close();
    set_connected(false);
    // Skips the reconnect message and the pause when the stream was asked to stop.
    if (stopped(stop)) break;
    base::log("[ai-tabs] mirror stream ended; reconnecting in {}s", backoff);
    co_await pause(b, "ended", backoff, backoff * t.backoff_unit);
  }
}

// Passes no stop flag, so the loop does not end by itself and this object has to stay alive as
// long as the task runs.
void TabsStream::spawn() { base::spawn_task("ai tabs mirror", run(nullptr)); }

}  // namespace td::ai
