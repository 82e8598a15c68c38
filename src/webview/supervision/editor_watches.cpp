/*
 * Probes the editor and its extension over loopback HTTP and by scripts run in the page frames,
 * and recovers by pressing a button in the editor or by emitting "reload-vscode-iframe" to the
 * window. Three loops drive three objects: one counts failed health probes, one looks for the
 * final reconnect dialog, and one compares a restart counter with the last value it dealt with.
 * What must survive between passes is kept in those objects, each used by its own task alone. A
 * pass is awaited to its end before the next sleep, so passes of one watch never overlap.
 */
#include "webview/supervision/editor_watches.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "webview/eval/frame_eval.h"
#include "webview/eval/vscode_contexts.h"
#include "webview/supervision/memory_pressure.h"
#include "webview/supervision/orphan_sweep.h"
#include "webview/supervision/scripts.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/runtime/workspace_health.h"

namespace td::webview {

namespace {

// Three failed passes at the default period of 15 s give the 45 s named in the log lines of
// ExtHostWatch::pass.
constexpr unsigned kMissesToAct = 3;
constexpr auto kActionSpacing = std::chrono::seconds(120);
constexpr unsigned kReloadAttempts = 3;

// One GET with the same limit for the connection and the whole answer; blocks. The editor's port
// (`editor`) answers only from a listener of the desktop user's or the workspace's, another
// account's is no answer; the extension's ports are the extension client's to judge.
std::optional<net::HttpResponse> fetch_within(const std::string& url, std::chrono::milliseconds limit,
                                              bool editor = false) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  request.connect_timeout = limit;
  if (editor) request.check_connection = net::loopback_distrust;
  auto response = net::fetch(request);
  if (!response) return std::nullopt;
  return std::move(*response);
}

// The status of a GET, or none when nothing answered in time. (Not coroutines: the awaitable is
// built here, so no lambda temporary lives inside a caller's co_await expression.)
boost::asio::awaitable<std::optional<long>> get_status(std::string url, std::chrono::milliseconds limit,
                                                       bool editor = false) {
  return base::post_blocking("editor-watch-probe", [url = std::move(url), limit, editor]() -> std::optional<long> {
    auto response = fetch_within(url, limit, editor);
    if (!response) return std::nullopt;
    return response->status;
  });
}

// The JSON answer of a GET, or none (no answer, or not JSON).
boost::asio::awaitable<std::optional<nlohmann::json>> get_json(std::string url, std::chrono::milliseconds limit) {
  return base::post_blocking("editor-watch-probe", [url = std::move(url), limit]() -> std::optional<nlohmann::json> {
    auto response = fetch_within(url, limit);
    if (!response) return std::nullopt;
    // With exceptions turned off, a malformed body comes back as a discarded value, which the next
    // line turns into none.
    auto json = nlohmann::json::parse(response->body, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  });
}

// The extension's port may need a probe of the candidates, which blocks: never on the run time.
boost::asio::awaitable<std::uint16_t> extension_port() {
  auto job = [] { return workspace::velk_vscode_port(); };
  co_return co_await base::post_blocking("editor-watch-port", std::move(job));
}

// The workspace health verdict.
boost::asio::awaitable<bool> editor_will_load(const workspace::WorkspaceHealthSource& source) {
  const nlohmann::json health = co_await source.json();
  const auto will = health.find("editor_will_load");
  // Anything but a literal true counts as no: a missing key, another type, or a record that is not
  // an object, for which find() also returns end().
  co_return will != health.end() && will->is_boolean() && will->get<bool>();
}

// Does nothing without an app handle and swallows what emit throws, so a failed event cannot end a
// watch's loop or skip the bookkeeping that follows the call.
void emit(const shell::AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
  }
}

// Editor pages on the editor's port among the frames' addresses.
std::size_t editor_pages(const std::vector<FrameEval>& answers, std::uint16_t port) {
  const std::string query = fmt::format(":{}/?", port);
  const std::string hash = fmt::format(":{}/#", port);
  const std::string end = fmt::format(":{}/", port);
  std::size_t count = 0;
  for (const auto& answer : answers) {
    std::string href = answer.value;
    if (answer.json) {
      // An answer flagged as JSON holds the address in quotes, which would defeat the ends_with
      // test below; if it does not parse to a string, the raw text is kept.
      const auto parsed = nlohmann::json::parse(answer.value, nullptr, false);
      if (parsed.is_string()) href = parsed.get<std::string>();
    }
    if (href.find(query) != std::string::npos || href.find(hash) != std::string::npos || href.ends_with(end)) ++count;
  }
  return count;
}

}  // namespace

std::string restart_extension_host_script() { return std::string(restart_extension_host_script_source()); }
std::string reconnect_dialog_probe() { return std::string(reconnect_dialog_probe_script()); }

