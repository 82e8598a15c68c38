#include "ai/pages/chat_contexts.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "ai/pages/scripts.h"
#include "base/guarded.h"
#include "base/port_config.h"
#include "net/loopback_listen.h"
#include "net/url_parts.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

namespace {

using nlohmann::json;

std::string webview_id_of(const json& value) {
  if (!value.is_object()) return {};
  auto it = value.find("webview_id");
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The editor's answers of one all-frame evaluation.
boost::asio::awaitable<std::vector<webview::CollectedAnswer>> editor_answers(const webview::FrameBus& bus,
                                                                            std::string js,
                                                                            webview::ContextEvalLimits limits) {
  auto answers = co_await webview::cdp_eval_collect_all(bus, webview::GateContext{true}, std::move(js), limits);
  const std::uint16_t port = bus.current_ports().code_server;
  std::erase_if(answers, [port](const webview::CollectedAnswer& a) { return !is_held_editor_origin(a.origin, port); });
  co_return answers;
}

// The frame's answer under the page-access gate already held.
boost::asio::awaitable<std::optional<std::string>> eval_in_frame(const webview::FrameBus& bus, std::int64_t context,
                                                                 std::string script) {
  // Named before the await: g++ 12 may destroy a temporary of a co_await expression twice.
  std::vector<std::int64_t> frames{context};
  const std::uint64_t limit_secs = webview::ContextEvalLimits{}.editor_secs;
  const std::vector<webview::FrameEval> answers =
      co_await webview::frame_bus_eval(bus, std::move(script), std::move(frames), limit_secs);
  for (const webview::FrameEval& answer : answers) {
    if (answer.ok && !answer.value.empty()) co_return answer.value;
  }
  co_return std::nullopt;
}

}  // namespace

std::string_view chat_context_script() { return chat_context_script_source(); }
std::string_view workbench_iframes_script() { return workbench_iframes_script_source(); }

bool is_editor_origin(std::string_view origin, std::uint16_t code_server_port) {
  if (origin.starts_with("vscode-webview://")) return true;
  const auto parts = net::parse_url(origin);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  return net::is_loopback_host(parts->host) && parts->port == code_server_port;
}

bool is_held_editor_origin(std::string_view origin, std::uint16_t code_server_port) {
  if (!is_editor_origin(origin, code_server_port)) return false;
  // A page of the editor's port counts only while this process holds that name on it.
  return origin.starts_with("vscode-webview://") || net::own_loopback_url(origin);
}

std::optional<CtxRoute> CtxRoutes::find(const std::string& webview_id) const {
  std::lock_guard lock(mutex_);
  auto it = by_webview_.find(webview_id);
  if (it == by_webview_.end()) return std::nullopt;
  return it->second;
}

void CtxRoutes::record(const std::string& webview_id, CtxRoute route) {
  std::lock_guard lock(mutex_);
  by_webview_[webview_id] = std::move(route);
}

bool ai_threads_webview_frame_known(const CtxRoutes& routes, const std::string& webview_id) {
  return !webview_id.empty() && routes.find(webview_id).has_value();
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview(const webview::FrameBus& bus,
                                                                             const CtxRoutes& routes,
                                                                             webview::GateContext gate,
                                                                             std::string webview_id,
                                                                             std::string script) {
  const std::optional<CtxRoute> route = webview_id.empty() ? std::nullopt : routes.find(webview_id);
  if (!route) co_return std::nullopt;
  // Named before the await: g++ 12 may destroy a temporary of a co_await expression twice.
  auto in_frame = [&bus, context = route->context, script = std::move(script)](webview::GateContext) mutable {
    return eval_in_frame(bus, context, std::move(script));
  };
  std::optional<std::string> answer = co_await webview::with_cdp_gate(gate, in_frame);
  co_return answer;
}

void apply_shown_ids(std::vector<json>& values, const std::vector<std::string>& answers) {
  std::vector<std::string> shown;
  for (const auto& text : answers) {
    if (!text.starts_with("ids:")) continue;
    std::string_view rest = std::string_view(text).substr(4);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) shown.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    break;
  }
  const auto is_shown = [&](const std::string& id) { return std::ranges::find(shown, id) != shown.end(); };
  const bool any = std::ranges::any_of(values, [&](const json& v) {
    const std::string id = webview_id_of(v);
    return !id.empty() && is_shown(id);
  });
  if (!any) return;
  for (auto& value : values) {
    const std::string id = webview_id_of(value);
    if (id.empty() || !value.is_object() || !value.contains("visible") || is_shown(id)) continue;
    value["visible"] = false;
  }
}

namespace {

// The collection, recording the chat boxes' routes into `routes` when there is one.
boost::asio::awaitable<std::vector<json>> collect_recording(const webview::FrameBus& bus, CtxRoutes* routes,
                                                            std::string js, CollectLimits limits) {
  const auto answers = co_await editor_answers(bus, std::move(js), limits.eval);
  std::vector<json> kept;
  for (const auto& answer : answers) {
    if (answer.value.empty()) continue;
    json value = json::parse(answer.value, nullptr, false);
    if (value.is_discarded()) continue;
    // Only a frame that holds a chat box is the web view's route: its host frame carries the same
    // id in its address, and typing sent there would find no box.
    if (const std::string id = webview_id_of(value);
        routes && !id.empty() && value.value("composer", json()) == json(true)) {
      routes->record(id, CtxRoute{answer.source, answer.ctx});
    }
    kept.push_back(std::move(value));
  }
  const bool check = std::ranges::any_of(kept, [](const json& v) {
    return v.is_object() && v.contains("visible") && !webview_id_of(v).empty();
  });
  if (check) {
    std::vector<std::string> texts;
    for (const auto& answer : co_await editor_answers(bus, std::string(workbench_iframes_script()), limits.eval)) {
      texts.push_back(answer.value);
    }
    apply_shown_ids(kept, texts);
  }
  co_return kept;
}

}  // namespace

boost::asio::awaitable<std::vector<json>> ai_threads_collect_contexts_inner(const webview::FrameBus& bus, std::string js,
                                                                           CollectLimits limits) {
  return collect_recording(bus, nullptr, std::move(js), limits);
}

boost::asio::awaitable<std::vector<json>> ai_threads_collect_contexts_inner(const webview::FrameBus& bus,
                                                                           CtxRoutes& routes, std::string js,
                                                                           CollectLimits limits) {
  return collect_recording(bus, &routes, std::move(js), limits);
}

boost::asio::awaitable<std::vector<json>> ai_threads_collect_contexts(const webview::FrameBus& bus,
                                                                     webview::GateContext gate, std::string js,
                                                                     CollectLimits limits) {
  return webview::with_cdp_gate(gate, [&bus, js = std::move(js), limits](webview::GateContext) mutable {
    return ai_threads_collect_contexts_inner(bus, std::move(js), limits);
  });
}

boost::asio::awaitable<std::vector<json>> ai_threads_collect_contexts(const webview::FrameBus& bus, CtxRoutes& routes,
                                                                     webview::GateContext gate, std::string js,
                                                                     CollectLimits limits) {
  return webview::with_cdp_gate(gate, [&bus, &routes, js = std::move(js), limits](webview::GateContext) mutable {
    return ai_threads_collect_contexts_inner(bus, routes, std::move(js), limits);
  });
}

}  // namespace td::ai
