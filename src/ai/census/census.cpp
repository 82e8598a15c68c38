#include "ai/census/census.h"

#include <execinfo.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/ai/activation.h"
#include "ai/census/label_pass.h"
#include "ai/census/page_listeners.h"
#include "ai/census/thread_binding.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/mention_roster.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/dirs.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "webview/eval/frame_eval.h"
#include "webview/eval/vscode_contexts.h"
#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The calling code's frames, one per line.
std::string backtrace_text() {
  void* frames[48];
  const int count = ::backtrace(frames, 48);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count), &std::free);
  std::string text;
  for (int i = 1; i < count; ++i) {
    text += fmt::format("  {:>2}: {}\n", i - 1, names ? names.get()[i] : "?");
  }
  if (!text.empty()) text.pop_back();
  return text;
}

Refusal refused(CensusMemory& memory) {
  const std::uint32_t n = memory.refusals.fetch_add(1) + 1;
  if (n <= 3) {
    base::log("[ai-threads] census refused while parked (refusal {} logs a backtrace, later ones are one line); caller:\n{}",
              n, backtrace_text());
  } else {
    base::log("[ai-threads] census refused while parked ({} refusals this boot)", n);
  }
  return Refusal{RefusalCode::census_refused, std::string(kCensusRefused)};
}

std::string text_of(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

// The previous census whose rows tell which conversations other tabs held.
constexpr std::chrono::seconds kPreviousCensusAge{600};

bool accepted(const std::string& value) { return value.find("\"ok\":true") != std::string::npos; }

// Phase 3: the tab-strip script in the editor's frames; the first answer that says ok.
boost::asio::awaitable<std::optional<std::string>> evaluate_tab_strip(const webview::FrameBus& frames,
                                                                      const base::PortConfig& ports, std::string script,
                                                                      CensusLimits limits) {
  auto answers = co_await webview::frame_bus_eval(frames, script, {}, limits.eval.editor_secs);
  const std::uint16_t port = ports.code_server;
  // Only the editor's own frames count: a page of another origin in a web view could answer
  // "ok":true and hand the census rows of its own making.
  std::erase_if(answers, [port](const webview::FrameEval& a) { return !is_held_editor_origin(a.origin, port); });
  if (answers.empty()) {
    webview::AcceptTest accept = accepted;
    auto fallback = co_await webview::iframe_eval_fallback(ports, std::move(script), std::move(accept));
    if (fallback.found) co_return fallback.found->text;
    co_return std::nullopt;
  }
  const auto capture = webview::capture_answer(answers, accepted);
  if (!capture.found) co_return std::nullopt;
  co_return capture.found->second;
}

// Identity figures over the finished rows, and the log line when the suspects changed.
json identity_of(const json& groups, CensusMemory& memory) {
  std::uint32_t from_resource = 0, guessed = 0, missing = 0;
  json suspects = json::array();
  for (const auto& group : groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const auto& row : group["threads"]) {
      const bool has_sid = !text_of(row, "sid").empty();
      if (!has_sid) ++missing;
      const std::string res = text_of(row, "res");
      const auto suspect = [&] {
        suspects.push_back({{"label", row.is_object() && row.contains("label") ? row["label"] : json(nullptr)},
                            {"type", text_of(row, "type")},
                            {"res", res},
                            {"has_sid", has_sid}});
      };
      if (!res.empty()) {
        ++from_resource;
        if (text_of(row, "type") == "codex" && !has_sid) suspect();
      } else {
        ++guessed;
        suspect();
      }
    }
  }
  const std::string text = suspects.dump(-1, ' ', false, json::error_handler_t::replace);
  {
    std::lock_guard lock(memory.suspect_mutex);
    if (memory.last_suspect != text) {
      memory.last_suspect = text;
      if (!suspects.empty()) {
        base::log("[ai-threads] identity check: {} row(s) not identified from the tab's own resource name: {}",
                  suspects.size(), text);
      }
    }
  }
  return {{"typed_from_resource", from_resource},
          {"typed_from_label_guess", guessed},
          {"missing_stable_id", missing},
          {"suspect", std::move(suspects)}};
}

// The seed as a task of its own: its frame holds the runner, since the census's parts may go first.
boost::asio::awaitable<void> seed_codex_keybinding(base::Clock& clock, std::atomic<bool>& seeded,
                                                   SessionScriptRunner scripts, CodexKeybindingTiming timing) {
  co_await ai_threads_ensure_codex_keybinding(clock, seeded, scripts, timing);
}

}  // namespace

