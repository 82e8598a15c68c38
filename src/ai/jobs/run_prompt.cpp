#include "ai/jobs/run_prompt.h"

#include <cstdlib>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/evidence.h"
#include "ai/inject/typist.h"
#include "ai/jobs/picker.h"
#include "ai/pages/extension_client.h"
#include "ai/tabs/tab_focus.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/ai/job_state/ai_labels.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/refusal.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kInjectTimedOut = "delivering the prompt timed out after 40s";

// A type without a road in the build: the job ends "failed".
Refusal no_road(const std::string& type) {
  return Refusal{RefusalCode::no_road, fmt::format("opening a new {} thread is not available in this build", ai_label(type)),
                 nullptr, {{"target", "new"}, {"type", type}}};
}

std::optional<std::string> text_of(const json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag_of(const json& body, const char* name, bool fallback) {
  if (!body.is_object()) return fallback;
  const auto it = body.find(name);
  return it != body.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The typing's outcome within the run's limit: a typing that did not end in time is refused.
template <class T>
std::expected<T, Refusal> in_time(std::optional<std::expected<T, Refusal>> typed) {
  if (!typed) return std::unexpected(Refusal{RefusalCode::inject_timed_out, std::string(kInjectTimedOut)});
  return std::move(*typed);
}

std::string verdict_name(const SidDeliveryVerdict& verdict) {
  if (const auto* misrouted = std::get_if<SidMisrouted>(&verdict))
    return fmt::format("Misrouted({})", base::debug_form(misrouted->gained));
  constexpr std::string_view names[] = {"Delivered", "Misrouted", "Unconfirmed", "Prefilled", "NotTyped"};
  return std::string(names[verdict.index()]);
}

// A refusal finishes the job "rejected" and is its answer.
json refused(const Delivery& delivery, const std::string& job, const Refusal& refusal) {
  return ai_job_done(delivery.jobs(), delivery.clock(), job, "rejected", refusal.answer());
}

}  // namespace

boost::asio::awaitable<json> open_new_thread_in(base::Guarded<JobTable>& jobs, const base::Clock& clock,
                                                const RunPromptNewThread& table,
                                                RunPromptRequest request,
                                                std::string type) {
  const auto road = table.roads.find(type);
  if (road == table.roads.end()) co_return ai_job_done(jobs, clock, request.job, "failed", no_road(type).answer());
  co_return co_await road->second(std::move(request), std::move(type));
}

RunPromptRequest read_run_prompt_request(const json& body, std::string job) {
  RunPromptRequest request;
  request.job = std::move(job);
  request.body = body;
  request.prompt = text_of(body, "prompt").value_or("");
  request.submit = flag_of(body, "submit", true);
  request.tid = text_of(body, "tid");
  request.sid = text_of(body, "sid");
  if (request.sid && request.sid->empty()) request.sid.reset();
  request.fresh = flag_of(body, "new", false);
  request.type = text_of(body, "type");
  if (request.type && request.type->empty()) request.type.reset();
  request.name = std::string(base::trim_white_space(text_of(body, "name").value_or("")));
  if (body.is_object()) {
    if (const auto tags = body.find("tags"); tags != body.end() && tags->is_array()) {
      for (const json& tag : *tags) {
        if (tag.is_string()) request.tags.push_back(tag.get<std::string>());
      }
    }
  }
  return request;
}

bool sid_of_fresh_new_job(const Delivery& delivery, const std::string& sid, const std::string& job) {
  const std::uint64_t now = delivery.clock().unix_ms();
  const auto window = static_cast<std::uint64_t>(delivery.options().run.fresh_job.count());
  bool fresh = false;
  with_job_table(delivery.jobs(), [&](JobMap& jobs) {
    for (const auto& [id, record] : jobs) {
      if (!record.is_object()) continue;
      if (text_of(record, "job").value_or(id) == job) continue;
      if (text_of(record, "target") != "new") continue;
      if (text_of(record, "sid") != sid && text_of(record, "sid_superseded") != sid) continue;
      const auto started = job_unsigned(record, "started_ms");
      if (!started) continue;
      const std::uint64_t age = now > *started ? now - *started : 0;
      if (age < window) {
        fresh = true;
        return;
      }
    }
  });
  return fresh;
}

boost::asio::awaitable<json> deliver_by_tid(Delivery& delivery, const RunPromptRequest& request, std::string tid,
                                            PromptSnapshot snapshot) {
  const RunPromptOptions& timing = delivery.options().run;
  ai_threads_job_patch(delivery.jobs(), request.job, {{"state", "delivering"}, {"target", "existing"}, {"tid", tid}});
  // The content-targeted inject, the tid as its key (focus allowed).
  auto typed_in_time = co_await base::within(
      delivery.clock(), timing.inject_limit,
      ai_threads_inject_targeted(delivery, tid, tid, request.prompt, request.submit, true, request.context));
  const std::expected<Typing, Refusal> typing = in_time(std::move(typed_in_time));
  const bool typed = typing && typing->code == TypingCode::typed;
  const json inject = typing ? typing->record() : typing.error().answer();
  json delivered_to = co_await delivery_evidence_poll(delivery, request.prompt, std::move(snapshot), request.submit && typed);
  const std::string note = typed ? "Typed into the existing thread (and sent, unless submit:false). delivered_to is "
                                   "the transcript that gained the text."
                                 : "The thread exists but did not take the text; inject carries what the composer "
                                   "looked like.";
  json answer = {{"ok", typed},
                 {"target", "existing"},
                 {"tid", tid},
                 {"inject", inject},
                 {"delivered_to", std::move(delivered_to)},
                 {"_hints", {{"note", note}, {"related", {"/ai-threads/run-prompt/status", "/ai-threads/wait"}}}}};
  co_return ai_job_done(delivery.jobs(), delivery.clock(), request.job, typed ? "delivered" : "failed", std::move(answer));
}

boost::asio::awaitable<json> deliver_by_sid(Delivery& delivery, const RunPromptRequest& request, std::string sid) {
  const RunPromptOptions& timing = delivery.options().run;

  std::optional<base::AsyncMutex::Guard> guard =
      co_await base::within(delivery.clock(), timing.lock_limit, delivery.inject_lock().lock());
  if (!guard) {
    co_return refused(delivery, request.job,
                      Refusal{RefusalCode::editor_busy,
                              "another delivery has held the editor for 90 s: nothing was delivered",
                              {{"note", "Retry when the other send finishes (GET /ai-threads/run-prompt/status lists "
                                        "the running jobs)."},
                               {"related", {"/ai-threads/run-prompt/status"}}},
                              {{"sid", sid}}});
  }
  ai_threads_job_patch(delivery.jobs(), request.job, {{"state", "delivering"}, {"target", "existing"}, {"sid_wanted", sid}});

  std::optional<SidGate> gate = co_await base::within(delivery.clock(), timing.bind_limit, ai_threads_bind_sid(delivery, sid, request.context));
  if (!gate) {
    co_return refused(delivery,
        request.job,
        Refusal{RefusalCode::bind_timed_out,
                fmt::format("could not bind sid {} to its tab within 40 s (the editor is busy): nothing was delivered",
                            sid),
                {{"note", "Retry in a few seconds."}, {"related", {"/ai-threads"}}},
                {{"sid", sid}}});
  }
  if (const auto* refusal = std::get_if<SidRefusal>(&*gate)) {
    base::log("[ai-threads] run-prompt by sid {} refused before typing: {}", sid, debug_text(*refusal));
    co_return refused(delivery, request.job, sid_refusal(sid, *refusal));
  }
  const SidBinding binding = std::get<SidBinding>(*gate);

  std::vector<std::string> wanted = sid_alias_family(delivery.sid_aliases(), sid);
  if (wanted.empty()) wanted.push_back(sid);
  bool carried = false;
  for (const std::string& id : wanted) carried = carried || base::iequals(id, binding.sid);
  if (!carried && !binding.sid.empty()) wanted.push_back(binding.sid);

  const std::optional<std::string> shown = co_await ai_threads_live_conv_mismatch(delivery.frames(), delivery.ctx_routes(), request.context.gate, binding.webview_id, wanted);
  if (shown) {
    base::log("[ai-threads] run-prompt refused: tab {} shows conversation {}, not the requested {}", binding.tid,
              *shown, sid);
    co_return refused(delivery, request.job,
                      Refusal{RefusalCode::other_conversation,
                              fmt::format("tab {} is showing conversation {}, not {}: nothing was delivered",
                                          binding.tid, *shown, sid),
                              nullptr,
                              {{"sid", sid}, {"tid", binding.tid}, {"live_conversation", *shown}}});
  }
  ai_threads_job_patch(delivery.jobs(), request.job, {{"tid", binding.tid}, {"webview_id", binding.webview_id}});

  PromptSnapshot snapshot;
  if (request.submit) snapshot = co_await ai_threads_prompt_snapshot(delivery.prompt_scans(), delivery.clock(), delivery.scripts());
  auto typed_in_time = co_await base::within(
      delivery.clock(), timing.inject_limit, ai_threads_inject_bound(delivery, binding, request.prompt, request.submit, request.context));
  const std::expected<json, Refusal> typing = in_time(std::move(typed_in_time));
  guard->release();  // the next delivery may start while this one is judged
  const bool typed = typing && base::json_true(*typing, "ok");
  const json inject = answer_of(typing);

  json delivered_to = co_await delivery_evidence_poll(delivery, request.prompt, std::move(snapshot), request.submit && typed);
  const std::vector<std::string> delivered_sids = delivered_to_sids(delivered_to);
  const SidDeliveryVerdict verdict = gate_sid_delivery_verdict(wanted, delivered_sids, typed, request.submit);
  base::log("[ai-threads] run-prompt by sid {} via tab {}: {}", sid, binding.tid, verdict_name(verdict));

  SidVerdictEnd end = sid_verdict_end(verdict, sid);
  const bool ok = std::holds_alternative<SidDelivered>(verdict) || std::holds_alternative<SidPrefilled>(verdict);
  json answer = {{"ok", ok},
                 {"target", "existing"},
                 {"sid", sid},
                 {"tid", binding.tid},
                 {"inject", inject},
                 {"delivered_to", std::move(delivered_to)},
                 {"delivered_to_sids", delivered_sids}};
  answer.update(end.members);
  if (std::holds_alternative<SidNotTyped>(verdict) && inject.is_object() && inject.contains("error"))
    answer["error"] = inject["error"];
  if (std::holds_alternative<SidDelivered>(verdict))
    answer["_hints"]["related"] = {"/ai-threads/run-prompt/status", "/ai-threads/wait"};
  else if (!std::holds_alternative<SidPrefilled>(verdict))
    answer["_hints"]["related"] = {"/ai-threads"};
  co_return ai_job_done(delivery.jobs(), delivery.clock(), request.job, end.state, std::move(answer));
}

boost::asio::awaitable<json> ai_threads_run_prompt_impl(Delivery& delivery, control::SharedApp app, json body,
                                                        std::string job, CensusContext context,
                                                        NewThreadRoad open_new) {
  if (!text_of(body, "prompt")) co_return refused(delivery, job, Refusal{RefusalCode::no_prompt, "missing 'prompt'"});
  RunPromptRequest request = read_run_prompt_request(body, std::move(job));
  request.app = std::move(app);
  request.context = context;
  const RunPromptOptions& timing = delivery.options().run;

  std::optional<std::string> tid = request.tid;
  if (request.sid) {
    const int rounds = sid_of_fresh_new_job(delivery, *request.sid, request.job) ? timing.resolve_rounds_fresh
                                                                       : timing.resolve_rounds;
    for (int round = 0; round < rounds; ++round) {
      const std::optional<SidLookup> found = co_await ai_threads_resolve_sid_contested(delivery.census_run(), delivery.sid_aliases(), *request.sid, request.context);
      if (found && !found->claimants.empty()) {
        co_return refused(delivery,
            request.job,
            Refusal{RefusalCode::sid_contested,
                    fmt::format("{} open tabs claim sid {} and none of them is that conversation's own tab: "
                                "nothing was delivered",
                                found->claimants.size(), *request.sid),
                    {{"note", "Close the extra tabs (often leftovers from a test run), or address one directly with "
                              "tid from GET /ai-threads."},
                     {"related", {"/ai-threads", "/ai-threads/close"}}},
                    {{"sid", *request.sid}, {"tabs", found->claimants}}});
      }
      if (found) {
        tid = found->tid;
        break;
      }
      if (round + 1 < rounds) co_await delivery.clock().sleep_for(round == 0 ? timing.resolve_first_gap : timing.resolve_gap);
    }
  }

  if (tid) {
    if (request.sid) co_return co_await deliver_by_sid(delivery, request, *request.sid);
    PromptSnapshot snapshot;
    if (request.submit) snapshot = co_await ai_threads_prompt_snapshot(delivery.prompt_scans(), delivery.clock(), delivery.scripts());
    co_return co_await deliver_by_tid(delivery, request, *tid, std::move(snapshot));
  }
  if (request.sid && !request.fresh) {
    co_return refused(delivery,
        request.job,
        Refusal{RefusalCode::no_tab_for_sid,
                fmt::format("no open editor tab carries sid {} (the conversation is closed, or its tab is not "
                            "matched to it yet): nothing was delivered",
                            *request.sid),
                {{"note", "run-prompt types into an OPEN tab. For a conversation that is not open, POST "
                          "/ai-threads/inject {sid, type, mode:'back'} resumes it headlessly through its own CLI. GET "
                          "/ai-threads lists the sid of every open tab."},
                 {"related", {"/ai-threads", "/ai-threads/inject"}}},
                {{"sid", *request.sid}}});
  }
  if (!request.fresh) {
    co_return refused(delivery, request.job, Refusal{RefusalCode::no_target,
                                           "pass 'tid' (existing thread) or new: true (fresh thread; add "
                                           "type:claude|codex|kimi to skip the picker)"});
  }

  std::expected<std::string, json> picked =
      co_await run_prompt_pick_step(delivery, request.app, request.job, request.prompt, request.body);
  if (!picked) co_return std::move(picked.error());
  if (!request.name.empty() || !request.tags.empty())
    ai_threads_job_patch(delivery.jobs(), request.job, {{"stage_name", request.name}, {"stage_tags", request.tags}});
  if (!open_new) co_return ai_job_done(delivery.jobs(), delivery.clock(), request.job, "failed", no_road(*picked).answer());
  co_return co_await open_new(std::move(request), std::move(*picked));
}

}  // namespace td::ai

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::uint64_t kTabListLimitMs = 2500;

