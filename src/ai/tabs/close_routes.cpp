#include "ai/tabs/close_routes.h"

#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "ai/census/census_refresh.h"
#include "ai/census/census.h"
#include "ai/pages/workbench_eval.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_locate.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kCloseNote =
    "Close by sid when the tab is a conversation: a sid is stable, while a tid is a position that shifts after every "
    "close or drag. When only a tid is known, also send the label (or res) you saw with it, so a shifted tid is "
    "refused instead of closing another tab.";
constexpr std::string_view kStillOpen =
    "the close control was clicked but the tab is still open (a terminal with a running process asks VS Code's own "
    "confirm dialog first; answer it, or close the tab by hand)";
constexpr std::uint64_t kListLimitSecs = 6;
constexpr std::uint64_t kDisposeLimitSecs = 8;

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

bool is_ok(const json& result) { return result.is_object() && result.value("ok", json()) == json(true); }

struct Refused {
  std::string reason;
  std::string message;
  json extra = json::object();
};

Refused refused(const CloseRefusal& refusal) {
  return std::visit(
      [](const auto& r) -> Refused {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, CloseMissing>) {
          return {"missing", "pass sid (preferred) or tid"};
        } else if constexpr (std::is_same_v<R, CloseNoCensus>) {
          return {"no_census", fmt::format("the open tabs could not be read ({}), so nothing was closed", r.error)};
        } else if constexpr (std::is_same_v<R, CloseNotFound>) {
          return {"not_found", fmt::format("{}; nothing was closed", r.text)};
        } else if constexpr (std::is_same_v<R, CloseContested>) {
          return {"contested", fmt::format("{} open tabs claim this sid, so none was closed", r.claimants.size()),
                  json{{"tabs", r.claimants}}};
        } else if constexpr (std::is_same_v<R, CloseMismatch>) {
          return {"mismatch",
                  fmt::format("the tab at {} now has {} '{}', not '{}' (tabs moved since your census), so it was not "
                              "closed",
                              r.tid, r.field, r.found, r.wanted),
                  json{{"found", {{"tid", r.tid}, {"field", r.field}, {"value", r.found}}}}};
        } else {
          return {"no_identity",
                  fmt::format("the tab at {} ('{}') carries no resource identity in the census, so it cannot be "
                              "closed safely by identity",
                              r.tid, r.label)};
        }
      },
      refusal);
}

workspace::ExecResult run_in_workspace(const workspace::EditorRoute& route, const std::string& command,
                                       std::uint64_t limit_secs) {
  workspace::RouteResult r = route.run(command, limit_secs);
  if (r.kind == workspace::RouteResult::Kind::output) return std::move(r.text);
  if (r.kind == workspace::RouteResult::Kind::failure) return std::unexpected(std::move(r.text));
  return std::unexpected("the workspace command route is not usable: " + r.text);
}

// Through the extension's terminal list and dispose: the dispose answer, or nothing.
boost::asio::awaitable<std::optional<json>> dispose_terminal(const CloseRoutes& routes, std::string label) {
  auto job = [port = routes.boundaries().extension.port] { return port(); };
  const std::uint16_t port = co_await base::post_blocking("velk-vscode port", std::move(job));
  const auto exec = routes.boundaries().terminal_command;
  auto list = [exec, command = terminal_list_command(port)] { return exec(command, kListLimitSecs); };
  const auto listed = co_await base::post_blocking("terminal list", std::move(list));
  if (!listed) co_return std::nullopt;
  const std::optional<std::string> id = terminal_id_for(*listed, label);
  if (!id) co_return std::nullopt;
  auto dispose = [exec, command = terminal_dispose_command(port, *id)] { return exec(command, kDisposeLimitSecs); };
  const auto disposed = co_await base::post_blocking("terminal dispose", std::move(dispose));
  if (!disposed || !terminal_disposed(*disposed)) co_return std::nullopt;
  co_return json{{"ok", true}, {"via", "terminal.tui.dispose"}, {"id", *id}};
}

// Answers the terminate question, then watches for the resource to leave the tab strip.
boost::asio::awaitable<void> confirm_terminal_close(const CloseRoutes& routes, json& result,
                                                    const std::string& resource) {
  const CloseRoutes::Options* timing = &routes.options();
  const std::optional<std::string> answer =
      co_await ai_threads_workbench_eval(routes.boundaries().frames, webview::GateContext{},
                                        std::string(terminate_confirm_script()));
  if (answer.value_or("") != "terminated") {
    result["confirm_dialog"] = answer.value_or("");
    co_return;
  }
  for (int check = 0; check < timing->confirm_checks; ++check) {
    co_await routes.boundaries().clock.sleep_for(timing->confirm_gap);
    const auto resources = co_await ai_threads_tab_resources_opt(routes.boundaries().frames);
    if (resources && count_exact(*resources, resource) == 0) {
      result = json{{"ok", true}, {"via", "tab close + Terminate confirm"}, {"resource", resource}};
      co_return;
    }
  }
}

