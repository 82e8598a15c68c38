#include "ai/claude/claude_signin.h"

#include "ai/claude/claude_panel.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/claude/scripts.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "net/http_client.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::uint64_t kScanContexts = 15;
constexpr auto kScanDeadline = std::chrono::seconds(15);
constexpr auto kScanRequestLimit = std::chrono::seconds(3);

// The one remembered signed-in answer of the tool.
base::Guarded<std::optional<std::pair<base::TimePoint, json>>>& auth_cache() {
  // A process-wide cache: the one workspace's tool is signed in or not, whoever asks.
  static base::Guarded<std::optional<std::pair<base::TimePoint, json>>> cache;
  return cache;
}

std::uint64_t elapsed_ms(base::TimePoint start, base::TimePoint now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

boost::asio::awaitable<workspace::ExecResult> run_in_workspace(const ClaudePanel& panel, std::string command) {
  auto run = [run = panel.run(), command = std::move(command)] { return run(command); };
  co_return co_await base::post_blocking("claude-signin", std::move(run));
}

// A page script with its argument object as one JSON literal.
std::string with_args(std::string_view source, const json& args) {
  return fmt::format("({})({})", source, args.dump());
}

json member_or_null(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? json(nullptr) : *found;
}

// An expiry number as milliseconds: the fraction dropped, negatives and non-numbers 0, the largest beyond it.
std::uint64_t expiry_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number < 0 ? 0 : static_cast<std::uint64_t>(number);
  }
  const double number = value.get<double>();
  if (std::isnan(number) || number <= 0) return 0;
  if (number >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

json hint_list(std::initializer_list<std::string_view> paths) {
  json out = json::array();
  for (const auto path : paths) out.push_back(path);
  return out;
}

}  // namespace

bool claude_auth_cache_fresh(base::TimePoint stored, base::TimePoint now) {
  if (now < stored) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored).count() <= 29;
}

void claude_auth_cache_clear() {
  std::lock_guard lock(auth_cache().mutex);
  auth_cache().value.reset();
}

boost::asio::awaitable<std::optional<json>> claude_auth_status_cli(const ClaudePanel& panel) {
  {
    std::lock_guard lock(auth_cache().mutex);
    const auto& entry = auth_cache().value;
    if (entry && claude_auth_cache_fresh(entry->first, panel.clock().now())) co_return entry->second;
  }
  const auto output = co_await run_in_workspace(panel, std::string(kClaudeStatusCommand));
  if (!output) co_return std::nullopt;
  const std::string_view trimmed = base::trim(*output);
  if (trimmed.empty()) co_return std::nullopt;
  json answer = json::parse(trimmed, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("loggedIn")) co_return std::nullopt;
  if (answer["loggedIn"] == json(true)) {
    std::lock_guard lock(auth_cache().mutex);
    auth_cache().value.emplace(panel.clock().now(), answer);
  }
  co_return answer;
}

json claude_credentials_record(const std::string& text, std::uint64_t now_ms) {
  bool token = false;
  bool expired = false;
  std::string email;
  std::string expiry;
  const json file = json::parse(text, nullptr, false);
  if (!file.is_discarded() && file.is_object()) {
    for (const auto& [name, entry] : file.items()) {
      if (!entry.is_object()) continue;
      // Only whether a token is there is looked at: its text is never copied.
      const json* access = entry.contains("accessToken")    ? &entry["accessToken"]
                           : entry.contains("access_token") ? &entry["access_token"]
                                                            : nullptr;
      if (access && access->is_string() && !access->get_ref<const std::string&>().empty()) token = true;
      if (entry.contains("email") && entry["email"].is_string()) email = entry["email"].get<std::string>();
      const json* expires = entry.contains("expiresAt")    ? &entry["expiresAt"]
                            : entry.contains("expires_at") ? &entry["expires_at"]
                                                           : nullptr;
      if (!expires) continue;
      if (expires->is_number()) {
        const std::uint64_t at = expiry_number(*expires);
        expiry = std::to_string(at);
        if (static_cast<double>(now_ms) > static_cast<double>(at)) expired = true;
      } else if (expires->is_string()) {
        expiry = expires->get<std::string>();
      }
    }
  }
  return json{{"ok", true},
              {"authenticated", token && !expired},
              {"has_token", token},
              {"token_valid", token && !expired},
              {"token_expired", expired},
              {"email", email.empty() ? json(nullptr) : json(email)},
              {"expires_at", expiry.empty() ? json(nullptr) : json(expiry)},
              {"file_exists", true}};
}