std::string tid_of(std::int64_t group, std::int64_t tab) { return fmt::format("g{}t{}", group, tab); }

}  // namespace

std::vector<TabRow> rows_from(const json& answer) {
  std::vector<TabRow> rows;
  if (!answer.is_object()) return rows;
  const auto tabs = answer.find("tabs");
  if (tabs == answer.end() || !tabs->is_array()) return rows;
  for (const json& element : *tabs) {
    if (!element.is_object()) continue;
    const auto group = base::json_signed(element, "groupIndex");
    const auto tab = base::json_signed(element, "tabIndex");
    if (!group || !tab) continue;
    const auto key = element.find("key");
    rows.push_back(TabRow{.group_index = *group,
                          .tab_index = *tab,
                          .key = key != element.end() && key->is_string() ? key->get<std::string>() : "",
                          .active = base::json_true(element, "active"),
                          .active_group = base::json_true(element, "isActiveGroup")});
  }
  return rows;
}

boost::asio::awaitable<std::optional<std::vector<TabRow>>> editor_tab_rows(ExtensionClient extension) {
  const std::optional<json> answer = co_await extension.get_json("/tabs", kTabListLimitMs);
  if (!answer) co_return std::nullopt;
  std::vector<TabRow> rows = rows_from(*answer);
  if (rows.empty()) co_return std::nullopt;
  co_return rows;
}

