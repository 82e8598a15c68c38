#include "ai/tabs/thread_inspection.h"

#include <mutex>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/workbench_eval.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/scripts.h"
#include "ai/tabs/tab_focus.h"
#include "core/ai/thread_cache.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/window.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kCachedIdentityAge{120};

constexpr std::string_view kWalkNote =
    "Each tab was foregrounded ~1s in group order. mismatches = AI tabs with NO tree item (census bug, also td_log'd "
    "as WALK MISMATCH). GET /ai-threads/walk-report returns this latest report.";
constexpr std::string_view kInspectNote =
    "DevTools is open on Tessaren's main view and the element is logged in its Console under a teal [AI Threads] "
    "label: hover the logged element to highlight it, or right-click it -> \"Reveal in Elements panel\". Searching the "
    "Elements panel (Ctrl+F) for the selector finds it too, across frames. In the app the element is outlined in teal "
    "for 8 s. inspect() cannot reach across debugging sessions, so the console log is the link.";
constexpr std::string_view kNoIdentity = "no DOM identity for this thread yet (webview not loaded or not matched)";
constexpr std::string_view kNoIdentityNote = "Open the thread once (click it) so its webview materializes, then retry.";
constexpr std::string_view kNoMemberNote = "The webview may still be loading; give it a moment and try again.";
constexpr std::string_view kNoFrame = "the thread's webview context did not respond (reloaded?)";

// A text member; empty when missing or of another type.
std::string text_of(const json& object, std::string_view name) { return base::json_text_or(object, name, ""); }

// A position member: a non-negative JSON integer, else 0.
std::uint64_t position_of(const json& object, std::string_view name) { return base::json_count_or(object, name, 0); }

// The `dom` object of the thread with that tab id; none when no thread has it or it has none.
std::optional<json> dom_identity(const std::optional<json>& census, const std::string& tid) {
  if (!census) return std::nullopt;
  for (const json* thread : census_thread_rows(*census)) {
    if (thread->value("tid", json()) != json(tid)) continue;
    const json* dom = base::json_member(*thread, "dom");
    if (dom && dom->is_object()) return *dom;
  }
  return std::nullopt;
}

// Clears the walk's position however the walk ends.
struct WalkPositionReset {
  ~WalkPositionReset() { set_ai_threads_walk(std::nullopt); }
};


}  // namespace

boost::asio::awaitable<bool> open_main_devtools() {
  auto on_main = [] {
    const auto window = shell::Shell::instance().window("td");
    if (!window || !window->alive() || !window->has_web_view()) return false;
    window->show_inspector();
    return true;
  };
  co_return co_await shell::on_main_async(std::move(on_main));
}

ThreadInspection::ThreadInspection(Boundaries boundaries) : ThreadInspection(std::move(boundaries), Options{}) {}

ThreadInspection::ThreadInspection(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

std::string walk_tabs_script() { return std::string(script_body(walk_tabs_script_source())); }

std::vector<WalkTab> walk_tabs_of(const json& answer) {
  std::vector<WalkTab> tabs;
  if (!answer.is_object() || !answer.contains("groups") || !answer["groups"].is_array()) return tabs;
  const json& groups = answer["groups"];
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g].is_array()) continue;
    for (std::size_t t = 0; t < groups[g].size(); ++t) {
      const json& tab = groups[g][t];
      tabs.push_back({fmt::format("g{}t{}", g, t), text_of(tab, "label"), base::json_true(tab, "ai")});
    }
  }
  return tabs;
}

std::set<std::string> census_thread_keys(const json& census) {
  std::set<std::string> keys;
  for (const json* thread : census_thread_rows(census)) {
    if (auto tid = base::json_text(*thread, "tid")) keys.insert(std::move(*tid));
  }
  return keys;
}

std::optional<json> ThreadInspection::walk_report() const {
  std::lock_guard lock(report_mutex_);
  return report_;
}

boost::asio::awaitable<std::expected<json, Refusal>> ThreadInspection::walk(CensusContext context) {
  const std::optional<std::string> text =
      co_await ai_threads_find_ok(boundaries_.frames, webview::GateContext{}, walk_tabs_script());
  if (!text) co_return std::unexpected(Refusal{RefusalCode::walk_not_rendered, "workbench not rendered"});
  const json answer = json::parse(*text, nullptr, false);
  // Every tab is compared with the census taken before the first one moved.
  const std::set<std::string> keys = census_thread_keys(co_await boundaries_.census.run(context, {}));

  json walked = json::array();
  json mismatches = json::array();
  std::size_t visited = 0;
  {
    WalkPositionReset reset;
    for (const WalkTab& tab : walk_tabs_of(answer)) {
      set_ai_threads_walk(tab.tid);
      const auto focus = co_await ai_threads_focus_tab(boundaries_.clock, *boundaries_.tab_actions, boundaries_.frames, boundaries_.extension,
                                                       tab.tid, tab.label);
      const bool focused = focus && base::json_true(*focus, "ok");
      const bool in_tree = keys.contains(tab.tid);
      if (!in_tree && tab.ai) {
        base::log("[ai-threads] WALK MISMATCH: tab {} '{}' is an AI conversation but has NO corresponding tree item - "
                  "census bug, investigate",
                  tab.tid, tab.label);
        mismatches.push_back({{"tid", tab.tid}, {"label", tab.label}});
      }
      walked.push_back(
          {{"tid", tab.tid}, {"label", tab.label}, {"ai", tab.ai}, {"in_tree", in_tree}, {"focused", focused}});
      if (focused) ++visited;
      co_await boundaries_.clock.sleep_for(options_.walk_dwell);
    }
  }

  const std::size_t total = walked.size();
  const std::size_t mismatch_count = mismatches.size();
  json report{{"ok", visited > 0 && mismatch_count == 0},
              {"visited", visited},
              {"total", total},
              {"mismatches", std::move(mismatches)},
              {"walked", std::move(walked)},
              {"_hints", {{"note", kWalkNote}}}};
  {
    std::lock_guard lock(report_mutex_);
    report_ = report;
  }
  base::log("[ai-threads] walk done: visited {}/{} mismatches {}", visited, total, mismatch_count);
  co_return report;
}

