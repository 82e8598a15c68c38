#include "ai/inject/bound_inject.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/inject_dom.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/workbench_eval.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The workbench census page script evaluated in the editor's frames, the first answer containing
// "ok":true, under the page-access gate; nothing when no frame gave one.
boost::asio::awaitable<std::optional<std::string>> search_workbench_census(const webview::FrameBus& frames,
                                                                          const ExtensionClient& extension,
                                                                          webview::GateContext gate) {
  std::string script = co_await ai_threads_census_js(extension);
  auto search = [&frames, script = std::move(script)](webview::GateContext held) {
    return ai_threads_find_ok(frames, held, script);
  };
  co_return co_await webview::with_cdp_gate(gate, search);
}

bool census_answered(const json& census) {
  return census.is_object() && census.value("ok", json()) == json(true);
}

std::string head8(const std::string& text) { return text.substr(0, 8); }

std::string text_of(const json& object, const char* name) { return base::json_text_or(object, name, ""); }

long long millis_since(const base::Clock& clock, base::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

std::optional<json> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<SidGate> ai_threads_bind_sid(Delivery& delivery, std::string sid, CensusContext context) {
  const BindOptions& timing = delivery.options().bind;
  // Taken under the alias map's lock, which is let go before the first census.
  const std::vector<std::string> family = sid_alias_family(delivery.sid_aliases(), sid);
  bool focused = false;

  for (int pass = 0; pass < timing.passes; ++pass) {
    const json census = co_await delivery.census(context);
    // A refused census carries no rows, so no open tab carries the sid.
    if (!census_answered(census)) co_return SidRefusal{SidNotOpen{}};
    ai_threads_cache_put(delivery.thread_cache(), census, delivery.clock());

    const std::optional<SidLookup> resolved = resolve_sid_with_aliases(census, sid, delivery.sid_aliases());
    if (resolved && !resolved->claimants.empty()) co_return SidRefusal{SidContested{resolved->claimants}};

    SidGate gate = gate_sid_binding(census, family);
    std::optional<SidRefusal> pending;
    std::optional<std::string> to_focus;
    if (auto* binding = std::get_if<SidBinding>(&gate)) {
      if (!binding->webview_id.empty() && !binding->composer.empty()) {
        base::log("[ai-threads] sid {} bound to tab {} webview {}", sid, binding->tid, head8(binding->webview_id));
        co_return std::move(*binding);
      }
      pending = SidRefusal{SidNoWebview{}};
      to_focus = binding->tid;
    } else {
      auto& refusal = std::get<SidRefusal>(gate);
      if (!std::holds_alternative<SidGuessedWebview>(refusal)) co_return std::move(refusal);
      pending = std::move(refusal);
      if (resolved) to_focus = resolved->tid;
    }

    if (to_focus && !focused) {
      base::log("[ai-threads] sid {} on tab {} is not bound yet ({}); focusing it once", sid, *to_focus,
                debug_text(*pending));
      (void)co_await ai_threads_focus(delivery.clock(), delivery.tab_actions(), delivery.frames(), delivery.extension(), *to_focus, std::string(), context.gate);
      focused = true;
      co_await delivery.clock().sleep_for(timing.pass_gap);
      continue;
    }
    if (!std::holds_alternative<SidNoWebview>(*pending)) co_return std::move(*pending);
    co_await delivery.clock().sleep_for(timing.pass_gap);
  }
  co_return SidRefusal{SidNoWebview{}};
}

std::optional<LocateRow> locate_row(const json& census, const std::string& tid) {
  std::optional<LocateRow> row;
  for (const json* thread : census_thread_rows(census)) {
    if (!thread->is_object()) continue;
    const auto id = thread->find("tid");
    if (id == thread->end() || !id->is_string() || id->get_ref<const std::string&>() != tid) continue;
    const auto type = thread->find("type");
    row = LocateRow{type != thread->end() && type->is_string() ? type->get<std::string>() : std::string("claude"),
                    text_of(*thread, "wv")};
  }
  return row;
}

std::optional<ComposerLocation> location_from_answer(const json& answer, const std::string& kind,
                                                     const std::string& webview_id) {
  if (!base::json_true(answer, "composer")) return std::nullopt;
  return ComposerLocation{kind, webview_id, text_of(answer, "composer_sel"), text_of(answer, "submit_sel")};
}

std::vector<const json*> fresh_visible_composers(const std::vector<json>& answers, const std::string& kind) {
  std::vector<const json*> fresh;
  for (const json& answer : answers) {
    if (!base::json_true(answer, "composer") || !base::json_true(answer, "visible") ||
        base::json_true(answer, "has_text")) {
      continue;
    }
    const auto ai = answer.find("ai");
    if (ai != answer.end() && ai->is_string() && ai->get_ref<const std::string&>() != kind) continue;
    if (!text_of(answer, "conv_id").empty()) continue;
    fresh.push_back(&answer);
  }
  return fresh;
}

boost::asio::awaitable<std::optional<ComposerLocation>> ai_threads_dom_locate(const base::Clock& clock,
                                                                             const webview::FrameBus& frames,
                                                                             CtxRoutes& routes,
                                                                             ExtensionClient extension,
                                                                             std::string tid,
                                                                             webview::GateContext gate) {
  const auto start = clock.now();

  const std::optional<std::string> answer = co_await search_workbench_census(frames, extension, gate);
  if (!answer) {
    locate_note(clock, tid, fmt::format("workbench census eval answered nothing ({}ms)", millis_since(clock, start)));
    co_return std::nullopt;
  }
  const std::optional<json> census = parsed(answer);
  if (!census) {
    locate_note(clock, tid, "census eval not JSON");
    co_return std::nullopt;
  }
  const std::optional<LocateRow> row = locate_row(*census, tid);
  if (!row) {
    locate_note(clock, tid, fmt::format("no row for this tid in the DOM census ({}ms)", millis_since(clock, start)));
    co_return std::nullopt;
  }

  const std::string script(chat_context_script());
  if (!row->front_webview.empty()) {
    std::optional<json> located = parsed(co_await ai_threads_eval_in_webview(frames, routes, gate, row->front_webview, script));
    if (!located) {
      const std::vector<json> answers = co_await ai_threads_collect_contexts(frames, routes, gate, script);
      for (const json& frame : answers) {
        if (text_of(frame, "webview_id") == row->front_webview) {
          located = frame;
          break;
        }
      }
      if (!located) {
        locate_note(clock, tid, fmt::format("front webview {} not among {} probed contexts ({}ms)", head8(row->front_webview),
                                     answers.size(), millis_since(clock, start)));
        co_return std::nullopt;
      }
    }
    if (auto location = location_from_answer(*located, row->kind, row->front_webview)) co_return location;
    locate_note(clock, tid, fmt::format("webview {} has no composer yet: title {} ({}ms)", head8(row->front_webview),
                                 base::debug_form(text_of(*located, "title")), millis_since(clock, start)));
    co_return std::nullopt;
  }

  const std::vector<json> answers = co_await ai_threads_collect_contexts(frames, routes, gate, script);
  const std::vector<const json*> fresh = fresh_visible_composers(answers, row->kind);
  if (fresh.size() == 1) {
    const json& only = *fresh.front();
    co_return ComposerLocation{row->kind, text_of(only, "webview_id"), text_of(only, "composer_sel"),
                               text_of(only, "submit_sel")};
  }
  locate_note(clock, tid, fmt::format("row has no front webview (no overlay geometry); {} fresh visible composer(s) of this "
                               "type, need exactly 1 ({}ms)",
                               fresh.size(), millis_since(clock, start)));
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_inject_bound(Delivery& delivery, SidBinding binding,
                                                                            std::string text, bool submit,
                                                                            CensusContext context) {
  const std::string tid = binding.tid;
  const std::string webview_id = binding.webview_id;
  ComposerLocation location{binding.type, binding.webview_id, binding.composer, binding.submit};

  std::optional<json> outcome =
      co_await ai_threads_inject_by_dom(delivery, tid, std::move(text), submit, std::move(location), context);
  if (!outcome) {
    co_return std::unexpected(Refusal{RefusalCode::box_silent,
                                      "the conversation's own chat box did not answer",
                                      nullptr,
                                      {{"targeting", "sid-bound webview"}, {"tid", tid}, {"webview_id", webview_id}}});
  }
  if (outcome->is_object()) {
    (*outcome)["targeting"] = "sid-bound webview";
    (*outcome)["tid"] = tid;
    (*outcome)["webview_id"] = webview_id;
  }
  co_return std::move(*outcome);
}

}  // namespace td::ai