std::vector<std::string> restore_plan(const std::vector<TabRow>& before, const std::vector<TabRow>& after) {
  std::optional<std::int64_t> active_group_after;
  for (const auto& row : after) {
    if (row.active_group) {
      active_group_after = row.group_index;
      break;
    }
  }
  auto count_in = [](const std::vector<TabRow>& rows, std::int64_t group) {
    std::size_t n = 0;
    for (const auto& row : rows) n += row.group_index == group;
    return n;
  };

  std::vector<std::string> plan;
  std::optional<std::string> held_back;
  for (const auto& front : before) {
    if (!front.active) continue;
    const std::int64_t g = front.group_index;
    bool same_front = false;
    for (const auto& row : after) {
      if (row.group_index == g && row.active) {
        same_front = row.key == front.key && row.tab_index == front.tab_index;
        break;
      }
    }
    bool was_active_group = false;
    for (const auto& row : before) was_active_group |= row.group_index == g && row.active_group;
    if (same_front && (!was_active_group || active_group_after == g)) continue;

    std::optional<std::int64_t> target;
    if (!front.key.empty()) {
      std::optional<std::uint64_t> nearest;
      for (const auto& row : after) {
        if (row.group_index != g || row.key != front.key) continue;
        const auto distance = static_cast<std::uint64_t>(std::llabs(row.tab_index - front.tab_index));
        if (!nearest || distance < *nearest) {
          nearest = distance;
          target = row.tab_index;
        }
      }
    }
    if (!target && count_in(after, g) == count_in(before, g)) {
      for (const auto& row : after) {
        if (row.group_index == g && row.tab_index == front.tab_index) {
          target = front.tab_index;
          break;
        }
      }
    }
    if (!target) continue;
    if (was_active_group) {
      held_back = tid_of(g, *target);
    } else {
      plan.push_back(tid_of(g, *target));
    }
  }
  if (held_back) plan.push_back(*held_back);
  return plan;
}

