#include "ai/tabs/tab_close.h"

#include "base/clock.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "ai/pages/census_script.h"
#include "ai/pages/workbench_eval.h"
#include "ai/tabs/scripts.h"
#include "ai/tabs/tab_locate.h"
#include "base/base64.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/extension_http.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kExactVia = "velk-vscode tabs/close (exact resource)";
constexpr std::string_view kExtensionVia = "velk-vscode /tabs/close";

std::string literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string text_of(const json& object, const char* name) { return base::json_text_or(object, name, ""); }

// One exchange with the editor extension the client reaches; the body whatever the status, or the
// failure's text.
std::expected<std::string, std::string> exchange(const ExtensionClient& extension, std::string method, std::string path,
                                                 std::optional<json> body, std::uint64_t limit_ms) {
  workspace::ExtensionExchange request;
  request.method = std::move(method);
  request.port = extension.port();
  request.path = std::move(path);
  if (body) request.json_body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  request.total_limit = std::chrono::milliseconds(limit_ms);
  const auto peers = extension.peers();
  auto answer = workspace::extension_exchange(*peers, request);
  if (!answer) return std::unexpected(answer.error().text);
  return std::move(answer->body);
}

// The blocking job holds its own copy of the client: the caller's may go while it runs.
boost::asio::awaitable<std::expected<std::string, std::string>> extension_call(const ExtensionClient& extension,
                                                                              std::string method, std::string path,
                                                                              std::optional<json> body,
                                                                              std::uint64_t limit_ms) {
  return base::post_blocking("velk-vscode tab close", [extension, method = std::move(method), path = std::move(path),
                                                       body = std::move(body), limit_ms] {
    return exchange(extension, method, path, body, limit_ms);
  });
}

boost::asio::awaitable<std::int64_t> workbench_tab_count(const webview::FrameBus& frames) {
  co_return read_tab_count(
      co_await ai_threads_workbench_eval(frames, webview::GateContext{}, std::string(tab_count_script())));
}

// How many workbench tabs carry the resource; nothing when the strip could not be read.
boost::asio::awaitable<std::optional<std::size_t>> workbench_exact_count(const webview::FrameBus& frames,
                                                                         std::string resource) {
  const auto resources = co_await ai_threads_tab_resources_opt(frames);
  if (!resources) co_return std::nullopt;
  co_return count_exact(*resources, resource);
}

bool non_negative_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::string last_line(std::string_view output) {
  const std::string_view text = base::trim_white_space(output);
  const auto newline = text.rfind('\n');
  return std::string(base::trim_white_space(newline == std::string_view::npos ? text : text.substr(newline + 1)));
}

}  // namespace

std::string_view tab_count_script() { return "document.querySelectorAll('.editor-group-container .tab').length"; }

std::string tab_close_script(std::string_view resource) {
  return std::string(script_body(tab_close_script_source())) + "(" + literal(resource) + ")";
}

std::string_view terminate_confirm_script() {
  static const std::string script = std::string(script_body(terminate_confirm_script_source())) + "()";
  return script;
}