CensusMemory& process_census_memory() {
  // The process's one memory of the censuses, which entry hands to the census it makes.
  static CensusMemory memory;
  return memory;
}

std::uint32_t ai_threads_census_refusals() { return process_census_memory().refusals.load(); }

json census_result(json groups, const CensusCounts& counts, const json& tab_strip, const ConversationRecords& sessions) {
  return census_result(std::move(groups), counts, tab_strip, sessions, process_census_memory());
}

json census_result(json groups, const CensusCounts& counts, const json& tab_strip, const ConversationRecords& sessions,
                   CensusMemory& memory) {
  std::uint32_t running = 0;
  if (sessions.is_array()) {
    for (const auto& session : sessions) {
      if (!session.is_object() || !session.contains("pid")) continue;
      const auto& pid = session["pid"];
      const bool fits = pid.is_number_integer() &&
                        !(pid.is_number_unsigned() && pid.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
      if (fits) ++running;
    }
  }
  json types = json::object();
  for (const auto& [type, count] : counts.by_type) types[type] = count;
  const auto floor_diff = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0u; };
  json summary{
      {"total_ai_threads", counts.rows},
      {"instantiated", counts.instantiated},
      {"foreground", counts.foreground},
      {"live_composer_contexts", counts.composers},
      {"unmatched_live", floor_diff(counts.composers, counts.instantiated)},
      {"tab_only", floor_diff(counts.rows, counts.instantiated)},
      {"remote_control_active", counts.remote_control},
      {"running_sessions", running},
      {"tabs_from", tab_strip.is_object() && tab_strip.contains("tabs_from") ? tab_strip["tabs_from"] : json("tab-strip")},
      {"by_type", std::move(types)},
      {"identity", identity_of(groups, memory)},
  };
  return {{"ok", true}, {"groups", std::move(groups)}, {"summary", std::move(summary)}, {"_hint", {{"note", kCensusHint}}}};
}

json census_record(const base::Clock& clock, const json& tab_strip, const std::vector<json>& contexts) {
  ThreadBindingInputs inputs;
  inputs.tab_strip = tab_strip;
  inputs.contexts = contexts;
  inputs.now_ms = clock.unix_ms();
  ThreadBinding bound = ai_threads_bind_threads(inputs);
  for (auto& group : bound.groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (auto& row : group["threads"])
      if (row.is_object()) row["tags"] = json::array();
  }
  return census_result(std::move(bound.groups), bound.counts, tab_strip, inputs.sessions);
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_census_inner(const CensusParts& parts,
                                                                             CensusLimits limits) {
  base::Clock& clock = parts.clock;
  const webview::FrameBus& frames = parts.frames;
  const AiThreadsScanGuard scan = AiThreadsScanGuard::on(parts.power, clock);
  std::string script = co_await ai_threads_census_js(parts.extension);
  const auto answer = co_await evaluate_tab_strip(frames, parts.ports, std::move(script), limits);
  if (!answer) co_return std::unexpected(Refusal{RefusalCode::census_not_rendered, std::string(kWorkbenchNotRendered)});
  ThreadBindingInputs inputs;
  inputs.tab_strip = json::parse(*answer, nullptr, false);
  if (inputs.tab_strip.is_discarded()) inputs.tab_strip = json::object();

  CollectLimits collect;
  collect.eval = limits.eval;
  inputs.contexts = co_await ai_threads_collect_contexts(frames, parts.ctx_routes, webview::GateContext{true},
                                                         std::string(chat_context_script()), collect);
  inputs.sessions = co_await ai_threads_disk_sessions(parts.disk_sessions, parts.scripts, limits.sessions);

  inputs.names = ai_threads_names(parts.files);
  inputs.drafts = ai_threads_drafts(parts.files);
  if (const auto previous = ai_threads_cache_get(parts.cache, kPreviousCensusAge, clock)) inputs.previous_pairs = census_claims(*previous);

  const std::vector<std::string> kimi_labels = kimi_labels_to_look_up(inputs.tab_strip, inputs.names);
  const KimiPanelReach kimi_panels{.port = parts.extension.port, .peers = parts.extension.peers};
  for (const std::string& label : kimi_labels) {
    const auto sid = co_await ai_threads_kimi_sid_cached(clock, {parts.kimi_sids, parts.scripts, kimi_panels}, label,
                                                         limits.kimi);
    if (sid) inputs.kimi[label] = *sid;
  }

  inputs.activity = ai_threads_activity(parts.activity);
  inputs.resumed = ai_threads_resumed_tabs(parts.shared);
  inputs.now_ms = clock.unix_ms();
  ThreadBinding bound = ai_threads_bind_threads(inputs);
  log_cleared_claims(parts.shared, bound.cleared);

  json groups = co_await ai_threads_label_pass({parts.files, parts.staged, parts.scripts, parts.roster, parts.wiki},
                                               std::move(bound.groups), inputs.sessions, inputs.now_ms);
  json record = census_result(std::move(groups), bound.counts, inputs.tab_strip, inputs.sessions, parts.memory);

  // Follow-up work the answer does not wait for; each task keeps its own copy of what it reaches.
  ai_threads_attach_listeners(frames);
  const CodexKeybindingTiming timing = limits.codex;
  base::spawn_task("codex keybinding seed", seed_codex_keybinding(clock, parts.codex_seeded, parts.scripts, timing));
  co_return record;
}

boost::asio::awaitable<json> program_census(CensusParts parts, CensusContext context, CensusLimits limits) {
  const bool intent = context.intent;
  const bool allowed = parts.power.activated() || intent;
  // The census's answer, a refusal included, is the one document every reader of it takes.
  if (!allowed) co_return refused(parts.memory).answer();
  auto pipeline = [&parts, limits](webview::GateContext) { return ai_threads_census_inner(parts, limits); };
  // The pipeline's evaluations race their answers against timers; on the shared pool those
  // completions could arrive on two threads at once, so the whole census runs on one strand.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return answer_of(co_await boost::asio::co_spawn(strand, webview::with_cdp_gate(context.gate, pipeline),
                                                     boost::asio::use_awaitable));
}

}  // namespace td::ai