namespace {

// The front tabs of `before` brought back after the delivery: what was revealed, or why nothing
// could be (the tab list did not answer before or after).
boost::asio::awaitable<std::expected<json, Refusal>> restore_front(std::optional<std::vector<TabRow>> before,
                                                                   base::Clock& clock, TabActions& actions,
                                                                   const webview::FrameBus& frames,
                                                                   const ExtensionClient& extension,
                                                                   webview::GateContext gate) {
  if (!before) co_return std::unexpected(Refusal{RefusalCode::front_tabs_unread_before, std::string(kRowsMissingBefore)});
  // The editor settles after the delivery before the second reading.
  co_await clock.sleep_for(kRestoreSettle);
  const auto after = co_await editor_tab_rows(extension);
  if (!after) co_return std::unexpected(Refusal{RefusalCode::front_tabs_unread_after, std::string(kRowsMissingAfter)});
  const std::vector<std::string> plan = restore_plan(*before, *after);
  json revealed = json::array();
  bool all_ok = true;
  for (const auto& tid : plan) {
    const json focused = co_await ai_threads_focus(clock, actions, frames, extension, tid, "", gate);
    const json ok_member = focused.is_object() ? focused.value("ok", json()) : json();
    const bool ok = ok_member.is_boolean() && ok_member.get<bool>();
    all_ok = all_ok && ok;
    revealed.push_back({{"tid", tid}, {"ok", ok}});
  }
  base::log("[ai-threads] focus:false restored the front tabs: {}", base::debug_form(plan));
  co_return json{{"ok", all_ok}, {"revealed", revealed}, {"unchanged", plan.empty()}};
}

}  // namespace

boost::asio::awaitable<json> keep_front(bool keep, std::function<boost::asio::awaitable<json>()> delivery,
                                        base::Clock& clock, TabActions& actions, const webview::FrameBus& frames,
                                        ExtensionClient extension,
                                        webview::GateContext gate) {
  if (!keep) co_return co_await delivery();
  auto before = co_await editor_tab_rows(extension);
  json answer = co_await delivery();
  std::expected<json, Refusal> restored = co_await restore_front(std::move(before), clock, actions, frames, extension, gate);
  json report = answer_of(std::move(restored));
  if (answer.is_object()) answer["focus_restored"] = std::move(report);
  co_return answer;
}

}  // namespace td::ai