std::string page_selector(const std::string& recorded) {
  const auto suffix = recorded.find(":nth-match-");
  return suffix == std::string::npos ? recorded : recorded.substr(0, suffix);
}

std::string inspect_highlight_script(const InspectTarget& target) {
  const bool tab = target.what == "tab";
  const json arg{{"what", target.what},
                 {"selector", page_selector(target.selector)},
                 {"webview_id", target.webview_id},
                 {"tab", tab},
                 {"tab_group", target.tab_group},
                 {"tab_index", target.tab_index}};
  return std::string(script_body(inspect_highlight_script_source())) + "(" +
         arg.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
}

boost::asio::awaitable<std::expected<json, Refusal>> ThreadInspection::inspect(json body, CensusContext context) {

  std::string tid = text_of(body, "tid");
  if (const std::string sid = text_of(body, "sid"); !sid.empty()) {
    if (auto resolved = co_await ai_threads_resolve_sid(boundaries_.census, boundaries_.aliases, sid, context); resolved && !resolved->first.empty()) {
      tid = std::move(resolved->first);
    }
  }
  if (tid.empty()) co_return std::unexpected(Refusal{RefusalCode::inspect_no_thread, "missing sid or tid"});
  const std::string what = body.is_object() && body.contains("what") && body["what"].is_string()
                               ? body["what"].get<std::string>()
                               : std::string("composer");
  const bool devtools = !(body.is_object() && body.contains("devtools") && body["devtools"] == json(false));

  // The tab brought forward so that its web view materializes, then looked up again.
  auto after_focus = [&]() -> boost::asio::awaitable<std::optional<json>> {
    (void)co_await ai_threads_focus_tab(boundaries_.clock, *boundaries_.tab_actions, boundaries_.frames, boundaries_.extension, tid,
                                        std::string());
    co_await boundaries_.clock.sleep_for(options_.focus_settle);
    co_return dom_identity(co_await boundaries_.census.run(context, {}), tid);
  };

  std::optional<json> dom = dom_identity(ai_threads_cache_get(boundaries_.cache, kCachedIdentityAge, boundaries_.clock), tid);
  if (!dom) dom = dom_identity(co_await boundaries_.census.run(context, {}), tid);
  if (!dom) dom = co_await after_focus();
  if (!dom) {
    co_return std::unexpected(
        Refusal{RefusalCode::inspect_no_identity, std::string(kNoIdentity), {{"note", kNoIdentityNote}}});
  }

  const char* member = what == "submit" ? "submit" : what == "tab" ? "tab" : "composer";
  const bool tab = what == "tab";
  std::string webview_id = text_of(*dom, "webview_id");
  std::string selector = text_of(*dom, member);
  if (!tab && (selector.empty() || webview_id.empty())) {
    if (std::optional<json> again = co_await after_focus()) {
      dom = std::move(again);
      webview_id = text_of(*dom, "webview_id");
      selector = text_of(*dom, member);
    }
  }
  if (selector.empty() || (!tab && webview_id.empty())) {
    co_return std::unexpected(
        Refusal{RefusalCode::inspect_no_member,
                fmt::format("no {} recorded for this thread even after bringing its tab forward", what),
                {{"note", kNoMemberNote}}});
  }

  if (devtools) {
    (void)co_await boundaries_.open_devtools();
    co_await boundaries_.clock.sleep_for(options_.devtools_settle);
  }

  const std::string script = inspect_highlight_script(
      {what, selector, webview_id, position_of(*dom, "tab_group"), position_of(*dom, "tab_index")});
  std::optional<json> result;
  if (!webview_id.empty()) {
    if (auto text =
            co_await ai_threads_eval_in_webview(boundaries_.frames, boundaries_.ctx_routes, webview::GateContext{},
                                               webview_id, script)) {
      json parsed = json::parse(*text, nullptr, false);
      if (base::json_true(parsed, "td_inspect")) result = std::move(parsed);
    }
  }
  if (!result) {
    // A chat web view's host frame carries its id in its address as well but holds no composer: the
    // frame that found the element wins over one that answered first without it.
    for (json& answer : co_await ai_threads_collect_contexts(boundaries_.frames, webview::GateContext{}, script)) {
      if (!base::json_true(answer, "td_inspect")) continue;
      if (base::json_true(answer, "ok")) {
        result = std::move(answer);
        break;
      }
      if (!result) result = std::move(answer);
    }
  }
  if (!result) {
    co_return std::unexpected(
        Refusal{RefusalCode::inspect_no_frame, std::string(kNoFrame), nullptr, {{"selector", selector}}});
  }

  const auto ok = result->find("ok");
  const auto frame = dom->find("webview_frame");
  co_return json{{"ok", ok != result->end() ? *ok : json(nullptr)},
                 {"what", what},
                 {"selector", selector},
                 {"webview_frame", frame != dom->end() ? *frame : json(nullptr)},
                 {"result", *result},
                 {"_hints", {{"note", kInspectNote}}}};
}

}  // namespace td::ai