// One look at the extension host. The extension is asked first; only when it gives no 2xx answer
// is the editor itself asked, to tell a dead extension host from a dead editor. Three misses lead
// to the button press, and a pane reload is the fallback when no frame reports the press.
boost::asio::awaitable<void> ExtHostWatch::pass(std::chrono::steady_clock::time_point now) {
  const std::uint16_t port = co_await extension_port();
  const std::string health_url = fmt::format("http://127.0.0.1:{}/health", port);
  const auto extension = co_await get_status(health_url, std::chrono::seconds(4));
  if (extension && *extension >= 200 && *extension <= 299) {
    misses_ = 0;
    co_return;
  }
  const std::string healthz_url = fmt::format("http://127.0.0.1:{}/healthz", base::get_runtime_ports().code_server);
  const auto editor = co_await get_status(healthz_url, std::chrono::seconds(4), true);
  // Any status below 500 shows that the editor's server is up, even a redirect or a refusal such
  // as 401.
  if (!editor || *editor >= 500) {
    misses_ = 0;  // the editor as a whole is down: not this watch's case
    co_return;
  }
  if (memory_.under_pressure(now)) {
    if (misses_ == 2) base::log("[ext-host] velk-vscode is slow to answer while memory is short: waiting, not restarting");
    // Short memory adds no misses and holds the count at 2 at most. If the host is still silent
    // when the pressure ends, the next pass brings the count from 2 to 3 and may act at once.
    if (misses_ > 2) misses_ = 2;
    co_return;
  }
  if (++misses_ < kMissesToAct) co_return;
  // The count is raised before this test and not cleared by it, so misses go on adding up during
  // the 120 s, and the first failing pass after them acts without waiting for three new ones.
  if (last_action_ && now - *last_action_ < kActionSpacing) co_return;
  misses_ = 0;
  last_action_ = now;
  // Only the answer "clicked" ends the lookup as found; a frame that has no such button must not
  // pass for a restart, or the reload below would be skipped.
  const AcceptTest clicked = [](const std::string& answer) { return answer == "clicked"; };
  const VscodeCapture capture =
      co_await find_in_vscode_contexts_capture(frames_, GateContext{}, restart_extension_host_script(), clicked);
  if (capture.found) {
    base::log("[ext-host] velk-vscode stopped answering for 45 s: pressed VS Code's Restart Extension Host");
  } else {
    base::log("[ext-host] velk-vscode stopped answering for 45 s: reloading the editor pane (VS Code restores the AI tabs)");
    emit(app_, "reload-vscode-iframe", {{"reason", "the extension host died (linux ext-host watch)"}});
  }
  emit(app_, "td-toast",
       {{"message", "VS Code's extension host stopped (it runs the AI chats). Tessaren restarted it; your AI tabs are back."},
        {"type", "info"},
        {"duration", 9000}});
}