namespace td::ai {
namespace {

bool answered(const nlohmann::json& census) {
  return census.is_object() && census.value("ok", nlohmann::json()) == nlohmann::json(true);
}

}  // namespace

boost::asio::awaitable<std::optional<SidLookup>> ai_threads_resolve_sid_contested(CensusRun run,
                                                                                  base::Guarded<SidAliasMap>& aliases,
                                                                                  std::string sid,
                                                                                  CensusContext context) {
  const nlohmann::json census = co_await run.run(context, CensusLimits{});
  // A refused census, or one without groups, carries no tab.
  if (!census.is_object() || !census.contains("groups")) co_return std::nullopt;
  co_return resolve_sid_with_aliases(census, sid, aliases);
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> ai_threads_resolve_sid(
    CensusRun census, base::Guarded<SidAliasMap>& aliases, std::string sid, CensusContext context) {
  auto found = co_await ai_threads_resolve_sid_contested(std::move(census), aliases, std::move(sid), context);
  if (!found) co_return std::nullopt;
  co_return std::make_pair(std::move(found->tid), std::move(found->title));
}

boost::asio::awaitable<CloseGate> ai_threads_resolve_close(CensusRun run, ThreadCacheStores& cache,
                                                           const base::Clock& clock,
                                                           std::optional<std::string> sid,
                                                           std::optional<std::string> tid,
                                                           std::optional<std::string> label,
                                                           std::optional<std::string> res, CensusContext context) {
  const std::string wanted_sid(base::trim_white_space(sid.value_or("")));
  if (wanted_sid.empty() && base::trim_white_space(tid.value_or("")).empty()) co_return CloseRefusal{CloseMissing{}};

  const nlohmann::json census = co_await run.run(context, CensusLimits{});
  if (!answered(census)) {
    const auto error = census.is_object() ? census.find("error") : census.end();
    const bool text = census.is_object() && error != census.end() && error->is_string();
    co_return CloseRefusal{CloseNoCensus{text ? error->get<std::string>() : std::string(kCensusNoAnswer)}};
  }
  ai_threads_cache_put(cache, census, clock);

  std::vector<std::string> ids;
  if (!wanted_sid.empty()) {
    // A look-alike tab of the same kind may hold the conversation as well: refuse before the gate.
    if (const auto found = resolve_sid_with_aliases(census, wanted_sid); found && !found->claimants.empty()) {
      co_return CloseRefusal{CloseContested{found->claimants}};
    }
    ids = sid_alias_family(wanted_sid);
  }
  co_return gate_close_target(census, ids, tid, label, res);
}

}  // namespace td::ai
