#include "ai/wiki/wiki_issue_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/thread_stores.h"
#include "ai/wiki/engine_reach.h"
#include "ai/wiki/issue_delivery.h"
#include "ai/wiki/issue_monitor.h"
#include "ai/wiki/wiki_access.h"
#include "ai/wiki/wiki_names.h"
#include "core/ai/wiki_thread_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

std::string text_member(const json& body, const char* name) {
  const json* found = control::readers::member(body, name);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

std::string decoded_query(std::string_view query, std::string_view key) {
  const auto value = control::readers::query_value(query, key);
  return value ? ai_threads_urldecode(*value) : std::string();
}

boost::asio::awaitable<DispatchResult> get_issue_queue(RouteCall& call) {
  if (control::readers::query_value(call.query, control::readers::kKey)) {
    const std::string key = decoded_query(call.query, control::readers::kKey);
    co_return ok_json({{"items", json(ai_threads_issue_queue_for(key))}, {"key", key}, {"ok", true}});
  }
  json queues = json::object();
  for (auto& [key, items] : ai_threads_issue_queue()) queues[key] = json(std::move(items));
  // The monitor's whole view beside the queue: which thread watches which repository and how its
  // polls went.
  auto read_links = [] { return ai_threads_repo_links(); };
  const json links = co_await base::post_blocking("issue-queue links", std::move(read_links));
  co_return ok_json({{"links", links},
                     {"ok", true},
                     {"queued", queues},
                     {"queues", queues},
                     {"watch", ai_threads_watch_stats()}});
}

// The monitor's routes are bound to the monitor made in entry/.
boost::asio::awaitable<DispatchResult> post_issue_inject(WikiIssueMonitor& monitor, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::string key = text_member(*body, "key");
  if (key.empty()) {
    const std::string ai = text_member(*body, "ai");
    const std::string sid = text_member(*body, "sid");
    if (!ai.empty() && !sid.empty()) key = fmt::format("{}:{}", ai, sid);
  }
  if (key.empty()) co_return ok_json({{"error", "pass key (\"<ai>:<sid>\") or ai + sid"}, {"ok", false}});
  const auto notif_id = control::readers::whole_number(control::readers::member(*body, "notif_id"));
  json answer = answer_of(co_await monitor.deliver(key, notif_id));
  if (answer.is_object() && answer.value("ok", json()) == json(true)) {
    // The thread list shows the shorter queue once a census has run; the caller does not wait.
    auto refresh = [refresher = census_refresher().get()]() -> boost::asio::awaitable<void> {
      co_await refresher->refresh();
    };
    base::spawn_task("wiki-issue-census", std::move(refresh));
  }
  co_return ok_json(answer);
}

boost::asio::awaitable<DispatchResult> get_wiki_repos(WikiIssueMonitor& monitor, RouteCall& call) {
  const std::string query = decoded_query(call.query, control::readers::kQ);
  const json answer = (co_await monitor.wiki().get(wiki_repos_path(query))).value_or(json());
  json repos = json::array();
  const json* list = control::readers::member(answer, "results");
  if (!list || !list->is_array()) list = control::readers::member(answer, "pages");
  if (list && list->is_array()) {
    for (const json& page : *list) {
      const json* owner = control::readers::member(page, "owner");
      const json* slug = control::readers::member(page, "slug");
      if (!owner || !owner->is_string() || !slug || !slug->is_string()) continue;
      const json* title = control::readers::member(page, "title");
      const json* type = control::readers::member(page, "type");
      repos.push_back({{"repo", fmt::format("{}/{}", owner->get<std::string>(), slug->get<std::string>())},
                       {"title", title ? *title : json()},
                       {"type", type ? *type : json()}});
    }
  }
  co_return ok_json({{"ok", true}, {"q", query}, {"repos", std::move(repos)}});
}

}  // namespace

std::string wiki_repos_path(std::string_view query) {
  const std::string_view trimmed = base::trim_white_space(query);
  if (trimmed.empty()) return "/api/v1/pages?limit=20&sort=recent";
  return fmt::format("/api/v1/search?q={}&limit=10", wiki_query_encode(trimmed));
}

void install_wiki_issue_routes(WikiIssueMonitor& monitor) {
  control::install_route_handlers({
      {control::keys::kGetAiThreadsIssueQueue, &get_issue_queue},
      {control::keys::kPostAiThreadsIssueInject, control::bind_route(&post_issue_inject, monitor)},
      {control::keys::kGetAiThreadsWikiRepos, control::bind_route(&get_wiki_repos, monitor)},
  });
}

}  // namespace td::ai