// One look for the final dialog, which needs two sightings before a reload. With passes exactly 15
// s apart and the dialog never clearing: seen at 0, reloaded at 15 and quiet until 45, seen at 45,
// reloaded at 60, seen at 90, reloaded at 105, seen at 135, and at 150 the three attempts are used
// up and the watch rests until 750.
boost::asio::awaitable<void> ReconnectWatch::pass(std::uint64_t now) {
  if (workspace::user_stopped() || base::cascade_active() || now < quiet_until_) {
    // Only the sightings are dropped here. attempts_ stays, so the quiet time after a reload does
    // not hand out fresh attempts.
    seen_ = 0;
    co_return;
  }
  const auto answer = co_await find_in_vscode_contexts_pub(frames_, GateContext{}, reconnect_dialog_probe());
  // No answer and "reconnect-trying" land here as well as a connected page, so the attempts count
  // only reloads between which no pass found the final dialog absent.
  if (answer != "reconnect-final") {
    if (attempts_ > 0) base::log("[reconnect-watch] the editor's reconnect dialog is gone ({} reload(s) used)", attempts_);
    seen_ = 0;
    attempts_ = 0;
    co_return;
  }
  // The first sighting is only logged, with the dialog's description and the number of live editor
  // pages; a reload waits for the next pass to find the dialog still there.
  if (seen_++ == 0) {
    const std::string describe(reconnect_dialog_describe_script());
    const auto described = co_await find_in_vscode_contexts_pub(frames_, GateContext{}, describe);
    const std::string href = "location.href";
    const auto frames = co_await frame_bus_eval_all(frames_, href, {}, 5);
    base::log("[reconnect-watch] reconnect dialog seen: {} ({} editor page(s) live)", described.value_or(""),
              editor_pages(frames, base::get_runtime_ports().code_server));
    co_return;
  }
  const bool serving = co_await editor_will_load(health_);
  // Tested before `serving`, so the watch also backs off when the server has gone away again.
  // Clearing attempts_ allows three more reloads once the 600 s are over.
  if (attempts_ >= kReloadAttempts) {
    base::log("[reconnect-watch] {} pane reloads did not clear \"Cannot reconnect\"; a reload cannot fix this, backing "
              "off 10 minutes (restart Tessaren)",
              attempts_);
    seen_ = 0;
    attempts_ = 0;
    quiet_until_ = now + 600;
    co_return;
  }
  if (!serving) {
    base::log("[reconnect-watch] \"Cannot reconnect\" is up but code-server is not serving yet; waiting");
    // seen_ is left standing, so the next pass that still finds the dialog comes straight back to
    // this check instead of starting with a first sighting.
    co_return;
  }
  const std::uint16_t port = co_await extension_port();
  const std::string health_url = fmt::format("http://127.0.0.1:{}/health", port);
  const auto health = co_await get_json(health_url, std::chrono::seconds(3));
  // Both fields must be present as booleans: a missing key yields a JSON null, which equals
  // neither true nor false. An extension that does not report "detached" therefore does not hold
  // back the reload.
  const bool connected = health && health->is_object() && health->value("ok", nlohmann::json()) == true &&
                         health->value("detached", nlohmann::json()) == false;
  if (connected) {
    base::log("[reconnect-watch] the dialog is up, but the editor's extension host says its window answers "
              "(velk-vscode detached=false): not reloading, the editor is connected and a reload would close its "
              "terminals");
    seen_ = 0;
    quiet_until_ = now + 60;
    co_return;
  }
  // A refused reload uses up no attempt and sets no quiet time, but seen_ still returns to 0
  // below, so two more sightings are needed before asking again.
  if (base::vscode_reload_permitted(45)) {
    ++attempts_;
    base::log("[reconnect-watch] editor says \"Cannot reconnect\" over a serving backend: reloading only the editor "
              "pane (attempt {}/{})",
              attempts_, kReloadAttempts);
    emit(app_, "reload-vscode-iframe", {{"reason", "reconnect dialog (linux watcher)"}});
    quiet_until_ = now + 30;
  }
  seen_ = 0;
}

boost::asio::awaitable<std::string> editor_page_connection(const FrameBus& frames) {
  const auto answer = co_await find_in_vscode_contexts_pub(frames, GateContext{}, std::string(editor_connection_probe_script()),
                                                           std::chrono::seconds(10));
  // No answer and an empty answer become the same empty text, which follow() reads as no workbench
  // having answered.
  co_return answer.value_or(std::string());
}

// True when both /healthz and the root page answer with 200 to 499 in their own time limits.
// Redirects and refusals count as serving; the second request is not made if the first fails.
boost::asio::awaitable<bool> RestartReload::answers() const {
  const std::uint16_t port = base::get_runtime_ports().code_server;
  const auto healthz =
      co_await get_status(fmt::format("http://127.0.0.1:{}/healthz", port), std::chrono::seconds(3), true);
  if (!healthz || *healthz < 200 || *healthz >= 500) co_return false;
  const auto page = co_await get_status(fmt::format("http://127.0.0.1:{}/", port), options_.restart_page_limit, true);
  co_return page && *page >= 200 && *page < 500;
}

// Must be called only while follow_until_ holds a value, as it is dereferenced unchecked; pass()
// tests that first.
boost::asio::awaitable<void> RestartReload::follow() {
  const auto now = clock_.now();
  if (now >= *follow_until_) {
    follow_until_.reset();
    co_return;
  }
  // pass() comes round every restart_poll, 1 s by default, but the page is looked at only every
  // restart_follow_poll, 5 s by default.
  if (last_follow_look_ && now - *last_follow_look_ < options_.restart_follow_poll) co_return;
  last_follow_look_ = now;
  const std::string page = co_await editor_page_connection(frames_);
  if (page == "reconnect-final") {
    // If code-server is silent the window stays open and a later look tries again, since a reload
    // now would spend the only extra one on a server that cannot serve it.
    if (!co_await answers()) co_return;
    base::log("[editor-reload] the editor page reloaded after code-server's restart ({}) gave up its connection "
              "(\"Cannot reconnect\") while code-server answers: reloading the editor pane once more",
              reason_);
    reload_once_more("the first page did not connect");
    co_return;
  }
  // page_seen_ stays set for the rest of the window. It rules out the reload for an empty pane,
  // but a page that later shows the final dialog is still caught by the branch above.
  if (!page.empty()) page_seen_ = true;
  if (page_seen_ || now - reloaded_at_ < options_.restart_no_page) co_return;
  // No workbench answered; a page still loading answers with its address at least. Only a pane
  // without any editor page is reloaded: a slow page must not be cut off by a reload.
  const auto frames = co_await frame_bus_eval_all(frames_, "location.href", {}, 5);
  const std::size_t pages = editor_pages(frames, base::get_runtime_ports().code_server);
  if (pages > 0) {
    page_seen_ = true;
    co_return;
  }
  if (!co_await answers()) co_return;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - reloaded_at_).count();
  base::log("[editor-reload] no editor page has answered in the {} s since the editor pane was reloaded after "
            "code-server's restart ({}), while code-server answers: reloading the editor pane once more",
            waited, reason_);
  reload_once_more("no editor page after the reload");
}

