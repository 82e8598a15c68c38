#include "ai/mirror/kimi_restore.h"

#include <atomic>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/census_script.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/tab_focus.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr int kTitleAttempts = 120;
constexpr auto kTitlePause = std::chrono::seconds(3);
constexpr auto kCensusPause = std::chrono::seconds(1);
constexpr auto kShowPause = std::chrono::milliseconds(1800);
constexpr auto kRetryPause = std::chrono::seconds(4);
constexpr auto kPairDeadline = std::chrono::seconds(180);
// The extension answers at once or not at all; a request may not hang a run forever.
constexpr auto kTitlesLimit = std::chrono::seconds(30);

// GET /ai/kimi-restore on the extension's port: the parsed answer, nothing on any failure.
boost::asio::awaitable<std::optional<json>> restore_titles(std::uint16_t port) {
  auto job = [port] {
    net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/ai/kimi-restore", port);
    request.timeout = kTitlesLimit;
    return net::fetch(request);
  };
  auto answer = co_await base::post_blocking("kimi restore titles", std::move(job));
  if (!answer || answer->status < 200 || answer->status >= 300) co_return std::nullopt;
  json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) co_return std::nullopt;
  co_return parsed;
}

// Every census the restore runs counts as asked for, even while AI Threads is parked. Built
// outside the coroutine (g++ 12 miscompiles some braced initialisers inside them).
boost::asio::awaitable<json> restore_census(const CensusRun& census) {
  return census.run(CensusContext{.intent = true}, CensusLimits{});
}

std::string quoted(const std::string& text) { return base::debug_form(text); }
std::string quoted_list(const std::vector<std::string>& items) { return base::debug_form(items); }

// The ids of the web views on screen now; only worth asking when several Kimi tabs could answer.
boost::asio::awaitable<std::vector<std::string>> visible_ids(const webview::FrameBus& frames, bool several) {
  std::vector<std::string> ids;
  if (!several) co_return ids;
  std::vector<std::string> prefixes{"ids:"};
  std::string script(kimi_visible_ids_script_source());
  auto answer = co_await kimi_find_in_editor_frames(frames, std::move(script), std::move(prefixes));
  if (!answer) co_return ids;
  std::string_view rest = std::string_view(*answer).substr(4);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view id = rest.substr(0, comma);
    if (!id.empty()) ids.emplace_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  co_return ids;
}

boost::asio::awaitable<std::optional<std::string>> pick(const webview::FrameBus& frames, const std::string& title,
                                                       const std::vector<std::string>& ids, bool log_unfiltered,
                                                       const std::string& tid) {
  const std::vector<std::string> prefixes{"ok", "err"};
  std::string script = kimi_history_pick_script(title, ids);
  auto answer = co_await kimi_find_in_editor_frames(frames, std::move(script), prefixes);
  if (!answer && !ids.empty()) {
    if (log_unfiltered) {
      base::log("[kimi-restore] tab {}: no Kimi chat among the on-screen webviews {}, picking without that filter",
                tid, quoted_list(ids));
    }
    std::string unfiltered = kimi_history_pick_script(title, {});
    answer = co_await kimi_find_in_editor_frames(frames, std::move(unfiltered), prefixes);
  }
  co_return answer;
}

}  // namespace


boost::asio::awaitable<std::optional<std::string>> kimi_find_in_editor_frames(const webview::FrameBus& frames,
                                                                             std::string script,
                                                                             std::vector<std::string> prefixes) {
  webview::AcceptTest accept = [prefixes = std::move(prefixes)](const std::string& value) {
    for (const auto& prefix : prefixes) {
      if (value.starts_with(prefix)) return true;
    }
    return false;
  };
  auto found = co_await webview::find_in_vscode_contexts(frames, {}, std::move(script), std::move(accept));
  if (!found) co_return std::nullopt;
  co_return std::move(found->text);
}

