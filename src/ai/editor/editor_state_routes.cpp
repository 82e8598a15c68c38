#include "ai/editor/editor_state_routes.h"

#include "ai/editor/editor_state.h"
#include "core/ai/setting_changes.h"
#include "base/json_read.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "shell/app_shell.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kNoBars = "pass primary and/or secondary as \"open\"|\"close\" (or true/false)";
constexpr std::string_view kChangesNote =
    "Surface-originated setting changes since ?since=<seq>. The settings window polls this while open and reconciles "
    "its store so its controls stay live.";
constexpr std::string_view kRebroadcastNote =
    "Recorded for GET /settings/external-changes, which the settings window polls while open, and emitted as the page "
    "event td-setting-external.";

// The state routes are bound to the editor state made in entry/.
boost::asio::awaitable<DispatchResult> get_state(EditorState& state, RouteCall& call) {
  const bool fast = call.query_has("fast=1") || call.query_has("fast=true");
  co_return ok_json(co_await state.state(fast));
}

boost::asio::awaitable<DispatchResult> post_bars(EditorState& state, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const BarWish primary = bar_wish(*body, "primary");
  const BarWish secondary = bar_wish(*body, "secondary");
  if (primary == BarWish::none && secondary == BarWish::none) {
    co_return ok_json({{"ok", false}, {"error", kNoBars}});
  }
  co_return ok_json(co_await state.set_bars(primary, secondary));
}

boost::asio::awaitable<DispatchResult> post_normalize(EditorState& state, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return ok_json(co_await state.normalize(control::readers::whole_number(control::readers::member(*body, "activate_ordinal"))));
}

boost::asio::awaitable<DispatchResult> get_external_changes(EditorState& state, RouteCall& call) {
  const SettingChangesSince since = state.setting_changes().since(since_from_query(call.query));
  json changes = json::array();
  for (const SettingChange& change : since.changes) {
    changes.push_back({{"seq", change.seq}, {"key", change.key}, {"value", change.value}});
  }
  co_return ok_json({{"ok", true},
                     {"seq", since.seq},
                     {"changes", std::move(changes)},
                     {"_hints", {{"note", kChangesNote}, {"related", {"/settings/rebroadcast"}}}}});
}

boost::asio::awaitable<DispatchResult> post_rebroadcast(EditorState& state, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const json* key = base::json_member(*body, "key");
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) {
    co_return ok_json({{"ok", false}, {"error", "missing 'key'"}});
  }
  const json value = body->contains("value") ? (*body)["value"] : json(nullptr);
  // The event first, so that a window listening live has it before a poller can see the record.
  if (call.app) {
    try {
      call.app->emit("td-setting-external", json{{"key", *key}, {"value", value}});
    } catch (...) {
      // An event that cannot be sent is ignored; the record below still carries the change.
    }
  }
  state.setting_changes().record(key->get<std::string>(), value);
  co_return ok_json({{"ok", true},
                     {"_hints",
                      {{"note", kRebroadcastNote}, {"related", {"/settings/external-changes", "/ui/invoke"}}}}});
}

}  // namespace

void install_editor_state_routes(EditorState& state) {
  control::install_route_handlers({{control::keys::kGetEditorState, control::bind_route(&get_state, state)},
                                   {control::keys::kPostEditorBars, control::bind_route(&post_bars, state)},
                                   {control::keys::kPostEditorNormalize, control::bind_route(&post_normalize, state)},
                                   {control::keys::kGetSettingsExternalChanges, control::bind_route(&get_external_changes, state)},
                                   {control::keys::kPostSettingsRebroadcast, control::bind_route(&post_rebroadcast, state)}});
}

}  // namespace td::ai
