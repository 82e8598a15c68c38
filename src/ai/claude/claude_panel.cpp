#include "ai/claude/claude_panel.h"

#include <atomic>
#include <expected>

#include <fmt/format.h>

#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_tab_actions.h"
#include "ai/claude/claude_tabs.h"
#include "ai/claude/scripts.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

namespace {

using nlohmann::json;

std::string called(std::string_view function, std::string_view args) {
  return fmt::format("({})({})", function, args);
}

bool bool_member(const json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t millis_since(const base::Clock& clock, base::TimePoint start) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

using FoundContext = std::optional<std::pair<std::int64_t, std::string>>;

// A VS Code command through the editor extension the client reaches: the answer body or the error
// text. The pool's job holds a copy of the client, so the caller's may go while it runs.
boost::asio::awaitable<std::expected<std::string, std::string>> editor_command(ExtensionClient extension,
                                                                              std::string command,
                                                                              std::optional<json> args) {
  auto send = [extension = std::move(extension), command = std::move(command), args = std::move(args)] {
    return extension.command(command, args, false);
  };
  co_return co_await base::post_blocking("claude-command", std::move(send));
}

// A workspace command as the work user within `limit`: its output, or nothing when it failed or
// overran.
boost::asio::awaitable<std::optional<std::string>> workspace_output(const ClaudePanel& panel, std::string command,
                                                                    std::chrono::milliseconds limit) {
  auto run = base::post_blocking("claude-status", [exec = panel.run(), command = std::move(command)] {
    return exec(command);
  });
  const auto outcome = co_await base::within(limit, std::move(run));
  if (!outcome || !outcome->has_value()) co_return std::nullopt;
  co_return **outcome;
}

// The first editor frame whose answer `accept` takes, by its frame context id. Frames are only
// asked; nothing here targets one frame.
boost::asio::awaitable<FoundContext> first_accepted(const webview::FrameBus& frames, std::string script,
                                                   webview::AcceptTest accept) {
  const auto capture =
      co_await webview::cdp_eval_across_contexts_capture(frames, {}, std::move(script), std::move(accept));
  co_return capture.found;
}

webview::AcceptTest exactly(std::initializer_list<std::string_view> words) {
  std::vector<std::string> wanted(words.begin(), words.end());
  return [wanted](const std::string& answer) {
    for (const auto& word : wanted) {
      if (answer == word) return true;
    }
    return false;
  };
}

std::expected<json, Refusal> panel_command_answer(const std::expected<std::string, std::string>& outcome,
                                                  const char* flag, std::string_view prefix) {
  if (!outcome) {
    return std::unexpected(Refusal{RefusalCode::panel_command_failed, fmt::format("{}{}", prefix, outcome.error())});
  }
  return json{{"ok", true}, {flag, true}, {"output", *outcome}};
}

boost::asio::awaitable<std::expected<json, Refusal>> panel_command(ExtensionClient extension, std::string command,
                                                                   std::optional<json> args, const char* flag,
                                                                   std::string_view prefix) {
  const auto outcome = co_await editor_command(std::move(extension), std::move(command), std::move(args));
  co_return panel_command_answer(outcome, flag, prefix);
}

std::expected<json, Refusal> windows_only() {
  return std::unexpected(Refusal{RefusalCode::other_platform_only, "windows only"});
}

// ---- the ensure-open ladder ----

struct Ladder {
  const ClaudePanel& panel;
  const ClaudePanelTiming& timing = panel.options().panel;
  json steps_made = json::array();

  void step(int tier, std::string_view action) { steps_made.push_back(json{{"tier", tier}, {"action", action}}); }
  void step(int tier, std::string_view action, const char* name, json value) {
    steps_made.push_back(json{{"tier", tier}, {"action", action}, {name, std::move(value)}});
  }

  boost::asio::awaitable<std::optional<std::string>> probe() {
    webview::AcceptTest accept = exactly({"ready-input", "ready-auth"});
    const auto found = co_await first_accepted(panel.frames(), claude_panel_ready_js(), std::move(accept));
    if (!found) co_return std::nullopt;
    co_return found->second;
  }

  // One run over every frame: each frame that holds the lever clicks it; found when any frame
  // answers the click's marker.
  boost::asio::awaitable<bool> click(std::string_view which, std::string_view marker) {
    webview::AcceptTest accept = exactly({marker});
    const auto found = co_await first_accepted(panel.frames(), claude_panel_click_js(which, true), std::move(accept));
    co_return found.has_value();
  }

  json confirmed(std::string_view via, const std::string& ready) {
    return json{{"ok", true}, {"opened_via", via}, {"ready", ready}, {"steps", std::move(steps_made)}};
  }

  // The first tab whose label holds "Claude" (case counts) and has a whole-number index.
  static std::optional<std::int64_t> claude_tab(const json& listing) {
    if (!listing.is_object()) return std::nullopt;
    const auto tabs = listing.find("tabs");
    if (tabs == listing.end() || !tabs->is_array()) return std::nullopt;
    for (const auto& tab : *tabs) {
      if (!tab.is_object()) continue;
      const auto label = tab.find("label");
      const auto index = tab.find("index");
      if (label == tab.end() || !label->is_string()) continue;
      if (label->get_ref<const std::string&>().find("Claude") == std::string::npos) continue;
      if (index == tab.end() || !index->is_number_integer()) continue;
      return index->get<std::int64_t>();
    }
    return std::nullopt;
  }

  boost::asio::awaitable<std::expected<json, Refusal>> run() {
    if (const auto ready = co_await probe()) {
      step(-1, "already open: no new tab");
      co_return confirmed("already-open", *ready);
    }
    const auto listing = co_await claude_list_tabs(panel.frames());
    if (const auto index = listing ? claude_tab(*listing) : std::nullopt) {
      base::log("[claude-open] existing Claude tab (index {}), activating it, NOT opening a new one", *index);
      (void)co_await claude_activate_tab(panel.frames(), panel.extension(), *index, std::nullopt, panel.clock());
      co_await panel.clock().sleep_for(timing.settle);
      if (const auto ready = co_await probe()) {
        step(-1, "existing background Claude tab activated");
        co_return confirmed("existing-tab-activated", *ready);
      }
      step(-1, "existing Claude tab activated but no input, falling through");
    }

    base::log("[claude-open] tier 0: opening a NEW Claude tab (no existing Claude tab found)");
    (void)co_await editor_command(panel.extension(), "claude-vscode.editor.open", std::nullopt);
    step(0, "claude-vscode.editor.open (:8821)");
    co_await panel.clock().sleep_for(timing.settle);
    if (const auto ready = co_await probe()) co_return confirmed("extension-command", *ready);

    const bool open_hit = co_await click("open", "clicked-open");
    step(1, "click 'Claude Code: Open'", "hit", open_hit);
    if (open_hit) {
      co_await panel.clock().sleep_for(timing.settle);
      if (const auto ready = co_await probe()) co_return confirmed("open-button", *ready);
    }

    base::log("[claude-open] tier 2: creating an untitled SCRATCH tab (lever for the open button, must be swept "
              "before exit)");
    (void)co_await editor_command(panel.extension(), "workbench.action.files.newUntitledFile", std::nullopt);
    step(2, "open scratch tab (newUntitledFile) \u2192 retry open-button");
    co_await panel.clock().sleep_for(timing.settle);
    if (co_await click("open", "clicked-open")) {
      co_await panel.clock().sleep_for(timing.settle);
      if (const auto ready = co_await probe()) {
        const auto swept = co_await claude_close_untitled_tabs(panel.frames(), panel.extension(), panel.clock());
        // A sweep that found no tab bar closed nothing.
        json closed = !swept                   ? json::array()
                      : swept->contains("closed") ? (*swept)["closed"]
                                                  : json(nullptr);
        step(2, "scratch sweep", "closed", std::move(closed));
        co_return confirmed("scratch-tab+open-button", *ready);
      }
    }

    const bool activity_hit = co_await click("activity", "clicked-activity");
    step(3, "click Claude activity-bar icon", "hit", activity_hit);
    co_await panel.clock().sleep_for(timing.activity_settle);
    const bool session_hit = co_await click("new-session", "clicked-new-session");
    step(3, "click '+ New session'", "hit", session_hit);
    co_await panel.clock().sleep_for(timing.settle);
    (void)co_await claude_close_untitled_tabs(panel.frames(), panel.extension(), panel.clock());
    if (const auto ready = co_await probe()) co_return confirmed("activity-icon+new-session", *ready);
    co_return std::unexpected(
        Refusal{RefusalCode::panel_not_opened, std::string(kNotConfirmedOpen), nullptr, {{"steps", std::move(steps_made)}}});
  }
};

// The probes of the status, one after the other; what a probe that fails or overruns leaves is
// its default.
struct StatusRecord {
  bool installed = false;
  std::string version = "unknown";
  std::string extension_version = "unknown";
  json auth = json::object();
  bool active_session = false;
};

boost::asio::awaitable<StatusRecord> status_probes(const ClaudePanel& panel) {
  const ClaudePanelTiming& timing = panel.options().panel;
  StatusRecord record;
  if (const auto which = co_await workspace_output(panel, "which claude 2>/dev/null", timing.exec_limit)) {
    record.installed = !which->empty();
  }
  if (const auto version = co_await workspace_output(panel, "claude --version 2>/dev/null", timing.exec_limit)) {
    record.version = *version;
  }
  const auto extension = co_await workspace_output(
      panel,
      "ls -d ~/.local/share/code-server/extensions/anthropic.claude-code-* 2>/dev/null | sed -E 's/.*claude-code-//; "
      "s/-(linux|win32|darwin|alpine).*$//' | sort -V | tail -1",
      timing.exec_limit);
  if (extension && !base::trim(*extension).empty()) record.extension_version = base::trim(*extension);
  record.auth = co_await claude_auth_check(panel);
  webview::AcceptTest accept = exactly({"ACTIVE"});
  auto search = first_accepted(panel.frames(), claude_composer_probe_js(), std::move(accept));
  const auto composer = co_await base::within(panel.clock(), timing.probe_limit, std::move(search));
  record.active_session = composer && composer->has_value();
  co_return record;
}

}  // namespace

std::string claude_composer_probe_js() { return std::string(claude_composer_probe_script_source()); }
std::string claude_submit_js() { return claude_with_finder(claude_submit_press_script_source(), ""); }
std::string claude_conversation_state_js() { return claude_with_finder(claude_conversation_state_script_source(), ""); }

std::string claude_conversation_state_guarded_js() {
  return "(function(){if(!document.hasFocus())return JSON.stringify({ready:false,not_focused:true});return (" +
         claude_conversation_state_js() + ");})()";
}

std::string claude_panel_ready_js() {
  return called(claude_panel_ready_script_source(), json(kClaudeSubscriptionLabel).dump());
}

std::string claude_panel_click_js(std::string_view which, bool act) {
  return called(claude_panel_click_script_source(), fmt::format("{}, {}", json(which).dump(), act ? "true" : "false"));
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_open(const ExtensionClient& extension) {
  return panel_command(extension, "claude-vscode.editor.open", std::nullopt, "panel_opened",
                       "Failed to open Claude Code: ");
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_focus(const ExtensionClient& extension) {
  return panel_command(extension, "claude-vscode.focus", std::nullopt, "focused", "Failed to focus Claude Code: ");
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_new_conversation(const ExtensionClient& extension) {
  return panel_command(extension, "claude-vscode.newConversation", std::nullopt, "new_conversation",
                       "Failed to start new conversation: ");
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_open_with_message(const ExtensionClient& extension,
                                                                            std::string message) {
  return panel_command(extension, "claude-vscode.editor.open", json::array({nullptr, std::move(message)}),
                       "message_prefilled", "Failed to open Claude Code with message: ");
}

std::expected<json, Refusal> claude_uia_scan(std::string_view) { return windows_only(); }
std::expected<json, Refusal> claude_uia_authorize(std::string_view, std::uint64_t) { return windows_only(); }
std::expected<json, Refusal> uia_authorize_on_hwnd(std::int64_t, const std::vector<std::string>&, std::uint64_t) {
  return windows_only();
}

std::expected<json, Refusal> claude_authorize_in_browser(std::uint64_t, bool, bool, std::optional<std::string>,
                                                         std::optional<std::int64_t>) {
  return std::unexpected(
      Refusal{RefusalCode::other_platform_only, "claude_authorize_in_browser is not available on Linux"});
}

std::vector<std::int64_t> find_browser_oauth_candidates() { return {}; }

boost::asio::awaitable<json> claude_status(const ClaudePanel& panel) {
  const auto start = panel.clock().now();
  const auto record =
      co_await base::within(panel.clock(), panel.options().panel.status_limit, status_probes(panel));
  if (!record) {
    // The probes are dropped where they stand; the sign-in check alone answers.
    const json auth = co_await claude_auth_check(panel);
    co_return json{{"ok", true},
                   {"installed", false},
                   {"authenticated", bool_member(auth, "authenticated")},
                   {"has_token", bool_member(auth, "has_token")},
                   {"token_expired", bool_member(auth, "token_expired")},
                   {"active_session", false},
                   {"version", "unknown"},
                   {"duration_ms", millis_since(panel.clock(), start)},
                   {"warning", kStatusTimeoutWarning}};
  }
  co_return json{{"ok", true},
                 {"installed", record->installed},
                 {"version", base::trim(record->version)},
                 {"extension_version", record->extension_version},
                 {"authenticated", bool_member(record->auth, "authenticated")},
                 {"has_token", bool_member(record->auth, "has_token")},
                 {"token_expired", bool_member(record->auth, "token_expired")},
                 {"active_session", record->active_session},
                 {"duration_ms", millis_since(panel.clock(), start)}};
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_submit(const webview::FrameBus& frames,
                                                                  std::optional<std::int64_t> context) {
  if (!context) {
    // Every frame is only asked whether it has a compose box; the press goes to the first that does.
    webview::AcceptTest has_box = [](const std::string& answer) {
      return answer.find("\"ok\":true") != std::string::npos;
    };
    const auto found = co_await first_accepted(frames, claude_message_find_js(), std::move(has_box));
    if (found) context = found->first;
  }
  if (context) {
    std::vector<std::int64_t> ids{*context};
    const auto answers = co_await webview::cdp_eval_in_contexts(frames, claude_submit_js(), std::move(ids));
    const std::string method = answers.empty() ? std::string() : answers.front().value;
    if (method == "clicked" || method == "enter") {
      co_return json{{"ok", true}, {"submitted", true}, {"method", method}, {"contextIndex", *context}};
    }
  }
  co_return std::unexpected(Refusal{RefusalCode::no_compose_box, std::string(kNoComposeBox)});
}

boost::asio::awaitable<json> claude_conversation_state(const webview::FrameBus& frames) {
  const webview::AcceptTest ready = [](const std::string& answer) {
    return answer.find("\"ready\":true") != std::string::npos;
  };
  // A loaded conversation in the page that has the focus wins over any other.
  auto found = co_await first_accepted(frames, claude_conversation_state_guarded_js(), ready);
  if (!found) found = co_await first_accepted(frames, claude_conversation_state_js(), ready);
  if (!found) {
    co_return json{{"ok", true},
                   {"ready", false},
                   {"compose_text", nullptr},
                   {"compose_empty", nullptr},
                   {"input_count", 0},
                   {"turns", 0},
                   {"_hint",
                    "No visible Claude Message input in any VS Code context, the tab isn't open or hasn't finished "
                    "loading yet."}};
  }
  json answer = json::parse(found->second, nullptr, false);
  if (answer.is_discarded()) answer = json{{"ready", false}};
  if (!answer.is_object()) co_return answer;
  answer["ok"] = true;
  answer["contextIndex"] = found->first;
  answer["_hints"] = json{
      {"note",
       "Verify a typed+submitted Claude prompt: ready=true (tab UI loaded) \u2192 type \u2192 compose_text matches "
       "what you meant \u2192 submit \u2192 turns increased / compose_empty=true. input_count>1 = scramble hazard "
       "(ensure a single Claude input before per-char typing)."},
      {"related",
       {"/claude/open", "/claude/new-conversation", "/claude/inject", "/claude/submit", "/claude/auth-page-state"}}};
  co_return answer;
}

boost::asio::awaitable<std::expected<json, Refusal>> claude_ensure_open(const ClaudePanel& panel) {
  Ladder ladder{.panel = panel};
  co_return co_await ladder.run();
}

}  // namespace td::ai