std::string kimi_history_pick_script(const std::string& title, const std::vector<std::string>& ids) {
  std::string script(kimi_history_pick_script_source());
  const std::string title_literal = json(title).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string ids_literal = json(ids).dump(-1, ' ', false, json::error_handler_t::replace);
  if (ids.empty()) ids_literal = "[]";
  // The ids first: a title may itself contain the other placeholder's text.
  if (auto at = script.find("__IDS__"); at != std::string::npos) script.replace(at, 7, ids_literal);
  if (auto at = script.find("__TITLE__"); at != std::string::npos) script.replace(at, 9, title_literal);
  while (!script.empty() && std::isspace(static_cast<unsigned char>(script.back()))) script.pop_back();
  return script + "(" + std::string(mouse_press_script()) + ")";
}

std::vector<std::string> kimi_restore_titles(const json& answer) {
  std::vector<std::string> titles;
  if (!answer.is_object()) return titles;
  auto list = answer.find("titles");
  if (list == answer.end() || !list->is_array()) return titles;
  for (const auto& entry : *list) {
    if (entry.is_string()) titles.push_back(entry.get<std::string>());
  }
  return titles;
}

std::vector<std::string> kimi_thread_ids(const json& census) {
  std::vector<std::string> tids;
  for (const json* thread : census_thread_rows(census)) {
    if (thread->value("type", json()) != "kimi" || base::json_true(*thread, "tui")) continue;
    if (auto tid = base::json_text(*thread, "tid")) tids.push_back(std::move(*tid));
  }
  return tids;
}

boost::asio::awaitable<void> KimiRestore::after_connect(std::uint16_t port) {
  // Each connection's run takes the next number; an older run ends at its next step.
  const std::uint64_t mine = ++current_run_;
  const auto replaced = [this, mine] { return current_run_.load() != mine; };

  std::vector<std::string> titles;
  for (int attempt = 0; attempt < kTitleAttempts && titles.empty(); ++attempt) {
    co_await clock_.sleep_for(kTitlePause);
    if (replaced()) co_return;
    if (auto answer = co_await restore_titles(port)) titles = kimi_restore_titles(*answer);
  }
  if (titles.empty()) co_return;

  co_await clock_.sleep_for(kCensusPause);
  if (replaced()) co_return;
  const json census = co_await restore_census(census_);
  const std::vector<std::string> tids = kimi_thread_ids(census);
  base::log("[kimi-restore] {} Kimi tab(s), {} conversation(s) to pick: {}", tids.size(), titles.size(),
            quoted_list(titles));
  const bool several = tids.size() >= 2;
  const std::size_t pairs = std::min(tids.size(), titles.size());

  for (std::size_t i = 0; i < pairs; ++i) {
    if (replaced()) co_return;
    const std::string& tid = tids[i];
    const std::string& title = titles[i];
    (void)co_await ai_threads_focus(clock_, *tab_actions_, frames_, extension_, tid, "");
    co_await clock_.sleep_for(kShowPause);
    std::vector<std::string> ids = co_await visible_ids(frames_, several);
    std::optional<std::string> answer = co_await pick(frames_, title, ids, true, tid);
    const auto deadline = clock_.now() + kPairDeadline;
    while (clock_.now() < deadline && (!answer || !answer->starts_with("ok"))) {
      co_await clock_.sleep_for(kRetryPause);
      if (replaced()) co_return;
      (void)co_await ai_threads_focus(clock_, *tab_actions_, frames_, extension_, tid, "");
      co_await clock_.sleep_for(kShowPause);
      ids = co_await visible_ids(frames_, several);
      answer = co_await pick(frames_, title, ids, false, tid);
      base::log("[kimi-restore] tab {} <- {}: retry: {}", tid, quoted(title), answer ? *answer : "no answer");
    }
    base::log("[kimi-restore] tab {} <- {}: {}", tid, quoted(title), answer ? *answer : "no visible Kimi tab answered");
  }
}

}  // namespace td::ai
