#include "setup/launch/editor_preparation.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/session_files.h"
#include "net/http_client.h"
#include "webview/supervision/editor_watches.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

using json = nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view kTag = "[machine-startup]";
constexpr std::string_view kProfileScriptRemoval = "sudo rm -f /etc/profile.d/td-direct-api.sh 2>/dev/null; echo ok";
constexpr std::string_view kLateHealth = "timeout 3 curl -sf http://127.0.0.1:8821/health 2>/dev/null";
constexpr std::string_view kSidebarHide = "timeout 6 velk-vscode sidebar hide 2>&1";

template <class Fn>
auto on_pool(std::string name, Fn fn) {
  return base::post_blocking(std::move(name), std::move(fn));
}

using Machine = std::shared_ptr<const workspace::MachineExec>;

asio::awaitable<workspace::ExecResult> run_in_workspace(Machine exec, std::string command) {
  auto call = [exec, command = std::move(command)] { return exec->dexec(command); };
  co_return co_await on_pool("editor-prep-exec", call);
}

void emit_reload(const shell::AppHandle& app) {
  if (app) app->emit("reload-vscode-iframe", json::object());
}

// The registration probe: an error says nothing about whether the machine is there, so only a
// yes or no settles it, and ten errors in a row count as "not registered" for this launch only.
asio::awaitable<bool> machine_registered(const PrepTiming& timing, const workspace::MachineQueries& queries,
                                         base::Clock& clock) {
  for (std::uint32_t attempt = 1; attempt <= timing.probe_attempts; ++attempt) {
    auto call = [registered = queries.registered] { return registered(); };
    const auto answer = co_await on_pool("editor-prep-registered", call);
    if (answer) {
      if (attempt >= 2) base::log("{} distro-registered probe settled on attempt {}: {}", kTag, attempt, *answer);
      co_return *answer;
    }
    base::log("{} distro-registered probe inconclusive (attempt {}/{}): {}: retrying, NOT assuming the distro is gone",
              kTag, attempt, timing.probe_attempts, answer.error());
    if (attempt < timing.probe_attempts) co_await clock.sleep_for(timing.probe_pause);
  }
  base::log("{} distro-registered probe never settled after {} attempts, giving up for this launch", kTag,
            timing.probe_attempts);
  co_return false;
}

// Steps 3 to 10: each is logged and the task goes on whatever its outcome.
asio::awaitable<void> restore_workspace_services(const shell::AppHandle& app, bool code_server_answered,
                                                 Machine machine, const PrepReach& reach) {
  if (code_server_answered) {
    base::log("{} re-ensured code-server on launch (code_server_alive={})", kTag, true);
  } else {
    auto call = [start = reach.start.start] { return start(); };
    const auto started = co_await on_pool("editor-prep-start", call);
    if (started) {
      base::log("{} re-ensured code-server on launch (code_server_alive={})", kTag, started->container_running);
    } else {
      base::log("{} code-server re-ensure skipped/failed: {}", kTag, started.error());
    }
  }

  reach.updates.start(app);

  const auto velk = std::make_shared<const workspace::VelkServices>(reach.velk);
  auto relay_call = [velk] { return velk->start_relay(); };
  if (const auto relay = co_await on_pool("editor-prep-relay", relay_call); relay) {
    base::log("{} re-ensured velk-bridge-cli relay on launch", kTag);
  } else {
    base::log("{} relay re-ensure skipped/failed: {}", kTag, relay.error());
  }

  auto snapreel_call = [velk] { return velk->ensure_snapreel(); };
  if (const auto snapreel = co_await on_pool("editor-prep-snapreel", snapreel_call); snapreel) {
    base::log("{} ensured snapreel on launch (:8820)", kTag);
  } else {
    base::log("{} snapreel ensure skipped/failed: {}", kTag, snapreel.error());
  }

  auto mask_call = [mask = reach.masks.mask] { mask(); };
  co_await on_pool("editor-prep-units", mask_call);

  // The token is a secret: its length is the only trace it leaves here.
  auto key_call = [ensure = reach.keys.ensure]() -> std::pair<std::size_t, std::expected<void, std::string>> {
    const std::optional<std::string> token = cloud::read_session_token();
    if (!token) {
      base::log("{} no host session token — api-key persistence installs machinery only (sign in to enable)", kTag);
    }
    const std::size_t length = token ? base::utf8_length(*token) : 0;
    return {length, ensure(token)};
  };
  const auto key_outcome = co_await on_pool("editor-prep-api-key", key_call);
  const std::size_t token_chars = key_outcome.first;
  const auto& persisted = key_outcome.second;
  if (persisted) {
    base::log("{} api-key persistence ensured (tmpfiles boot re-materialization + write-through{})", kTag,
              token_chars ? fmt::format(", token {} chars", token_chars) : std::string());
  } else {
    base::log("{} api-key persistence failed: {}", kTag, persisted.error());
  }

  auto lean_call = [ensure = reach.lean.ensure] { ensure(); };
  co_await on_pool("editor-prep-lean", lean_call);

  co_await run_in_workspace(machine, std::string(kProfileScriptRemoval));
}

