#include "ai/editor/editor_state.h"

#include <limits>

#include <fmt/format.h>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_tab_actions.h"
#include "ai/editor/scripts.h"
#include "ai/pages/esm_scripts.h"
#include "base/base64.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kStateNote =
    "The Editor State Machine (docs/EDITOR-STATE-MACHINE.md). census.safe_to_type is the HARD GATE: exactly 1 visible "
    "input across ALL contexts. conversations_disk is content truth (turns/first_user/generating) and works for "
    "disposed background tabs. title=='Untitled' (conversations) == never submitted.";
constexpr std::string_view kBarsNote =
    "Deterministic set (read \u2192 toggle-on-mismatch \u2192 verify), not a blind toggle. bars.activity/panel are "
    "report-only here; layout.bars in GET /editor/state carries the same live read.";

constexpr std::string_view kNormalizeNote =
    "Closed empty editor groups only (2-group layouts with content are preserved). Re-read GET /editor/state to "
    "confirm layout.";

std::string program_command(std::string_view program) {
  return "printf %s '" + base::base64_encode(program) + "' | base64 -d | python3";
}

// The probes ask the editor's and the DevTools port: only a listener of the desktop user's or the
// workspace's answers for them, another account's is no answer.
std::optional<long> http_status_default(const std::string& url, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  request.connect_timeout = limit;
  request.follow_redirects = false;
  request.check_connection = net::loopback_distrust;
  const auto answer = net::fetch(request);
  if (!answer) return std::nullopt;
  return answer->status;
}

workspace::ExecResult editor_run_on(const workspace::EditorRoute& route, const std::string& command,
                                    std::uint64_t limit_secs) {
  std::optional<workspace::ExecResult> result = workspace::route_outcome(route.run(command, limit_secs));
  if (!result) return std::unexpected(std::string("the editor route is not usable"));
  return std::move(*result);
}

bool post_json_default(const std::string& url, const std::string& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers.add("Content-Type", "application/json");
  request.timeout = std::chrono::milliseconds(0);
  request.follow_redirects = false;
  return net::fetch(request).has_value();
}

