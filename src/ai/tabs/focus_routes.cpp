#include "ai/tabs/focus_routes.h"

#include <limits>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/pages/workbench_eval.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

bool answer_ok(const json& answer) { return answer.is_object() && answer.value("ok", json()) == json(true); }

// A non-negative JSON integer; 1.5, -1, "2" and the like are none.
std::optional<std::int64_t> index_member(const json& body, const char* name) {
  const auto value = control::readers::whole_number(control::readers::member(body, name));
  return value && *value >= 0 ? value : std::nullopt;
}

// The `res` of the cached row with that tab id; empty when there is none.
std::string cached_resource(ThreadCacheStores& cache, const base::Clock& clock, const std::string& tid) {
  const auto tree = ai_threads_cache_get(cache, kLastCensusAge, clock);
  if (!tree || !tree->is_object() || !tree->contains("groups") || !(*tree)["groups"].is_array()) return {};
  for (const auto& group : (*tree)["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const auto& thread : group["threads"]) {
      if (base::json_text(thread, "tid") != tid) continue;
      return base::json_text(thread, "res").value_or("");
    }
  }
  return {};
}

// The routes are bound to the owner made in entry/.
boost::asio::awaitable<DispatchResult> post_focus(FocusRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::optional<std::string> tid = base::json_text(*body, "tid");
  const std::string label = base::json_text(*body, "label").value_or("");
  const std::optional<std::string> sid = base::json_text(*body, "sid");
  if (!tid && label.empty() && !sid) co_return ok_json({{"ok", false}, {"error", "missing 'sid', 'tid', or 'label'"}});

  const auto focus = [&routes](std::optional<std::string> which, std::string text) {
    return ai_threads_focus(routes.clock(), routes.tab_actions(), routes.frames(), routes.extension(), std::move(which),
                            std::move(text));
  };
  json result{{"ok", false}};
  if (tid && !label.empty()) result = co_await focus(tid, label);
  if (!answer_ok(result)) {
    if (sid) {
      const CensusContext context{call.context.ai_threads_intent, {}};
      if (const auto thread = co_await ai_threads_resolve_sid(routes.census(), routes.aliases(), *sid, context)) {
        result = co_await focus(thread->first, thread->second);
      }
    } else {
      result = co_await focus(tid, label);
    }
  }
  if (answer_ok(result) && base::json_true(*body, "highlight")) {
    result["highlight"] =
        (co_await ai_threads_workbench_eval(routes.frames(), {}, std::string(tab_pulse_script()))).value_or("");
  }
  co_return ok_json(result);
}

boost::asio::awaitable<DispatchResult> post_reorder(FocusRoutes& routes, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::optional<std::string> tid = base::json_text(*body, "tid");
  if (const auto sid = base::json_text(*body, "sid")) {
    const CensusContext context{call.context.ai_threads_intent, {}};
    if (const auto thread = co_await ai_threads_resolve_sid(routes.census(), routes.aliases(), *sid, context)) tid = thread->first;
  }
  if (!tid) co_return ok_json({{"ok", false}, {"error", "missing tid or sid"}});
  const std::optional<std::int64_t> to_index = index_member(*body, "to_index");
  if (!to_index) co_return ok_json({{"ok", false}, {"error", "missing to_index"}});

  const std::string resource = cached_resource(routes.refresh().cache, routes.clock(), *tid);
  if (resource.empty()) {
    co_return ok_json({{"ok", false}, {"error", "this tab carries no resource identity yet; focus it once and retry"}});
  }
  // The cached row may be up to an hour old, so the tab at its tid may be another one by now: the
  // tab that is focused, and so moved, is the one carrying the resource, wherever it is now.
  const auto [group, tab] = co_await ai_threads_locate_tab_pos(routes.frames(), resource);
  if (group < 0 || tab < 0) co_return ok_json({{"ok", false}, {"error", "tab not found in the workbench"}});
  const auto focused = co_await ai_threads_focus_tab(routes.clock(), routes.tab_actions(), routes.frames(),
                                                     routes.extension(), fmt::format("g{}t{}", group, tab), "");
  if (!focused || !answer_ok(*focused)) {
    co_return ok_json({{"ok", false}, {"error", "could not focus the tab to move it"}, {"focus", answer_of(focused)}});
  }

  const FocusRoutes::Options* timing = &routes.options();
  co_await routes.clock().sleep_for(timing->before_reorder);
  const auto moved =
      co_await ai_threads_reorder_tab(routes.clock(), routes.frames(), routes.extension(), resource, *to_index,
                                      timing->reorder);
  if (moved && answer_ok(*moved)) {
    reorder_settle_task(routes.frames(), resource, *to_index, routes.refresh(), routes.clock(), timing->settle);
  }
  co_return ok_json(answer_of(moved));
}

}  // namespace

FocusRoutes::FocusRoutes(Boundaries boundaries) : FocusRoutes(boundaries, Options{}) {}

FocusRoutes::FocusRoutes(Boundaries boundaries, Options options)
    : clock_(boundaries.clock),
      frames_(std::move(boundaries.frames)),
      extension_(std::move(boundaries.extension)),
      census_(std::move(boundaries.census)),
      refresh_(std::move(boundaries.refresh)),
      aliases_(boundaries.aliases),
      tab_actions_(std::move(boundaries.tab_actions)),
      options_(options) {}

void install_focus_routes(FocusRoutes& routes) {
  control::install_route_handlers({
      {control::keys::kPostAiThreadsFocus, control::bind_route(&post_focus, routes)},
      {control::keys::kPostAiThreadsReorder, control::bind_route(&post_reorder, routes)},
  });
}

}  // namespace td::ai
