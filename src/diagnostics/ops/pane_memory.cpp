/*
 * Turns the answers that a probe script gives in the web-view frames into one JSON report on
 * script-heap use, with a warning flag and the reason for it. The route handler reads the query,
 * pane_memory_report gathers the answers, and pane_memory_report_from does the filtering, sorting
 * and threshold checks. That last step works on its arguments alone, apart from asking whether the
 * main thread stalled lately, so it can be run on made-up answers.
 */
#include "diagnostics/ops/pane_memory.h"

#include <algorithm>

#include "ai/pages/chat_contexts.h"
#include "base/process_stores.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "diagnostics/ops/scripts.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;

// Both sizes are in MiB and are compared with results of mb(), so the remainder is dropped first:
// 943718400 bytes are exactly 900 and reach the limit, one byte less counts as 899.
constexpr std::uint64_t kRendererWarnMb = 900;
constexpr std::uint64_t kTotalWarnMb = 4000;
constexpr std::uint64_t kHeapWarnPct = 85;
constexpr std::uint64_t kStallWindowSecs = 300;

// A non-negative whole number; anything else (missing, negative, a number written with a fraction
// part, text) is 0.
std::uint64_t whole(const json& value, const char* name) {
  const auto it = value.find(name);
  if (it == value.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The sign is tested before the conversion, because -1 read as unsigned would become an enormous
  // heap size.
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0 ? it->get<std::uint64_t>() : 0;
  // Written with a fraction part (5.0 included): not a whole number as JSON gives it.
  return 0;
}

// A missing field or one of another type reads as empty text, so an incomplete answer still gives
// a row.
std::string text(const json& value, const char* name) {
  const auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json pane_memory_report_from(const std::vector<json>& answers, const std::vector<RendererProcess>& processes,
                             bool include_processes) {
  std::vector<json> panes;
  for (const json& answer : answers) {
    // The object test must come first, since value() throws on any other JSON type. The mark has
    // to be the literal true; 1 or "true" does not count.
    if (!answer.is_object() || answer.value("td_pane_mem", json()) != json(true)) continue;
    const std::uint64_t used = whole(answer, "used");
    const std::uint64_t limit = whole(answer, "limit");
    // The percentage is cut to a whole number: 3400 used of 4000 gives 85 and warns, 3399 gives 84
    // and does not. A limit of 0, which is also what a missing one reads as, gives 0 instead of a
    // division by zero.
    panes.push_back(json{{"canvases", whole(answer, "canvases")},
                         {"jsHeapLimitMB", mb(limit)},
                         {"jsHeapMB", mb(used)},
                         {"pct", limit > 0 ? used * 100 / limit : 0},
                         {"title", text(answer, "title")},
                         {"url", text(answer, "url")}});
  }
  // Largest heap first. The comparison uses whole MiB, and panes equal in that measure keep the
  // order in which their answers came.
  std::stable_sort(panes.begin(), panes.end(), [](const json& a, const json& b) {
    return a["jsHeapMB"].get<std::uint64_t>() > b["jsHeapMB"].get<std::uint64_t>();
  });
  json listed = json::array();
  std::uint64_t total = 0;
  std::uint64_t biggest = 0;
  // When processes were not asked for, the list stays empty and both sums stay 0, but their fields
  // are still in the report.
  if (include_processes) {
    for (const RendererProcess& process : processes) {
      total += process.bytes;
      // The total covers processes of every kind, while the biggest one is sought among renderers
      // only.
      if (process.kind == "renderer") biggest = std::max(biggest, process.bytes);
      listed.push_back(json{{"mb", mb(process.bytes)}, {"pid", process.pid}, {"type", process.kind}});
    }
  }
  const bool heap_near_ceiling = std::any_of(panes.begin(), panes.end(), [](const json& pane) {
    return pane["pct"].get<std::uint64_t>() >= kHeapWarnPct;
  });
  const bool large_renderer = mb(biggest) >= kRendererWarnMb || (include_processes && mb(total) >= kTotalWarnMb);
  // Nothing in this program records a stall of the UI thread, so only the heap rule can warn.
  const bool stalled = base::main_stalled_within(kStallWindowSecs);
  // Follows the same conditions as "warn" below, so the text is empty exactly when there is no
  // warning. The heap rule is tested first and gives the reason when both hold; the two must be
  // changed together.
  std::string because;
  if (heap_near_ceiling) {
    because = "a pane's JS heap is near its ceiling";
  } else if (large_renderer && stalled) {
    because = "a large renderer plus an observed UI-thread stall";
  }
  return json{
      {"_hints",
       {{"forAgents",
         "Building a big scene? Read this between batches. If your pane's pct climbs toward 80 or its renderer passes "
         "~600 MB, decimate, page the geometry, or merge meshes before adding more. Nothing here is closed or reloaded "
         "for you."},
        {"note",
         "Memory pressure in the WEBVIEW panes, which is what actually freezes the window: the UI thread calls "
         "synchronously into a renderer, so a renderer that stops answering takes the whole window with it "
         "(2026-09-10: a Velk 3D viewer at ~12,000 objects, 815 MB, ghosted the window). The shell process's own "
         "memory stays small and healthy the whole time, so it is not the number to watch."},
        {"related", {"/panes/reload-errors", "/wake/status"}}}},
      {"biggestRendererMB", mb(biggest)},
      {"ok", true},
      {"panes", std::move(panes)},
      {"processes", std::move(listed)},
      {"thresholds",
       {{"heapWarnPct", kHeapWarnPct},
        {"rendererWarnMB", kRendererWarnMb},
        {"stallWindowSecs", kStallWindowSecs},
        {"totalWarnMB", kTotalWarnMb}}},
      {"totalWebviewMB", mb(total)},
      {"uiThreadStalledRecently", stalled},
      {"warn", heap_near_ceiling || (large_renderer && stalled)},
      {"warnBecause", because}};
}

// `frames` is held by reference across the wait, so the caller must keep it alive until the report
// is done.
boost::asio::awaitable<json> pane_memory_report(const webview::FrameBus& frames, bool include_processes) {
  const auto answers =
      co_await ai::ai_threads_collect_contexts(frames, webview::GateContext{}, std::string(pane_memory_probe_script()));
  // No source of renderer-process figures exists on this desktop.
  co_return pane_memory_report_from(answers, {}, include_processes);
}

namespace {

boost::asio::awaitable<control::DispatchResult> get_panes_memory(PaneMemory& pane, control::RouteCall& call) {
  const bool include = call.query_has("processes=1") || call.query_has("full=1");
  co_return control::ok_json(co_await pane_memory_report(pane.frames(), include));
}

}  // namespace

// PaneMemory cannot be copied, so the handler works on the caller's own object, which must outlive
// the installed route.
void install_pane_memory_route(PaneMemory& pane) {
  control::install_route_handlers({{control::keys::kGetPanesMemory, control::bind_route(&get_panes_memory, pane)}});
}

}  // namespace td::diagnostics