std::optional<json> parsed(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::int64_t integer_member(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return 0;
  return found->get<std::int64_t>();
}

std::int64_t elapsed_ms(const base::Clock& clock, base::TimePoint since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

const char* wish_word(BarWish wish) { return wish == BarWish::open ? "open" : "closed"; }

}  // namespace

EditorStateSources program_editor_state_sources(webview::FrameBus frames, ExtensionClient extension,
                                                SessionScriptRunner scripts, workspace::EditorRoute route) {
  // Each function holds its own copy of the bus, the client, the runner and the route, for as long
  // as the sources live.
  auto bus = std::make_shared<const webview::FrameBus>(std::move(frames));
  auto client = std::make_shared<const ExtensionClient>(std::move(extension));
  auto runner = std::make_shared<const SessionScriptRunner>(std::move(scripts));
  auto editor = std::make_shared<const workspace::EditorRoute>(std::move(route));
  return EditorStateSources{
      .http_status = &http_status_default,
      .editor_run = [editor](const std::string& command,
                             std::uint64_t limit_secs) { return editor_run_on(*editor, command, limit_secs); },
      .velk_run = [runner](const std::string& command) { return runner->exec(command); },
      .sweep = [bus](std::string script) { return webview::cdp_eval_collect_all(*bus, {}, std::move(script)); },
      .conversations = [bus, client, runner] { return claude_conversations(*bus, *client, false, false, *runner); },
      .vscode_command = [client](const std::string& command) {
        (void)client->command(command, std::nullopt, false);
      },
      .close_empty_groups = [bus, client] { return claude_close_empty_groups(*bus, *client); },
      .post_json = &post_json_default};
}

EditorState::EditorState(Boundaries boundaries) : EditorState(std::move(boundaries), Options{}) {}

EditorState::EditorState(Boundaries boundaries, Options options)
    : sources_(std::make_shared<const EditorStateSources>(std::move(boundaries.sources))),
      clock_(boundaries.clock),
      options_(options) {}

// A workspace program's printed JSON; the fallback when it failed or printed something else.
boost::asio::awaitable<json> EditorState::workspace_json(std::string name, std::string_view program, json fallback) {
  auto run = [sources = sources_, command = program_command(program)] { return sources->velk_run(command); };
  const workspace::ExecResult result = co_await base::post_blocking(std::move(name), std::move(run));
  if (!result) co_return fallback;
  co_return parsed(*result).value_or(std::move(fallback));
}

boost::asio::awaitable<std::optional<long>> EditorState::probe_http(std::string url, std::chrono::milliseconds limit) {
  auto get = [sources = sources_, url = std::move(url), limit] { return sources->http_status(url, limit); };
  co_return co_await base::post_blocking("editor state probe", std::move(get));
}

BarWish bar_wish(const json& body, const char* member) {
  if (!body.is_object()) return BarWish::none;
  const auto found = body.find(member);
  if (found == body.end()) return BarWish::none;
  if (found->is_boolean()) return found->get<bool>() ? BarWish::open : BarWish::closed;
  if (!found->is_string()) return BarWish::none;
  const std::string& word = found->get_ref<const std::string&>();
  if (word == "open") return BarWish::open;
  if (word == "close" || word == "closed") return BarWish::closed;
  return BarWish::none;
}

SweepFold fold_sweep(const std::vector<webview::CollectedAnswer>& rows) {
  SweepFold fold;
  fold.layout = json{{"groups", 0}, {"empty_groups", 0}, {"detail", json::array()}};
  for (const webview::CollectedAnswer& row : rows) {
    if (row.value.empty()) continue;
    const std::optional<json> value = parsed(row.value);
    if (!value || !value->is_object()) continue;
    if (const auto c = value->find("c"); c != value->end() && !c->is_null()) {
      const std::int64_t inputs = integer_member(*c, "inputs");
      const std::int64_t buttons = integer_member(*c, "buttons");
      fold.inputs += inputs;
      fold.buttons += buttons;
      fold.per_context.push_back({{"ctx", row.ctx}, {"origin", row.origin}, {"inputs", inputs}, {"buttons", buttons}});
    }
    if (const auto l = value->find("l"); l != value->end() && !l->is_null()) {
      if (integer_member(fold.layout, "groups") == 0) fold.layout = *l;
    }
  }
  return fold;
}

json bars_from_rows(const std::vector<webview::CollectedAnswer>& rows) {
  for (const webview::CollectedAnswer& row : rows) {
    const std::optional<json> value = parsed(row.value);
    if (!value || !value->is_object()) continue;
    const auto l = value->find("l");
    if (l == value->end() || !l->is_object()) continue;
    if (const auto bars = l->find("bars"); bars != l->end()) return *bars;
  }
  return nullptr;
}

std::string lifecycle_phase(bool code_server_up, bool extension_activated) {
  if (code_server_up && extension_activated) return "ready";
  if (code_server_up) return "editor-up";
  return "starting";
}

boost::asio::awaitable<json> EditorState::extension_registry() {
  json fallback = json::object();
  fallback["found"] = false;
  co_return co_await workspace_json("extension registry", extension_registry_script_source(), std::move(fallback));
}

boost::asio::awaitable<json> EditorState::conversations_disk() {
  json fallback = json::array();
  co_return co_await workspace_json("conversations on disk", conversations_disk_script_source(), std::move(fallback));
}

boost::asio::awaitable<json> EditorState::state(bool fast) {
  const auto& sources = sources_;
  const Options* timing = &options_;
  const base::PortConfig ports = base::get_runtime_ports();

  const std::optional<long> code_server =
      co_await probe_http(fmt::format("http://{}:{}/healthz", ports.hostname, ports.code_server),
                          timing->code_server_limit);
  const bool code_server_up = code_server && *code_server < 500;

  auto health = [sources, limit = timing->extension_limit_secs] {
    return sources->editor_run("curl -s -m 2 http://127.0.0.1:8821/health", limit);
  };
  const workspace::ExecResult extension = co_await base::post_blocking("extension health", std::move(health));
  const bool extension_activated = extension && extension->find("\"ok\":true") != std::string::npos;

  const std::optional<long> cdp =
      co_await probe_http(fmt::format("http://{}:{}/json", ports.hostname, ports.cdp), timing->cdp_limit);
  const bool cdp_attached = cdp.has_value();

  const base::TimePoint sweep_start = clock_.now();
  const std::vector<webview::CollectedAnswer> rows = co_await sources->sweep(esm_combined_js(""));
  const std::int64_t sweep_ms = elapsed_ms(clock_, sweep_start);
  SweepFold fold = fold_sweep(rows);

  const base::TimePoint reads_start = clock_.now();
  json extension_registry = json{{"skipped", true}};
  json disk = json::array();
  if (!fast) {
    extension_registry = co_await this->extension_registry();
    disk = co_await conversations_disk();
  }
  const std::int64_t reads_ms = elapsed_ms(clock_, reads_start);

  const json merged = co_await sources->conversations();
  json conversations = json::array();
  if (merged.is_object() && merged.contains("conversations")) conversations = merged["conversations"];

  const bool normalize_needed = integer_member(fold.layout, "empty_groups") >= 1;
  co_return json{
      {"ok", true},
      {"lifecycle",
       {{"phase", lifecycle_phase(code_server_up, extension_activated)},
        {"code_server_up", code_server_up},
        {"extension_activated", extension_activated},
        {"cdp_attached", cdp_attached}}},
      {"layout", std::move(fold.layout)},
      {"census",
       {{"visible_inputs_all_contexts", fold.inputs},
        {"submit_buttons_all_contexts", fold.buttons},
        {"per_context", std::move(fold.per_context)},
        {"safe_to_type", fold.inputs == 1}}},
      {"conversations", std::move(conversations)},
      {"conversations_disk", std::move(disk)},
      {"extension", std::move(extension_registry)},
      {"normalize_needed", normalize_needed},
      {"timings_ms", {{"cdp_sweep", sweep_ms}, {"distro_reads", reads_ms}}},
      {"fast", fast},
      {"_hints", {{"note", kStateNote}}},
      {"related", {"/editor/normalize", "/editor/audit-prompt", "/claude/conversations", "/claude/tabs/activate"}}};
}


boost::asio::awaitable<json> EditorState::normalize(std::optional<std::int64_t> activate_ordinal) {
  const auto& sources = sources_;
  json cleaned = co_await sources->close_empty_groups();
  json activated = nullptr;
  if (activate_ordinal) {
    const base::PortConfig ports = base::get_runtime_ports();
    auto post = [sources, url = fmt::format("http://{}:{}/claude/tabs/activate", ports.hostname, ports.control),
                 body = json{{"index", *activate_ordinal}}.dump()] { return sources->post_json(url, body); };
    if (co_await base::post_blocking("claude tab activation", std::move(post))) activated = *activate_ordinal;
  }
  co_return json{{"ok", true},
                 {"cleaned", std::move(cleaned)},
                 {"activated_ordinal", std::move(activated)},
                 {"_hints", {{"note", kNormalizeNote}, {"related", {"/editor/state"}}}}};
}

boost::asio::awaitable<json> EditorState::read_bars() {
  const auto& sources = sources_;
  co_return bars_from_rows(co_await sources->sweep(esm_combined_js("")));
}

boost::asio::awaitable<json> EditorState::set_bars(BarWish primary, BarWish secondary) {
  struct Bar {
    const char* key;
    BarWish wish;
    const char* toggle;
  };
  const Bar bars[] = {{"primary", primary, "workbench.action.toggleSidebarVisibility"},
                      {"secondary", secondary, "workbench.action.toggleAuxiliaryBar"}};
  const auto& sources = sources_;

  const json before = co_await read_bars();
  json actions = json::array();
  for (const Bar& bar : bars) {
    if (bar.wish == BarWish::none) continue;
    if (before.is_object() && before.contains(bar.key) && before[bar.key].is_boolean() &&
        before[bar.key].get<bool>() == (bar.wish == BarWish::open)) {
      continue;
    }
    auto toggle = [sources, command = std::string(bar.toggle)] { sources->vscode_command(command); };
    co_await base::post_blocking("side bar toggle", std::move(toggle));
    actions.push_back(fmt::format("{} -> {}", bar.key, wish_word(bar.wish)));
  }
  co_await clock_.sleep_for(options_.bars_settle);
  const json after = co_await read_bars();

  bool ok = after.is_object();
  for (const Bar& bar : bars) {
    if (bar.wish == BarWish::none || !ok) continue;
    ok = after.contains(bar.key) && after[bar.key].is_boolean() &&
         after[bar.key].get<bool>() == (bar.wish == BarWish::open);
  }
  co_return json{{"ok", ok},
                 {"before", before},
                 {"after", after},
                 {"actions", std::move(actions)},
                 {"_hints", {{"note", kBarsNote}}},
                 {"related", {"/editor/state", "/editor/normalize"}}};
}

}  // namespace td::ai