boost::asio::awaitable<json> close_target(const CloseRoutes& routes, const CloseTarget& target) {
  json result{{"ok", false}};
  if (target.tui) {
    if (auto disposed = co_await dispose_terminal(routes, target.label)) result = std::move(*disposed);
  }
  if (!is_ok(result)) {
    if (codex_exact_resource(target.res)) {
      result =
          answer_of(co_await close_codex_tab_exact(routes.boundaries().extension, target.res, routes.options().close,
                                                   routes.boundaries().clock));
    } else if (auto closed = co_await ai_threads_close_via_extension(routes.boundaries().extension, target.type,
                                                                     target.label, target.tid,
                                                                     target.res, routes.options().close)) {
      result = std::move(*closed);
    } else {
      result = answer_of(co_await close_tab_by_resource(routes.boundaries().frames, target.res,
                                                        routes.options().close, routes.boundaries().clock));
    }
    if (target.tui && !is_ok(result)) co_await confirm_terminal_close(routes, result, target.res);
  }
  co_return result;
}

// Bound to the owner made in entry/.
boost::asio::awaitable<DispatchResult> post_close(CloseRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::optional<std::string> sid = base::json_text(*body, "sid");
  const std::optional<std::string> tid = base::json_text(*body, "tid");
  const std::optional<std::string> label = base::json_text(*body, "label");
  const std::optional<std::string> res = base::json_text(*body, "res");
  const json hints{{"note", kCloseNote}, {"related", json::array({"/ai-threads"})}};

  const CensusContext context{call.context.ai_threads_intent, {}};
  const CloseGate gate = co_await ai_threads_resolve_close(routes.boundaries().census, routes.boundaries().cache,
                                                             routes.boundaries().clock, sid, tid, label, res, context);
  if (const auto* refusal = std::get_if<CloseRefusal>(&gate)) {
    Refused why = refused(*refusal);
    base::log("[ai-threads] close refused ({}): sid={} tid={} label={}: {}", why.reason, base::debug_form(sid),
              base::debug_form(tid), base::debug_form(label), why.message);
    json answer{{"ok", false}, {"refused", why.reason}, {"error", why.message},
                {"sid", or_null(sid)}, {"tid", or_null(tid)}, {"_hints", hints}};
    answer.update(why.extra);
    co_return ok_json(answer);
  }

  const CloseTarget& target = std::get<CloseTarget>(gate);
  const json resolved{{"tid", target.tid},
                      {"sid", target.sid.empty() ? json(nullptr) : json(target.sid)},
                      {"label", target.label},
                      {"res", target.res},
                      {"type", target.type},
                      {"by", target.by}};
  base::log("[ai-threads] close: {} resolved to tab {} '{}' (sid {}, res {})", target.by, target.tid, target.label,
            target.sid.empty() ? std::string("none") : target.sid, target.res);

  json result = co_await close_target(routes, target);
  census_refresh_task(routes.boundaries().refresh, routes.boundaries().clock, routes.options().refresh_delay);

  if (is_ok(result)) {
    co_return ok_json({{"ok", true},
                       {"closed", target.tid},
                       {"resource", target.res},
                       {"resolved", resolved},
                       {"detail", result},
                       {"_hints", hints}});
  }
  co_return ok_json({{"ok", false},
                     {"tid", target.tid},
                     {"resource", target.res},
                     {"resolved", resolved},
                     {"detail", result},
                     {"_hints", hints},
                     {"error", kStillOpen}});
}

}  // namespace

workspace::ExecResult terminal_command_in_workspace(const std::string& command, std::uint64_t limit_secs) {
  return run_in_workspace(workspace::EditorRoute{}, command, limit_secs);
}

TerminalCommand terminal_commands_on(workspace::EditorRoute route) {
  return [route = std::move(route)](const std::string& command, std::uint64_t limit_secs) {
    return run_in_workspace(route, command, limit_secs);
  };
}

void install_close_routes(CloseRoutes& routes) {
  control::install_route_handlers({{control::keys::kPostAiThreadsClose, control::bind_route(&post_close, routes)}});
}

}  // namespace td::ai
