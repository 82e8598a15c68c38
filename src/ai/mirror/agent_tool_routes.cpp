#include "ai/mirror/agent_tool_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "ai/mirror/agent_tools.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::RouteCall;
using nlohmann::json;
namespace readers = control::readers;

// The body's `target` when it is a string; a missing, non-JSON or other body gives "".
boost::asio::awaitable<std::string> body_target(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body || !body->is_object()) co_return std::string();
  const auto it = body->find("target");
  co_return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

json started(const std::string& job, const std::string& target, const char* note) {
  return {{"_hints", {{"note", note}}}, {"job", job}, {"ok", true}, {"target", target}};
}

// The routes that need their owner are bound to the one made in entry/.
boost::asio::awaitable<DispatchResult> post_install(AgentTools& tools, RouteCall& call) {
  const std::string target = co_await body_target(call);
  auto commands = ai_threads_install_command(target);
  if (!commands) co_return control::ok_json({{"error", "unknown target (claude|codex|kimi|hook)"}, {"ok", false}});
  const std::string job = tools.install_job_create(false, target);
  tools.install_spawn({.job = job,
                       .label = target,
                       .target = target,
                       .command = std::move(commands->command),
                       .verify = std::move(commands->verify),
                       .uninstall = false});
  co_return control::ok_json(started(job, target,
                                     "Poll GET /ai-threads/install/log?job=<id>&from=<line#> for the live console; "
                                     "done:true + ok on the final poll."));
}

boost::asio::awaitable<DispatchResult> post_uninstall(AgentTools& tools, RouteCall& call) {
  const std::string target = co_await body_target(call);
  if (target == "claude") {
    co_return control::ok_json({{"error", "claude is the main AI and cannot be uninstalled from here"}, {"ok", false}});
  }
  auto commands = ai_threads_uninstall_command(target);
  if (!commands) co_return control::ok_json({{"error", "unknown target (codex|kimi)"}, {"ok", false}});
  const std::string job = tools.install_job_create(true, target);
  tools.install_spawn({.job = job,
                       .label = "uninstall " + target,
                       .target = target,
                       .command = std::move(commands->command),
                       .verify = std::move(commands->verify),
                       .uninstall = true});
  co_return control::ok_json(started(job, target,
                                     "Same live console contract as install: poll GET "
                                     "/ai-threads/install/log?job=<id>. The workbench needs a reload for a removed "
                                     "extension's icons to disappear."));
}

boost::asio::awaitable<DispatchResult> get_install_log(AgentTools& tools, RouteCall& call) {
  const std::string job(readers::query_value(call.query, readers::kJob).value_or(""));
  const std::uint64_t from = readers::query_from(call.query).value_or(0);
  const auto page = tools.install_job_page(job, from);
  if (!page) co_return control::ok_json({{"error", "unknown job"}, {"ok", false}});
  co_return control::ok_json({{"done", page->done},
                              {"job", job},
                              {"lines", page->lines},
                              {"next", page->next},
                              {"ok", true},
                              {"result_ok", page->ok},
                              {"target", page->target}});
}

boost::asio::awaitable<DispatchResult> get_tools(AgentTools& tools, RouteCall& call) {
  if (!call.query_has("fresh=1")) {
    if (auto cached = tools.tools_cached()) co_return control::ok_json(*cached);
  }
  const auto report = co_await tools.tools_probe();
  if (report && report->is_object() && report->value("ok", json()) == json(true)) tools.tools_cache_store(*report);
  co_return control::ok_json(answer_of(report));
}

}  // namespace

void install_agent_tool_routes(AgentTools& tools) {
  control::install_route_handlers({{control::keys::kPostAiThreadsInstall, control::bind_route(&post_install, tools)},
                                   {control::keys::kPostAiThreadsUninstall, control::bind_route(&post_uninstall, tools)},
                                   {control::keys::kGetAiThreadsInstallLog, control::bind_route(&get_install_log, tools)},
                                   {control::keys::kGetAiThreadsTools, control::bind_route(&get_tools, tools)}});
}

}  // namespace td::ai