// Whether the editor page has lost its server for good ("Cannot reconnect"); a page still trying
// to reconnect is given a few more looks to settle either way.
asio::awaitable<bool> editor_page_lost(const PrepTiming& timing, const webview::FrameBus& frames, base::Clock& clock) {
  std::string page = co_await webview::editor_page_connection(frames);
  for (std::uint32_t look = 0; page == "reconnect-trying" && look < timing.page_settle_looks; ++look) {
    co_await clock.sleep_for(timing.editor_check_pause);
    page = co_await webview::editor_page_connection(frames);
  }
  co_return page == "reconnect-final";
}

// Step 11: the port the extension's API answers on, after up to the configured checks with at
// most two editor reloads that the shared rate limit allows.
asio::awaitable<std::optional<std::uint16_t>> wait_for_editor_api(const shell::AppHandle& app,
                                                                  const PrepTiming& timing, net::HttpClient http,
                                                                  const webview::FrameBus& frames, base::Clock& clock) {
  auto probe = [http = std::move(http), limit = timing.health_limit] { return editor_api_answers(http, limit); };
  if (auto port = co_await on_pool("editor-prep-health", probe)) {
    // The extension answering proves only that an extension host runs: the page itself says
    // whether it is still connected to the code-server now serving.
    if (co_await editor_page_lost(timing, frames, clock)) {
      base::log("{} editor API :{} healthy, but the editor page shows \"Cannot reconnect\" (its server was "
                "restarted under it): reloading the editor pane",
                kTag, *port);
      emit_reload(app);
      base::note_vscode_reload();
      co_return port;
    }
    base::log("{} editor API :{} already healthy on launch, iframe is live, NO reload", kTag, *port);
    co_return port;
  }
  base::log("{} editor API (8821-8825) not answering: iframe likely stale, reloading to reconnect", kTag);
  for (std::uint32_t check = 0; check < timing.editor_checks; ++check) {
    if (check == 0 || check == 30) {
      auto permitted = [spacing = timing.reload_spacing_secs] { return base::vscode_reload_permitted(spacing); };
      if (co_await on_pool("editor-prep-reload", permitted)) emit_reload(app);
    }
    co_await clock.sleep_for(timing.editor_check_pause);
    if (auto port = co_await on_pool("editor-prep-health", probe)) co_return port;
  }
  co_return std::nullopt;
}

// Step 12 without the editor: one light health check every turn until it answers late.
asio::awaitable<void> late_editor_watch(const PrepTiming& timing, Machine machine, base::Clock& clock) {
  for (std::uint32_t turn = 0; turn < timing.late_turns; ++turn) {
    co_await clock.sleep_for(timing.late_turn_pause);
    const auto health = co_await run_in_workspace(machine, std::string(kLateHealth));
    if (!health || health->find("\"ok\"") == std::string::npos) continue;
    co_await clock.sleep_for(timing.before_sidebar);
    const auto hidden = co_await run_in_workspace(machine, std::string(kSidebarHide));
    const std::string head = hidden ? std::string(base::utf8_prefix(base::trim(*hidden), 120)) : std::string();
    base::log("{} :8821 came back late; Explorer closed: {}", kTag, head);
    co_return;
  }
}

}  // namespace

std::optional<std::uint16_t> editor_api_answers(const net::HttpClient& http, std::chrono::milliseconds request_limit,
                                                std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/health", port);
    request.protocols = "http";
    request.timeout = request_limit;
    request.connect_timeout = request_limit;
    request.follow_redirects = false;
    const auto answer = http.fetch(request);
    if (!answer) continue;
    const json body = json::parse(answer->body, nullptr, false);
    if (!body.is_object()) continue;
    const auto ok = body.find("ok");
    const auto detached = body.find("detached");
    const bool live = ok != body.end() && ok->is_boolean() && ok->get<bool>();
    const bool stood_down = detached != body.end() && detached->is_boolean() && detached->get<bool>();
    if (live && !stood_down) return port;
  }
  return std::nullopt;
}

asio::awaitable<void> prepare_editor_and_agents(shell::AppHandle app, PrepTiming timing, PrepReach reach,
                                                base::Clock& clock, bool prev_run_unclean) {
  const Machine machine = std::make_shared<const workspace::MachineExec>(std::move(reach.exec));
  auto quiet_call = [quiet = std::move(reach.quiet_wait)] { return quiet(); };
  const bool code_server_answered = co_await on_pool("editor-prep-quiet-window", quiet_call);

  if (!co_await machine_registered(timing, reach.queries, clock)) {
    base::log("{} distro not registered yet — code-server re-ensure deferred to cascade", kTag);
    co_return;
  }

  co_await restore_workspace_services(app, code_server_answered, machine, reach);

  const auto port = co_await wait_for_editor_api(app, timing, reach.http, reach.frames, clock);
  if (port) {
    co_await arrange_editor_layout(timing.layout, prev_run_unclean, *machine, clock);
    co_return;
  }
  base::log("{} :8821 not up within ~120s — Claude panel re-open skipped", kTag);
  co_await late_editor_watch(timing, machine, clock);
}

}  // namespace td::setup