boost::asio::awaitable<json> claude_auth_check(const ClaudePanel& panel) {
  const base::TimePoint start = panel.clock().now();
  json record;
  if (const auto verdict = co_await claude_auth_status_cli(panel)) {
    const json logged = (*verdict)["loggedIn"];
    const bool signed_in = logged.is_boolean() && logged.get<bool>();
    record = json{{"ok", true},
                  {"authenticated", signed_in},
                  {"has_token", signed_in},
                  {"token_valid", signed_in},
                  {"token_expired", false},
                  {"email", member_or_null(*verdict, "email")},
                  {"subscription_type", member_or_null(*verdict, "subscriptionType")},
                  {"auth_method", member_or_null(*verdict, "authMethod")},
                  {"file_exists", true},
                  {"source", kClaudeStatusSource}};
  } else {
    const auto file = co_await run_in_workspace(panel, std::string(kClaudeCredentialsRead));
    if (!file || file->empty()) {
      record = json{{"ok", true},          {"authenticated", false}, {"has_token", false},
                    {"token_valid", false}, {"token_expired", false}, {"email", nullptr},
                    {"expires_at", nullptr}, {"file_exists", false}};
    } else {
      record = claude_credentials_record(*file, panel.clock().unix_ms());
    }
  }
  record["duration_ms"] = elapsed_ms(start, panel.clock().now());
  co_return record;
}

json claude_auth_status_answer(const std::optional<json>& cli) {
  if (!cli) {
    return json{{"ok", true},
                {"logged_in", nullptr},
                {"determined", false},
                {"source", kClaudeStatusSource},
                {"detail", kAuthUndetermined}};
  }
  return json{{"ok", true},
              {"logged_in", member_or_null(*cli, "loggedIn")},
              {"email", member_or_null(*cli, "email")},
              {"subscription_type", member_or_null(*cli, "subscriptionType")},
              {"auth_method", member_or_null(*cli, "authMethod")},
              {"raw", *cli},
              {"source", kClaudeStatusSource},
              {"_hints",
               {{"note",
                 "Definitive: reads the same creds the chat panel uses. logged_in is authoritative: trust it over "
                 "panel auth-page-state / the creds file parse."},
                {"related", hint_list({"/claude/auth-check", "/claude/detect-state", "/claude/auth-page-state"})}}}};
}

std::string claude_auth_probe_js() {
  return with_args(claude_auth_probe_script_source(), json{{"label", kClaudeSubscriptionLabel}});
}
std::string claude_auth_page_js() {
  return with_args(claude_auth_page_script_source(), json{{"label", kClaudeSubscriptionLabel}});
}
std::string claude_auth_button_js(bool click) {
  return with_args(claude_auth_button_script_source(),
                   json{{"click", click}, {"labels", json::array({kClaudeSubscriptionLabel, kClaudeConsoleLabel})}});
}
std::string claude_auth_button_look_js() {
  return with_args(claude_auth_button_script_source(),
                   json{{"look", true}, {"labels", json::array({kClaudeSubscriptionLabel, kClaudeConsoleLabel})}});
}
std::string claude_auth_signals_js() {
  return with_args(claude_auth_signals_script_source(),
                   json{{"label", kClaudeSubscriptionLabel}, {"console", kClaudeConsoleLabel}});
}

namespace {

// The page's state as the probe in the Claude panel's frame answered it.
std::expected<json, Refusal> auth_page_answer(const std::expected<webview::DemoResult, std::string>& evaluated) {
  if (!evaluated) {
    return std::unexpected(Refusal{
        .code = RefusalCode::panel_unreachable,
        .error = {},
        .hints = {{"note",
                   "Could not reach the Claude panel webview context (workbench not loaded, or no panel state "
                   "matched the probe)."}},
        .members = {{"reachable", false}, {"state", "unknown"}, {"detail", evaluated.error()}},
        .carries_error = false});
  }
  json page = json{{"state", "unknown"}};
  if (evaluated->value.is_string()) {
    json parsed = json::parse(evaluated->value.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) page = std::move(parsed);
  }
  if (!page.is_object()) return page;
  const bool at_gate = page.contains("state") && page["state"] == json("continue-in-browser");
  page["ok"] = true;
  page["reachable"] = true;
  page["at_browser_auth_gate"] = at_gate;
  page["_hints"] = json{
      {"note", fmt::format("state: 'continue-in-browser' = the post-'{}' page: a native browser OAuth window should be "
                           "open; click Authorize there and this page auto-advances to the authed chat. "
                           "'subscription-button' = logged out (call /claude/start-auth first). 'chat' = "
                           "authenticated. oauth_url is the consent URL the extension opened.",
                           kClaudeSubscriptionLabel)},
      {"related", hint_list({"/claude/start-auth", "/claude/authorize-in-browser", "/claude/auth-check"})}};
  return page;
}

}  // namespace