// The follow window's one more reload: it ends the window.
void RestartReload::reload_once_more(std::string_view why) {
  follow_until_.reset();
  emit(app_, "reload-vscode-iframe", {{"reason", fmt::format("code-server restarted ({}), {}", reason_, why)}});
  base::note_vscode_reload();
}

boost::asio::awaitable<void> RestartReload::pass() {
  if (workspace::user_stopped()) co_return;
  // handled_ starts at 0, so a restart counted before this object's first pass is dealt with too.
  // A new restart takes precedence over an open follow window, and its reload then sets a new one.
  if (base::code_server_restarts() == handled_) {
    if (follow_until_) co_await follow();
    co_return;
  }
  const auto started = clock_.now();
  bool answering = false;
  // The limit is tested between tries, so a try already begun may run past it. When the loop gives
  // up, handled_ is unchanged and the next pass waits anew.
  while (!answering && clock_.now() - started < options_.restart_answer_limit) {
    answering = co_await answers();
    if (!answering) co_await clock_.sleep_for(options_.restart_poll);
  }
  // Read after the wait, so that it names the latest restart if more came meanwhile.
  const std::string why = base::last_code_server_restart_reason();
  if (!answering) {
    // A page loaded now would meet no server either: the reload waits for it to answer.
    if (!waiting_logged_) {
      base::log("[editor-reload] code-server was restarted ({}) and does not answer yet: the editor pane is reloaded "
                "once it does",
                why);
    }
    waiting_logged_ = true;
    co_return;
  }
  // Restarts noted while waiting are covered by this one reload, which comes after all of them.
  handled_ = base::code_server_restarts();
  waiting_logged_ = false;
  base::log("[editor-reload] code-server was restarted ({}) and answers again: reloading the editor pane, a page "
            "connected to the old server cannot reconnect to the new one",
            why);
  emit(app_, "reload-vscode-iframe", {{"reason", fmt::format("code-server restarted ({})", why)}});
  base::note_vscode_reload();
  reason_ = why;
  // The clock is read again because the wait above may have lasted up to the limit or longer;
  // counting from `started` could use up the follow window before the new page had any time to
  // load.
  reloaded_at_ = clock_.now();
  page_seen_ = false;
  follow_until_ = reloaded_at_ + options_.restart_follow;
  // Counting the reload as a look puts the first real look one restart_follow_poll later.
  last_follow_look_ = reloaded_at_;
}

// `clock` and `memory` are captured by reference and must outlive the task. With the default
// options the first pass comes after 90 s plus one period, 105 s in all.
void start_ext_host_watch_task(const shell::AppHandle& app, base::Clock& clock, const MemoryPressure& memory,
                               FrameBus frames, EditorWatchOptions options) {
  base::spawn_task("ext-host-watch", [app, &clock, &memory, frames = std::move(frames), options]() -> boost::asio::awaitable<void> {
    ExtHostWatch watch(app, memory, frames);
    co_await clock.sleep_for(options.ext_host_first_wait);
    for (;;) {
      co_await clock.sleep_for(options.ext_host_period);
      co_await watch.pass(clock.now());
    }
  });
}

void start_reconnect_watch_task(const shell::AppHandle& app, base::Clock& clock, workspace::WorkspaceHealthSource health,
                                FrameBus frames, EditorWatchOptions options) {
  // This task copies `frames`, because the second task below moves it away.
  base::spawn_task("restart-reload", [app, &clock, frames, options]() -> boost::asio::awaitable<void> {
    RestartReload reload(app, clock, frames, options);
    for (;;) {
      co_await clock.sleep_for(options.restart_poll);
      co_await reload.pass();
    }
  });
  base::spawn_task("reconnect-watch", [app, &clock, health = std::move(health), frames = std::move(frames),
                                       options]() -> boost::asio::awaitable<void> {
    ReconnectWatch watch(app, health, frames);
    for (;;) {
      co_await clock.sleep_for(options.reconnect_period);
      // Whole seconds, the unit in which ReconnectWatch keeps quiet_until_ and adds its 30, 60 and
      // 600.
      co_await watch.pass(clock.unix_ms() / 1000);
    }
  });
}

}  // namespace td::webview