std::int64_t read_tab_count(const std::optional<std::string>& answer) {
  if (!answer) return -1;
  std::string_view text = base::trim_white_space(*answer);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::size_t count_exact(const std::vector<std::string>& resources, std::string_view resource) {
  return static_cast<std::size_t>(std::ranges::count(resources, resource));
}

std::optional<std::pair<std::size_t, std::size_t>> codex_resource_counts(const json& list, std::string_view resource) {
  if (!list.is_object() || !list.contains("tabs") || !list["tabs"].is_array()) return std::nullopt;
  std::size_t exact = 0;
  std::size_t containing = 0;
  for (const json& tab : list["tabs"]) {
    if (!tab.is_object() || !tab.contains("resource") || !tab["resource"].is_string()) continue;
    const std::string& name = tab["resource"].get_ref<const std::string&>();
    if (name == resource) ++exact;
    if (name.find(resource) != std::string::npos) ++containing;
  }
  return std::pair{exact, containing};
}

bool looks_like_uuid(std::string_view text) { return text.size() == 36 && std::ranges::count(text, '-') == 4; }

std::optional<std::uint64_t> tid_group_filter(std::string_view tid) {
  if (!tid.starts_with('g')) return std::nullopt;
  std::string_view digits = tid.substr(1);
  if (const auto t = digits.find('t'); t != std::string_view::npos) digits = digits.substr(0, t);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<json> extension_close_body(const json& list, std::string_view kind, std::string_view label,
                                         std::string_view tid, std::string_view resource) {
  if (!list.is_object() || !list.contains("tabs") || !list["tabs"].is_array()) return std::nullopt;
  const std::optional<std::uint64_t> group = tid_group_filter(tid);
  std::vector<const json*> matches;
  for (const json& row : list["tabs"]) {
    if (!row.is_object() || text_of(row, "kind") != kind || !row.contains("kind") || !row["kind"].is_string()) {
      continue;
    }
    if (!row.contains("label") || !row["label"].is_string() || row["label"].get_ref<const std::string&>() != label) {
      continue;
    }
    if (group) {
      const json index = row.value("groupIndex", json());
      if (!non_negative_integer(index) || index.get<std::uint64_t>() != *group) continue;
    }
    matches.push_back(&row);
  }
  const json* chosen = nullptr;
  bool by_resource = false;
  if (looks_like_uuid(resource)) {
    std::vector<const json*> narrowed;
    for (const json* row : matches) {
      if (text_of(*row, "resource").find(resource) != std::string::npos) narrowed.push_back(row);
    }
    if (narrowed.size() == 1) {
      chosen = narrowed.front();
      by_resource = true;
    }
  }
  if (!chosen && matches.size() == 1) chosen = matches.front();
  if (!chosen) return std::nullopt;
  const json index = chosen->value("groupIndex", json());
  if (!non_negative_integer(index)) return std::nullopt;
  json body{{"label", label}, {"kind", kind}, {"group", index.get<std::uint64_t>() + 1}};
  if (by_resource) body["resource_contains"] = resource;
  return body;
}

bool terminal_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

std::string terminal_list_command(std::uint16_t port) {
  return fmt::format("curl -sf -m 4 http://127.0.0.1:{}/terminal/tui/list", port);
}

std::string terminal_dispose_command(std::uint16_t port, std::string_view id) {
  const std::string body = json{{"id", std::string(id)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return fmt::format(
      "echo {} | base64 -d | curl -sf -m 6 -X POST http://127.0.0.1:{}/terminal/tui/dispose "
      "-H 'Content-Type: application/json' --data-binary @-",
      base::base64_encode(body), port);
}

std::optional<std::string> terminal_id_for(std::string_view output, std::string_view name) {
  const json list = json::parse(last_line(output), nullptr, false);
  if (!list.is_object() || !list.contains("terminals") || !list["terminals"].is_array()) return std::nullopt;
  for (const json& terminal : list["terminals"]) {
    if (!terminal.is_object() || !terminal.contains("name") || terminal["name"] != json(std::string(name))) continue;
    const std::string id = text_of(terminal, "id");
    if (!terminal_id_valid(id)) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

bool terminal_disposed(std::string_view output) {
  const json answer = json::parse(last_line(output), nullptr, false);
  return answer.is_object() && answer.value("disposed", json()) == json(true);
}

boost::asio::awaitable<std::expected<json, Refusal>> close_tab_by_resource(const webview::FrameBus& frames,
                                                                           std::string resource, TabCloseTiming timing,
                                                                           base::Clock& clock) {
  const std::int64_t before = co_await workbench_tab_count(frames);
  // The total alone cannot tell this tab's close from another tab closing meanwhile: the number
  // carrying this very resource has to drop as well.
  const std::optional<std::size_t> carrying_before = co_await workbench_exact_count(frames, resource);
  const std::optional<std::string> clicked =
      co_await ai_threads_workbench_eval(frames, webview::GateContext{}, tab_close_script(resource));
  if (clicked.value_or("") != "clicked") {
    const std::string result = clicked.value_or("");
    co_return std::unexpected(Refusal{RefusalCode::close_not_clicked,
                                      fmt::format("could not close the tab for '{}': {}", resource, result), nullptr,
                                      {{"resource", resource}, {"result", result}}});
  }
  std::int64_t after = -1;
  std::optional<std::size_t> carrying_after;
  const auto gone = [&] {
    return after >= 0 && after < before && carrying_before && carrying_after && *carrying_after < *carrying_before;
  };
  for (int poll = 0; poll < timing.click_polls; ++poll) {
    co_await clock.sleep_for(timing.click_gap);
    after = co_await workbench_tab_count(frames);
    carrying_after = co_await workbench_exact_count(frames, resource);
    if (gone()) break;
  }
  co_return json{{"ok", before >= 0 && gone()}, {"resource", resource}, {"tabs_before", before}, {"tabs_after", after}};
}

boost::asio::awaitable<json> ai_threads_close_tab_by_resource(const webview::FrameBus& frames, std::string resource,
                                                              TabCloseTiming timing, base::Clock& clock) {
  co_return answer_of(co_await close_tab_by_resource(frames, std::move(resource), timing, clock));
}

boost::asio::awaitable<std::expected<json, Refusal>> close_codex_tab_exact(const ExtensionClient& extension,
                                                                           std::string resource, TabCloseTiming timing,
                                                                           base::Clock& clock) {
  const auto listed = co_await extension_call(extension, "GET", "/tabs", std::nullopt, timing.exact_limit_ms);
  if (!listed) {
    co_return std::unexpected(Refusal{RefusalCode::tabs_unread, fmt::format("velk-vscode /tabs: {}", listed.error())});
  }
  const auto counts = codex_resource_counts(json::parse(*listed, nullptr, false), resource);
  if (!counts) {
    // An answer without a tab list says nothing about how many tabs carry the resource.
    co_return std::unexpected(Refusal{RefusalCode::tabs_no_list,
                                      "velk-vscode /tabs: the answer holds no tab list, so none was closed", nullptr,
                                      {{"resource", resource}}});
  }
  if (counts->first != 1 || counts->second != 1) {
    co_return std::unexpected(
        Refusal{RefusalCode::tab_not_unique,
                fmt::format("{} tabs have this exact resource and {} contain it, so none was closed", counts->first,
                            counts->second),
                nullptr,
                {{"resource", resource}}});
  }
  json body{{"kind", "codex"}, {"resource_contains", resource}};
  const auto closed = co_await extension_call(extension, "POST", "/tabs/close", std::move(body), timing.exact_limit_ms);
  if (!closed) {
    co_return std::unexpected(
        Refusal{RefusalCode::close_failed, fmt::format("velk-vscode /tabs/close: {}", closed.error())});
  }
  for (int check = 0; check < timing.exact_checks; ++check) {
    co_await clock.sleep_for(timing.exact_gap);
    const auto now = co_await extension_call(extension, "GET", "/tabs", std::nullopt, timing.exact_limit_ms);
    if (!now) continue;
    const auto still = codex_resource_counts(json::parse(*now, nullptr, false), resource);
    // An answer without a tab list does not show the tab gone: only a list without it does.
    if (still && still->first == 0) co_return json{{"ok", true}, {"via", kExactVia}, {"resource", resource}};
  }
  co_return std::unexpected(Refusal{RefusalCode::tab_still_open, "the tab was still open after the close", nullptr,
                                    {{"resource", resource}}});
}

boost::asio::awaitable<std::optional<json>> ai_threads_close_via_extension(const ExtensionClient& extension,
                                                                          std::string kind, std::string label,
                                                                          std::string tid, std::string resource,
                                                                          TabCloseTiming timing) {
  if (kind.empty()) co_return std::nullopt;
  const auto listed = co_await extension_call(extension, "GET", "/tabs", std::nullopt, timing.extension_limit_ms);
  if (!listed) co_return std::nullopt;
  std::optional<json> body =
      extension_close_body(json::parse(*listed, nullptr, false), kind, label, tid, resource);
  if (!body) co_return std::nullopt;
  const auto closed = co_await extension_call(extension, "POST", "/tabs/close", std::move(*body), timing.extension_limit_ms);
  if (!closed) co_return std::nullopt;
  const json answer = json::parse(*closed, nullptr, false);
  if (!answer.is_object() || answer.value("ok", json()) != json(true)) co_return std::nullopt;
  const json count = answer.value("closed", json());
  if (!count.is_number_integer() || count.get<std::int64_t>() != 1) co_return std::nullopt;
  base::log("[ai-threads] close: '{}' ({}) closed through VS Code's API (velk-vscode /tabs/close)", label, kind);
  co_return json{{"ok", true}, {"via", kExtensionVia}, {"closed", 1}};
}

}  // namespace td::ai
