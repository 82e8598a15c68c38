#include "webview/eval/frame_eval.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/loopback_listen.h"
#include "shell/origins.h"

namespace td::webview {
namespace {

using base::trim;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string code_server_pattern(const base::PortConfig& ports) { return fmt::format("localhost:{}", ports.code_server); }

// 0 when the URL has no path beyond its host, else 1.
int path_rank(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return 1;
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return 0;
  std::string_view rest = url.substr(slash + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() || rest == "/" ? 0 : 1;
}

std::string not_found(std::string_view target, const std::vector<std::string>& labels, std::size_t live) {
  return fmt::format("{} (target={}); candidates: {} (linux frame bus, {} frames live)", kNoTargetFrame, target,
                     base::debug_form(labels), live);
}

bool picks(const FrameEval& answer) {
  if (!answer.ok) return false;
  const std::string_view value = trim(answer.value);
  return !(value.empty() || value == "0" || value == "null" || value == "false" || value == "undefined");
}

}  // namespace

std::string_view app_page_host() { return shell::kAppPageHost; }
std::string_view app_page_scheme_origin() { return shell::kAppOrigin; }

boost::asio::awaitable<std::vector<FrameEval>> frame_bus_eval_all(const FrameBus& bus, std::string script,
                                                                  std::vector<std::int64_t> ids,
                                                                  std::uint64_t timeout_secs) {
  if (!bus.evaluate) co_return std::vector<FrameEval>{};
  co_return co_await bus.evaluate(std::move(script), std::move(ids), timeout_secs);
}

bool is_editor_frame(const FrameEval& answer, std::uint16_t code_server_port) {
  const std::string port = fmt::format(":{}", code_server_port);
  return contains(answer.origin, port) || contains(answer.origin, "vscode-webview") || contains(answer.url, port);
}

bool is_held_editor_frame(const FrameEval& answer, std::uint16_t code_server_port) {
  if (!is_editor_frame(answer, code_server_port)) return false;
  if (contains(answer.origin, "vscode-webview")) return true;
  // A page of the editor's port is the editor's only while this process holds the name it was
  // loaded from on that port: until then, whoever else listens there served it.
  const bool opaque = answer.origin.empty() || answer.origin == "null";
  return net::own_loopback_url(opaque ? answer.url : answer.origin);
}

boost::asio::awaitable<std::vector<FrameEval>> frame_bus_eval(const FrameBus& bus, std::string script,
                                                              std::vector<std::int64_t> ids,
                                                              std::uint64_t timeout_secs) {
  auto answers = co_await frame_bus_eval_all(bus, std::move(script), std::move(ids), timeout_secs);
  const std::uint16_t port = bus.current_ports().code_server;
  std::erase_if(answers, [port](const FrameEval& answer) { return !is_held_editor_frame(answer, port); });
  co_return answers;
}

std::vector<std::string> resolve_target_match(std::string_view target, const base::PortConfig& ports) {
  const std::string name = base::to_lower(trim(target));
  if (name == "td" || name == "ui" || name == "nav" || name == "main" || name == "page" || name == "shell") {
    return {std::string(app_page_host()), std::string(kDevPageServer)};
  }
  if (name == "code" || name == "vscode" || name == "editor" || name == "workbench" || name == "code-server") {
    return {code_server_pattern(ports)};
  }
  if (name == "chat" || name == "claude" || name == "webview") return {"vscode-webview", code_server_pattern(ports)};
  if (name == "wiki") return {std::string(kWikiFrameFragment)};
  return {std::string(target)};
}

std::string friendly_label(std::string_view url, const base::PortConfig& ports) {
  if (contains(url, app_page_host()) || contains(url, kDevPageServer)) return "shell";
  if (contains(url, code_server_pattern(ports))) return "workbench";
  if (contains(url, kWikiFrameFragment)) return "wiki";
  if (url.starts_with("vscode-webview")) return "webview";
  return "";
}

std::string candidate_label(std::int64_t ctx, std::string_view url) {
  return fmt::format("{}:{}", ctx, base::utf8_cut(url, 48));
}

nlohmann::json answer_value(const FrameEval& answer) {
  if (answer.json) {
    auto parsed = nlohmann::json::parse(answer.value, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return answer.value;
}

boost::asio::awaitable<std::expected<EvalOutcome, std::string>> frame_bus_eval_in_target(
    const FrameBus& bus, base::PortConfig ports, std::string target, std::optional<std::string> url_filter,
    std::optional<std::size_t> index, std::optional<std::string> pick_script, std::string script,
    TargetEvalLimits limits) {
  auto outcome = co_await frame_bus_eval_in_target_coded(bus, std::move(ports), std::move(target), std::move(url_filter),
                                                         index, std::move(pick_script), std::move(script), limits);
  if (!outcome) co_return std::unexpected(std::move(outcome.error().text));
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::expected<EvalOutcome, TargetMiss>> frame_bus_eval_in_target_coded(
    const FrameBus& bus, base::PortConfig ports, std::string target, std::optional<std::string> url_filter,
    std::optional<std::size_t> index, std::optional<std::string> pick_script, std::string script,
    TargetEvalLimits limits) {
  const auto probe = co_await frame_bus_eval_all(bus, "location.href", {}, limits.probe_secs);

  std::vector<std::string> patterns;
  for (const auto& pattern : resolve_target_match(target, ports)) {
    patterns.push_back(pattern);
    if (contains(pattern, app_page_host())) patterns.emplace_back(app_page_scheme_origin());
    if (pattern.starts_with("localhost:")) patterns.push_back("127.0.0.1:" + pattern.substr(10));
  }

  struct Candidate {
    const FrameEval* frame;
    int match_rank;
  };
  std::vector<Candidate> candidates;
  for (const auto& frame : probe) {
    const bool by_id = std::to_string(frame.ctx) == target;
    const bool by_url = std::ranges::any_of(patterns, [&](const auto& p) { return contains(frame.url, p); });
    const bool by_origin = std::ranges::any_of(patterns, [&](const auto& p) { return contains(frame.origin, p); });
    if (!by_id && !by_url && !by_origin) continue;
    // A page of the editor's port is talked to only while its name there is this process's.
    if (is_editor_frame(frame, ports.code_server) && !is_held_editor_frame(frame, ports.code_server)) continue;
    if (url_filter && !contains(frame.url, *url_filter) && !contains(frame.origin, *url_filter)) continue;
    candidates.push_back({&frame, by_id || by_url ? 0 : 1});
  }
  std::ranges::stable_sort(candidates, {}, [](const Candidate& c) {
    return std::make_tuple(c.match_rank, path_rank(c.frame->url), c.frame->url.size(), c.frame->ctx);
  });
  std::vector<std::string> labels;
  for (const auto& c : candidates) labels.push_back(candidate_label(c.frame->ctx, c.frame->url));

  const FrameEval* chosen = nullptr;
  if (pick_script) {
    std::vector<std::int64_t> ids;
    for (const auto& c : candidates) ids.push_back(c.frame->ctx);
    if (!ids.empty()) {
      const auto answers = co_await frame_bus_eval_all(bus, *pick_script, ids, limits.pick_secs);
      // The best-ranked frame that picks, not the one that answered first: the answers come in
      // as the frames get to them, which on a busy machine is any order.
      for (const auto& c : candidates) {
        const auto answer =
            std::ranges::find_if(answers, [&](const FrameEval& a) { return a.ctx == c.frame->ctx && picks(a); });
        if (answer != answers.end()) {
          chosen = c.frame;
          break;
        }
      }
    }
  } else {
    const std::size_t at = index.value_or(0);
    if (at < candidates.size()) chosen = candidates[at].frame;
  }
  if (!chosen) co_return std::unexpected(TargetMiss{TargetMiss::Kind::no_frame, not_found(target, labels, probe.size())});

  const auto answers =
      co_await frame_bus_eval_all(bus, std::move(script), std::vector<std::int64_t>(1, chosen->ctx), limits.run_secs);
  if (answers.empty()) {
    co_return std::unexpected(
        TargetMiss{TargetMiss::Kind::no_answer, fmt::format("frame {} did not answer (linux frame bus)", chosen->ctx)});
  }
  const FrameEval& answer = answers.front();
  if (!answer.ok) {
    co_return std::unexpected(
        TargetMiss{TargetMiss::Kind::failed, fmt::format("eval error in frame {}: {}", chosen->ctx, answer.value)});
  }
  co_return EvalOutcome{chosen->ctx, chosen->url, std::move(labels), answer_value(answer)};
}

nlohmann::json summarize_targets(const nlohmann::json& targets, const base::PortConfig& ports) {
  nlohmann::json rows = nlohmann::json::array();
  if (!targets.is_array()) return rows;
  auto text = [](const nlohmann::json& t, const char* key) {
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& target : targets) {
    if (!target.is_object()) continue;
    const std::string type = text(target, "type");
    if (type != "page" && type != "iframe" && type != "webview") continue;
    const std::string url = text(target, "url");
    rows.push_back({{"friendly", friendly_label(url, ports)},
                    {"id", text(target, "id")},
                    {"title", text(target, "title")},
                    {"type", type},
                    {"url", url}});
  }
  return rows;
}

}  // namespace td::webview