boost::asio::awaitable<std::expected<json, Refusal>> claude_auth_page_state(const webview::FrameBus& frames) {
  co_return auth_page_answer(co_await webview::demo_eval(frames, frames.current_ports(), "workbench",
                                                         claude_auth_probe_js(), claude_auth_page_js()));
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_find_auth_button(const webview::FrameBus& frames,
                                                                            bool click) {
  webview::AcceptTest accept = [](const std::string& answer) { return answer.starts_with("HILITE_"); };
  // A press starts a sign-in in the user's browser: every frame is only asked which button it
  // would take, and the press goes to the first frame that has one, never to two panels at once.
  std::string search = click ? claude_auth_button_look_js() : claude_auth_button_js(false);
  webview::VscodeCapture capture =
      co_await webview::find_in_vscode_contexts_capture(frames, webview::GateContext{}, std::move(search), accept);
  if (click && capture.found) {
    std::vector<std::int64_t> ids{std::int64_t(capture.found->context)};
    const auto pressed = co_await webview::cdp_eval_in_contexts(frames, claude_auth_button_js(true), std::move(ids));
    const std::string answer = pressed.empty() ? std::string() : pressed.front().value;
    if (answer.starts_with("HILITE_")) {
      capture.found->text = answer;
    } else {
      capture.last = answer.empty() ? capture.found->text : answer;
      capture.found.reset();
    }
  }
  if (capture.found) {
    co_return json{{"ok", true},
                   {"button_found", true},
                   {"clicked", click},
                   {"contextIndex", capture.found->context},
                   {"detail", capture.found->text}};
  }
  co_return std::unexpected(
      Refusal{RefusalCode::no_auth_button,
              "Could not find any auth button in the Claude Code panel",
              nullptr,
              {{"button_found", false}, {"clicked", false}, {"buttons_found", capture.last.value_or("")}}});
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_start_auth(const webview::FrameBus& frames) {
  co_return co_await claude_find_auth_button(frames, true);
}

std::optional<json> claude_auth_failure_record(std::uint64_t context, const std::string& answer) {
  const json reply = json::parse(answer, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  const auto value = reply.find("value");
  if (value == reply.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  const json facts = json::parse(value->get<std::string>(), nullptr, false);
  if (facts.is_discarded()) return std::nullopt;
  const bool needs = facts.is_object() && facts.value("needsAuth", json()) == json(true);
  bool long_page = false;
  if (facts.is_object() && facts.contains("bodyLen")) {
    const json& length = facts["bodyLen"];
    if (length.is_number_unsigned()) long_page = length.get<std::uint64_t>() >= 101;
    else if (length.is_number_integer()) long_page = length.get<std::int64_t>() >= 101;
  }
  if (!needs && !long_page) return std::nullopt;
  return json{{"context", context}, {"data", facts}};
}

json claude_auth_failure_answer(const std::vector<json>& records, bool truncated) {
  bool failure = false;
  bool button = false;
  for (const auto& record : records) {
    const json& data = record["data"];
    if (!data.is_object()) continue;
    if (data.value("needsAuth", json()) == json(true)) failure = true;
    if (data.value("authButtonFound", json()) == json(true)) button = true;
  }
  return json{{"ok", true},
              {"scan_truncated", truncated},
              {"auth_failure_detected", failure},
              {"auth_button_visible", button},
              {"contexts_checked", kScanContexts},
              {"contexts_with_content", records.size()},
              {"details", records}};
}

boost::asio::awaitable<json> claude_detect_auth_failure(const base::Clock& clock) {
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string url = fmt::format("http://{}:{}/iframe-eval", ports.hostname, ports.control);
  const std::string script = claude_auth_signals_js();
  const base::TimePoint deadline = clock.now() + kScanDeadline;
  std::vector<json> records;
  bool truncated = false;
  for (std::uint64_t index = 0; index < kScanContexts; ++index) {
    if (clock.now() > deadline) {
      truncated = true;
      base::log("[claude] detect-auth-failure scan hit its 15s deadline at context {} of 15; answering with what it "
                "has",
                index);
      break;
    }
    const std::string body = json{{"js", script}, {"contextIndex", index}}.dump();
    auto ask = [url, body] {
      return net::post_json(url, body, std::chrono::duration_cast<std::chrono::milliseconds>(kScanRequestLimit));
    };
    const auto answer = co_await base::post_blocking("claude-auth-scan", std::move(ask));
    if (!answer) continue;
    if (auto record = claude_auth_failure_record(index, *answer)) records.push_back(std::move(*record));
  }
  co_return claude_auth_failure_answer(records, truncated);
}

namespace {

// The editor command's outcome makes no difference to the scan.
boost::asio::awaitable<void> run_editor_command(const ExtensionClient& extension, std::string command) {
  auto run = [send = extension.command, command = std::move(command)] { (void)send(command, std::nullopt, false); };
  co_await base::post_blocking("claude-detect-state", std::move(run));
}

}  // namespace

boost::asio::awaitable<json> claude_detect_auth_state(const ClaudePanel& panel, bool recover) {
  const ClaudeAuthScanTiming& timing = panel.options().scan;
  const auto state_of = [](const json& result) -> std::string {
    if (result.is_object() && result.contains("state") && result["state"].is_string()) {
      return result["state"].get<std::string>();
    }
    return "unknown";
  };

  // A panel out of reach reads as the state "unknown", not reachable, with no page facts.
  const auto state_of_page = [&state_of](const std::expected<json, Refusal>& page) -> std::string {
    return page ? state_of(*page) : "unknown";
  };
  json steps = json::array();
  auto page = co_await claude_auth_page_state(panel.frames());
  std::string state = state_of_page(page);
  steps.push_back({{"step", "scan /claude/auth-page-state"},
                   {"state", state},
                   {"reachable", page && page->is_object() && page->value("reachable", json()) == json(true)}});

  if (recover && state == "unknown") {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      steps.push_back({{"step", fmt::format("state=unknown \u2192 the Claude view isn't rendered \u2192 open a scratch "
                                            "tab + reopen Claude ({}/3)",
                                            attempt)}});
      co_await run_editor_command(panel.extension(), "workbench.action.files.newUntitledFile");
      co_await panel.clock().sleep_for(timing.settle);
      const auto opened = co_await claude_ensure_open(panel);
      co_await panel.clock().sleep_for(timing.settle);
      page = co_await claude_auth_page_state(panel.frames());
      state = state_of_page(page);
      steps.push_back({{"step", fmt::format("rescan ({}/3)", attempt)},
                       {"state", state},
                       {"ensure_open", opened ? member_or_null(*opened, "opened_via") : json(nullptr)}});
      if (state != "unknown") break;
    }
    co_await run_editor_command(panel.extension(), "workbench.action.closeUnmodifiedEditors");
  }

  const json check = co_await claude_auth_check(panel);
  co_return json{
      {"ok", state != "unknown"},
      {"state", state},
      {"reachable", page ? member_or_null(*page, "reachable") : json(false)},
      {"turns", page ? member_or_null(*page, "turns") : json(nullptr)},
      {"oauth_url", page ? member_or_null(*page, "oauth_url") : json(nullptr)},
      {"creds_authenticated", check.is_object() && check.value("authenticated", json()) == json(true)},
      {"steps", std::move(steps)},
      {"_hints",
       {{"note",
         "Whole Claude-auth state scan + unknown-recovery (scratch tab \u2192 reopen Claude \u2192 rescan, \u22643). "
         "state \u2208 subscription-button | chat-compose | chat | auth-error-401 | continue-in-browser | unknown. "
         "`creds_authenticated` is the creds file inside the workspace machine and may FALSE-NEGATIVE, trust "
         "`state`/`turns`."},
        {"related", hint_list({"/claude/auth-page-state", "/claude/ensure-open", "/claude/start-auth",
                               "/claude/authorize-in-browser", "/claude/auth-check"})}}}};
}

}  // namespace td::ai
