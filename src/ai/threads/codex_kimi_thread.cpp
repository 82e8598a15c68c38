/*
 * Opens a new Codex or Kimi thread in the editor and types a prompt into that tab. A Road carries
 * one delivery: it records the tabs and sessions that exist, opens a thread or reuses an empty
 * panel, finds the tab, waits for its chat box and types. The mirror finds the tab when it is
 * connected, a census otherwise. The inject lock is held from before the snapshot until the typing
 * ends, and a claim on the tab id keeps other searches over the same claims away from it. The
 * outcome goes into the job and the answer.
 */
#include "ai/threads/codex_kimi_thread.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/typist.h"
#include "core/ai/job_state/ai_labels.h"
#include "ai/jobs/panel_rows.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/stage_settle.h"
#include "ai/jobs/thread_matching.h"
#include "ai/jobs/wait_for_hooks.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/mirror_tabs.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/tab_focus.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A census that refused or outlasted its limit tells the road nothing, as no census does.
boost::asio::awaitable<std::optional<json>> fresh_census(base::Clock& clock, const CensusRun& source, milliseconds limit,
                                                         bool intent) {
  const CensusContext context{.intent = intent};
  auto census = co_await base::within(clock, limit, source.run(context, CensusLimits{}));
  // A census object without an `ok` member passes; an explicit false is dropped.
  if (!census || !census->is_object() || census->value("ok", true) == false) co_return std::nullopt;
  co_return std::move(*census);
}

// A typing's record (or why nothing was typed), and whether the fresh tab was not ready for it yet
// (worth a second try).
struct TabTyping {
  std::expected<json, Refusal> answer;
  bool not_ready = false;
};

// The typing goes by the tab id alone, which is also its key: a fresh tab has no label to match.
boost::asio::awaitable<TabTyping> inject_at_tab(Delivery& delivery, std::string tid, std::string prompt, bool submit,
                                                CensusContext context) {
  // Copied first, because `tid` itself is moved into the same call.
  std::string key = tid;
  std::expected<Typing, Refusal> outcome =
      co_await ai_threads_inject_targeted(delivery, std::move(tid), std::move(key), std::move(prompt), submit, true, context);
  // A refusal leaves `not_ready` false, so type_in does not try a second time for it.
  if (!outcome) co_return TabTyping{std::unexpected(std::move(outcome.error()))};
  const TypingCode code = outcome->code;
  // These four codes describe a tab that may still be loading; with another code a second typing
  // is not worth trying.
  co_return TabTyping{outcome->record(), code == TypingCode::not_accepted || code == TypingCode::no_box ||
                                                      code == TypingCode::census_busy ||
                                                      code == TypingCode::not_mounted};
}

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  // A reversed pair gives 0; cast to unsigned, a negative difference would become a huge number in
  // the log.
  return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count()) : 0;
}

std::optional<std::string> row_session(const json& row) {
  const auto sid = base::json_text(row, "sessionId");
  if (!sid || sid->empty()) return std::nullopt;
  return sid;
}

// Rows of `except_tid` are left out, so a tab's own session is not counted as held by another tab.
// An empty `except_tid` leaves nothing out.
void add_census_sessions(const std::optional<json>& census, std::set<std::string>& sessions,
                         const std::string& except_tid = {}) {
  if (!census) return;
  for (const json* row : census_thread_rows(*census)) {
    const std::string sid = row_text(*row, "sid");
    if (!sid.empty() && (except_tid.empty() || row_text(*row, "tid") != except_tid)) sessions.insert(sid);
  }
}

// The compact JSON of a value cut to its first `limit` characters.
std::string cut_json(const json& value, std::size_t limit) {
  // The replace handler swaps invalid UTF-8 for a replacement character where the default one
  // would throw, so logging an odd answer cannot end the delivery.
  return std::string(base::utf8_prefix(value.dump(-1, ' ', false, json::error_handler_t::replace), limit));
}

// The claim of the tab a delivery types into, from its finding to the end of the typing, in the
// claims of the owner whose roads open threads in the one editor.
class TabClaim {
 public:
  // Only a reference is kept, so the claim set must outlive the claim.
  explicit TabClaim(GuardedSet& claims) : claims_(claims) {}
  // A copy would erase the same tab id a second time, possibly after another road had claimed it.
  TabClaim(const TabClaim&) = delete;
  TabClaim& operator=(const TabClaim&) = delete;
  ~TabClaim() { release(); }
  // The earlier claim is given up first, so one TabClaim holds at most one tab. Whether the tab is
  // free is not reported here; the searches look at the claims before they offer a tab.
  void take(const std::string& tid) {
    release();
    claims_.insert(tid);
    tid_ = tid;
  }
  // A second call does nothing, so run() can release early and the destructor can still follow.
  void release() {
    if (tid_) claims_.erase(*tid_);
    tid_.reset();
  }

 private:
  GuardedSet& claims_;
  std::optional<std::string> tid_;
};

// One delivery's state and the steps that move it.
struct Road {
  NewThreads* threads = nullptr;
  std::string job;
  std::string kind;
  std::string prompt;
  bool submit = true;
  bool intent = false;
  webview::GateContext gate;
  // Points into the owner's options, which must therefore outlive the road.
  const CodexKimiThreadOptions* timing = nullptr;
  // Read once in run(), so the choice of the pre-open census and the choice of search agree even
  // if the mirror connects or drops in between.
  bool mirror_live = false;
  // What existed before the open. Every later test for a new tab or session compares against it,
  // so it must be complete before open_thread runs.
  PreOpenTabs before;
  // The tab being typed into; follow() may change it during the mount wait.
  std::string tid;

  Clock::time_point clock_now() const { return threads->clock().now(); }
  boost::asio::awaitable<void> pause(milliseconds duration) const { co_await threads->clock().sleep_for(duration); }
  // Whether the mirror stored a census within the limit.
  boost::asio::awaitable<bool> wait_mirror(milliseconds limit) const {
    co_return co_await threads->mirror().signals.stored.wait_for(threads->clock(), limit);
  }

  // Records the tabs, resources and sessions of this kind, so that what appears later can be told
  // from what was there.
  boost::asio::awaitable<void> take_pre_open(Clock::time_point t0) {
    std::optional<std::vector<json>> rows = co_await extension_tabs_of_kind(threads->delivery().extension(), kind);
    // An empty list from the extension is treated like a missing one, and the mirror is asked
    // instead.
    if (!rows || rows->empty()) rows = ai_tabs_mirror_kind_tabs(threads->mirror().stores, kind);
    before.snapshot = rows.value_or(std::vector<json>{});
    before.resources = kind_resources(before.snapshot);
    for (const json& row : before.snapshot) {
      if (const auto sid = row_session(row)) before.sessions.insert(*sid);
    }
    base::log("[ai-threads] run-prompt {} {}: /tabs snapshot in {}ms ({} {} tabs)", kind, job,
              ms_between(t0, clock_now()), before.snapshot.size(), kind);
    // Only a cached census is used here, so the snapshot never waits for a new one. Without one,
    // `recent_sessions` is built from nothing and no sessions are added.
    const std::optional<json> recent = ai_threads_cache_get(threads->delivery().thread_cache(), timing->recent_census_age, threads->delivery().clock());
    before.recent_sessions = session_tids(recent);
    add_census_sessions(recent, before.sessions);
  }

  // Needed only without a live mirror: it gives fresh_census_tab the tab ids to compare with.
  boost::asio::awaitable<void> take_pre_open_census() {
    std::optional<json> census = ai_threads_cache_get(threads->delivery().thread_cache(), timing->pre_open_census_age, threads->delivery().clock());
    if (!census) census = co_await fresh_census(threads->delivery().clock(), threads->census(), timing->census_limit, intent);
    // With no census `census_tids` stays unset, and fresh_census_tab then takes a missing session
    // as the sign of a new tab.
    if (!census) co_return;
    before.census_tids = kind_tids(census, kind);
    add_census_sessions(census, before.sessions);
  }

  // The mirror's look for the fresh tab, with the extension's list once when it stays silent.
  boost::asio::awaitable<std::optional<std::pair<std::string, bool>>> search_mirror(Clock::time_point t1) {
    const Clock::time_point deadline = t1 + timing->search;
    bool looked = false;
    for (;;) {
      const Clock::time_point cycle = clock_now();
      std::vector<json> rows = ai_tabs_mirror_kind_tabs(threads->mirror().stores, kind).value_or(std::vector<json>{});
      if (!looked && cycle - t1 > timing->extension_look) {
        // Set before the await, so the extension is asked once even if it gives no list.
        looked = true;
        if (const auto listed = co_await extension_tabs_of_kind(threads->delivery().extension(), kind)) {
          base::log("[ai-threads] run-prompt {} {}: mirror showed no fresh tab in 5s (mirror {} tabs, /tabs {} tabs); "
                    "using /tabs",
                    kind, job, rows.size(), listed->size());
          // Fewer rows in the mirror than in the extension's list mean the mirror is behind, so a
          // reconnect is requested. The extension's rows serve this pass only; the next one reads
          // the mirror again.
          if (rows.size() < listed->size()) threads->mirror().signals.reconnect.store(true);
          rows = *listed;
        }
      }
      if (const auto candidate = fresh_tab_candidate(rows, before)) {
        const std::string found = row_thread_id(*candidate);
        // A candidate another road has claimed is not returned, and the search goes on until the
        // deadline.
        if (!threads->claims().contains(found)) co_return std::pair{found, false};
      }
      const Clock::time_point now = clock_now();
      if (now >= deadline) break;
      // The wait is the shorter of the remaining time and one cycle: with 300 ms left and a 1000
      // ms cycle it is 300 ms. Its result is not needed, as the rows are read again either way.
      co_await wait_mirror(
          std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(deadline - now), timing->mirror_cycle));
    }
    // The last resort once the deadline has passed: an active empty panel is accepted although
    // nothing shows that it is new.
    const auto rows = ai_tabs_mirror_kind_tabs(threads->mirror().stores, kind).value_or(std::vector<json>{});
    if (const auto empty = active_empty_panel(rows)) {
      const std::string found = row_thread_id(*empty);
      if (!threads->claims().contains(found)) co_return std::pair{found, true};
    }
    co_return std::nullopt;
  }

  // Bounded by passes, not by a deadline. A census that failed uses up a pass too, and the gap
  // follows each pass that found nothing.
  boost::asio::awaitable<std::optional<std::pair<std::string, bool>>> search_census() {
    for (int pass = 0; pass < timing->census_passes; ++pass) {
      const std::optional<json> census = co_await fresh_census(threads->delivery().clock(), threads->census(), timing->census_limit, intent);
      if (census) {
        if (auto found = fresh_census_tab(*census, kind, before.census_tids, threads->claims())) co_return std::pair{*found, false};
      }
      co_await pause(timing->census_gap);
    }
    co_return std::nullopt;
  }

  // The AI may close the tab and reopen its panel elsewhere while the road waits for its box.
  void follow(TabClaim& claim) {
    const auto rows = ai_tabs_mirror_kind_tabs(threads->mirror().stores, kind);
    // Without a mirror list there is no proof that the tab has gone, so the road stays with it, as
    // it does while the tab is still listed.
    if (!rows || row_at_tid(*rows, tid)) return;
    for (const json& row : *rows) {
      const auto resource = base::json_text(row, "resource");
      // Only a panel whose resource was not there before the open can be the replacement;
      // otherwise the prompt could land in an older conversation.
      if (!resource || before.resources.contains(*resource)) continue;
      const std::string other = row_thread_id(row);
      if (other == tid || threads->claims().contains(other)) continue;
      base::log("[ai-threads] run-prompt {} {}: tab {} was replaced by {} (the AI reopened its panel); following it",
                kind, job, tid, other);
      // The claim moves before `tid` and the job do, so the new tab is reserved by the time
      // anything names it.
      claim.take(other);
      tid = other;
      ai_threads_job_patch(threads->delivery().jobs(), job, {{"tid", other}, {"tab_replaced", true}});
      return;
    }
  }

  // The sessions some other tab, job or pre-open row holds, and the one the tab's own row names.
  std::pair<std::set<std::string>, std::optional<std::string>> session_holders() {
    std::set<std::string> held = before.sessions;
    std::optional<std::string> own;
    for (const json& row : ai_tabs_mirror_kind_tabs(threads->mirror().stores, kind).value_or(std::vector<json>{})) {
      const auto sid = row_session(row);
      if (!sid) continue;
      if (row_thread_id(row) == tid) own = sid;
      else held.insert(*sid);
    }
    const std::optional<json> census = ai_threads_cache_get(threads->delivery().thread_cache(), timing->recent_census_age, threads->delivery().clock());
    add_census_sessions(census, held, tid);
    // The mirror's word on the tab's own session comes first; the census fills in only when the
    // mirror named none.
    if (census && !own) {
      for (const json* row : census_thread_rows(*census)) {
        const std::string sid = row_text(*row, "sid");
        if (row_text(*row, "tid") == tid && !sid.empty()) own = sid;
      }
    }
    with_job_table(threads->delivery().jobs(), [&](JobMap& jobs) {
      for (const auto& [id, record] : jobs) {
        // This job's own `sid` may be the very session to be proven, so it must not count as held.
        if (id == job) continue;
        if (const auto sid = base::json_text(record, "sid"); sid && !sid->empty()) held.insert(*sid);
      }
    });
    // Done last, because any of the sources above may have added the tab's own session, for
    // instance a reused panel's from before the open, and hook_proven_session would then reject
    // it.
    if (own) held.erase(*own);
    return {std::move(held), std::move(own)};
  }

  // Focus, the mount wait and the typing, at most twice: the typing's record (`ok` false where the
  // chat box refused it), the hooks' proof that the prompt landed, or why nothing was typed. The
  // answer's `inject` carries it.
  boost::asio::awaitable<std::expected<json, Refusal>> type_in(TabClaim& claim) {
    const std::string label(ai_label(kind));
    // The loop has no end condition: a retry needs `attempt == 0`, so the second round always
    // returns.
    for (int attempt = 0;; ++attempt) {
      // The focus answer is only logged. Whether the tab can be typed into is decided by finding
      // its chat box below.
      const json focused = co_await ai_threads_focus(threads->clock(), threads->delivery().tab_actions(), threads->delivery().frames(), threads->delivery().extension(), tid, "", gate);
      base::log("[ai-threads] run-prompt {} {}: focus {} -> {}", kind, job, tid, cut_json(focused, 160));
      co_await pause(attempt == 0 ? timing->focus_settle : timing->focus_settle_retry);

      const Clock::time_point t2 = clock_now();
      std::optional<ComposerLocation> location;
      while (std::chrono::duration_cast<std::chrono::seconds>(clock_now() - t2) < timing->mount) {
        // Runs before each look, so the locate below goes by the current tab id.
        follow(claim);
        auto located = co_await base::within(timing->locate_limit, ai_threads_dom_locate(threads->clock(), threads->delivery().frames(), threads->delivery().ctx_routes(), threads->delivery().extension(), tid, gate));
        // There are three outcomes: the look timed out, it found the chat box, or it finished
        // without finding one. Only the second ends the wait.
        if (!located) {
          base::log("[ai-threads] run-prompt {} {}: locate took over 15s (the editor gate is busy)", kind, job);
        } else if (*located) {
          location = std::move(*located);
          break;
        } else if (kind == "codex") {
          // For Codex, first-run buttons are pressed when no box was found, and the next round
          // looks again.
          const std::uint32_t pressed = co_await codex_first_run_pass(*threads, static_cast<std::uint32_t>(timing->first_run_budget.count()));
          if (pressed > 0) base::log("[ai-threads] run-prompt codex {}: pressed {} first-run button(s)", job, pressed);
        }
        co_await pause(timing->mount_gap);
      }
      if (!location) {
        base::log("[ai-threads] run-prompt {} {}: tab {} never showed its own chat box in 45s; not typing anywhere "
                  "else",
                  kind, job, tid);
        co_return std::unexpected(Refusal{RefusalCode::new_tab_not_mounted,
                                          fmt::format("the new {} tab never mounted its chat box in 45s (its renderer "
                                                      "may be stuck); nothing was typed",
                                                      label),
                                          nullptr, json{{"tid", tid}}});
      }
      base::log("[ai-threads] run-prompt {} {}: composer located after {}ms", kind, job, ms_between(t2, clock_now()));
      // Remembered under the tab id before the typing, which is addressed by that id alone.
      threads->delivery().composer_locations().remember(threads->clock(), tid, *location);
      // Taken just before the typing, so hook_proven_session can rule out sessions first seen
      // earlier.
      const std::uint64_t t3 = threads->clock().unix_ms();
      auto typed = co_await base::within(threads->delivery().clock(), timing->inject_limit, inject_at_tab(threads->delivery(), tid, prompt, submit, CensusContext{.intent = intent, .gate = gate}));
      // A typing that outlasted its limit is tried once more, as one the tab was not ready for.
      const bool not_ready = !typed || typed->not_ready;
      std::expected<json, Refusal> inject =
          typed ? std::move(typed->answer)
                : std::unexpected(Refusal{RefusalCode::typing_timed_out, "typing into the new tab timed out after 25s"});
      // Only a typing that confirmed itself returns at once; a refusal, a timeout and `ok: false`
      // first go through the hook test below.
      if (inject && base::json_true(*inject, "ok")) co_return inject;

      // Only the one new session no other tab, job or earlier row holds is proof: any session of the
      // kind since the typing would take another thread's start for this prompt, a failure
      // reported as delivered.
      auto [held, own] = session_holders();
      // Tested before the retry: typing again after the prompt had landed would send it twice.
      if (const auto sid = hook_proven_session(ai_threads_hook_sessions(), kind, t3, held, own)) {
        base::log("[ai-threads] run-prompt {} {}: the typing verification failed but {}'s hooks confirm the prompt "
                  "landed; not retrying",
                  kind, job, label);
        co_return json{{"ok", true}, {"state", "submitted"}, {"confirmed_by", "hook"}, {"sid", *sid},
                       {"typing_answer", answer_of(std::move(inject))}};
      }
      // Only the first attempt, and only one the tab was not ready for, is repeated; the round
      // then starts over with focus and the mount wait.
      if (attempt == 0 && not_ready) {
        base::log("[ai-threads] run-prompt {}: the fresh {} tab was not ready ({}), retrying in 2.5s", job, kind,
                  inject ? base::json_text_or(*inject, "error", "") : inject.error().error);
        co_await pause(timing->retry_gap);
        continue;
      }
      co_return inject;
    }
  }

  // The open of the new thread (or the empty panel reused): the open's answer, or the job's
  // refusal carrying it.
  boost::asio::awaitable<std::expected<json, Refusal>> open_thread(bool reused, Clock::time_point t0) {
    json new_thread;
    if (reused) {
      new_thread = {{"ok", true}, {"reused_empty_panel", true}};
    } else {
      // Awaited before the open, so the first-run seeding for this kind is over when the new panel
      // loads.
      co_await ai_first_run_seed(threads->editor_route(), kind);
      // Built before the co_await: g++ 12 cannot keep a braced list's array in the frame.
      json body{{"type", kind}, {"fast", mirror_live}};
      new_thread = answer_of(co_await ai_threads_new_any(*threads, std::move(body)));
    }
    base::log("[ai-threads] run-prompt {} {}: open call answered after {}ms from the snapshot ({})", kind, job,
              ms_between(t0, clock_now()), cut_json(new_thread, 120));
    // The refusal carries the whole open answer under `new_thread`, so the caller sees why the
    // editor did not open the thread.
    if (!base::json_true(new_thread, "ok")) {
      co_return std::unexpected(Refusal{
          RefusalCode::new_thread_not_opened, fmt::format("could not open a new {} thread", kind),
          json{{"note", "new_thread carries what the open attempt saw. The extension's own command failed; check that "
                        "the AI's VS Code extension is installed and signed in."}},
          json{{"target", "new"}, {"type", kind}, {"new_thread", std::move(new_thread)}}});
    }
    co_return new_thread;
  }

  boost::asio::awaitable<json> run() {
    ai_threads_job_patch(threads->delivery().jobs(), job, {{"state", "opening"}, {"type", kind}, {"mode", "tab"}});
    // Taken before the snapshot: two deliveries running at once could each mistake the other's new
    // tab for their own.
    base::AsyncMutex::Guard guard = co_await threads->delivery().inject_lock().lock();
    // Declared after the guard, so on an early return the claim is dropped before the lock is.
    TabClaim claim(threads->claims());
    mirror_live = ai_tabs_mirror_connected(threads->mirror().stores);
    const Clock::time_point t0 = clock_now();
    co_await take_pre_open(t0);

    // An empty panel that is already open is preferred, provided it is neither used, in a recent
    // session nor claimed.
    std::optional<json> reused = free_empty_panel(before.snapshot, threads->used_panels(), before.recent_sessions, threads->claims());
    if (reused) {
      base::log("[ai-threads] run-prompt {} {}: an empty {} panel is already open at {}; using it instead of opening "
                "another",
                kind, job, kind, row_thread_id(*reused));
    }
    // Comes after the snapshot and before the open, so the ids it records cannot include the new
    // tab.
    if (!mirror_live) co_await take_pre_open_census();

    std::expected<json, Refusal> opened = co_await open_thread(reused.has_value(), t0);
    if (!opened) co_return ai_job_done(threads->delivery().jobs(), threads->delivery().clock(), job, "open_failed", opened.error().answer());
    json new_thread = std::move(*opened);

    const Clock::time_point t1 = clock_now();
    std::optional<std::pair<std::string, bool>> found;
    // A reused panel needs no search. Otherwise the source is the one `mirror_live` settled before
    // the open, which is also the one that has a baseline.
    if (reused) found = std::pair{row_thread_id(*reused), true};
    else if (mirror_live) found = co_await search_mirror(t1);
    else found = co_await search_census();
    // Claimed before the next await, so no other road can pick the tab in between.
    if (found) claim.take(found->first);
    base::log("[ai-threads] run-prompt {} {}: tab {} after {}ms (mirror_live={}, adopted_empty={})", kind, job,
              found ? found->first : std::string("NOT FOUND"), ms_between(t1, clock_now()), mirror_live,
              found && found->second);
    if (!found) {
      // `ok` is true with `delivered` false: the thread did open, and only the typing was left
      // out.
      co_return ai_job_done(threads->delivery().jobs(), threads->delivery().clock(),
          job, "tab_not_found",
          {{"ok", true},
           {"target", "new"},
           {"type", kind},
           {"delivered", false},
           {"new_thread", std::move(new_thread)},
           {"mirror", mirror_live},
           {"error", fmt::format("the new thread opened but no fresh {} tab appeared in the editor's tab stream "
                                 "within 15s, so the prompt was not typed in",
                                 kind)},
           {"_hints",
            {{"note", "new_thread carries velk-vscode's answer; an velk-vscode older than 1.1.31 cannot open a second "
                      "Codex panel (update it). GET /ai-threads/tabs lists what the editor has; POST "
                      "/ai-threads/inject {tid, text} delivers into a tab you pick."}}}});
    }
    tid = found->first;
    ai_threads_job_patch(threads->delivery().jobs(), job, {{"state", "tab_found"}, {"tid", tid}, {"adopted_empty_panel", found->second}});
    co_await pause(timing->after_found);

    // A refusal and a typing record both become plain JSON here, so `ok` alone decides from now
    // on.
    json inject = answer_of(co_await type_in(claim));
    // Lock and claim are given up once the typing is over; waiting for hooks can take long and
    // must not hold up other deliveries.
    guard.release();
    claim.release();

    const bool delivered = base::json_true(inject, "ok");
    if (delivered) {
      if (const auto rows = co_await extension_tabs_of_kind(threads->delivery().extension(), kind)) {
        if (const auto row = row_at_tid(*rows, tid)) {
          // Noted after a delivery, because free_empty_panel is given this set and must not offer
          // the panel as empty again.
          if (const auto resource = base::json_text(*row, "resource")) threads->used_panels().insert(*resource);
        }
      }
    }
    json answer{{"ok", delivered}, {"target", "new"},   {"type", kind},
                {"tid", tid},      {"inject", inject}, {"new_thread", std::move(new_thread)}};
    // Hooks are waited for only after a send, since a prompt left in the box starts no turn.
    if (delivered && submit && (kind == "codex" || kind == "kimi")) {
      co_return ai_job_wait_for_hooks(threads->delivery(), job, kind, json{{"tid", tid}}, answer, intent);
    }
    // A prompt typed but not sent settles its staged data against the tab id, with no session to
    // go by.
    if (delivered) co_await ai_job_stage_settle(threads->delivery().jobs(), threads->delivery().thread_cache(), threads->delivery().clock(), threads->delivery().refresh(), job, tid, nullptr, kSettleCensusLimit, intent);
    answer["_hints"] = {
        {"note", delivered ? "Delivered into the new thread the user picked. Watch it with GET /ai-threads/wait or the "
                             "census."
                           : "The thread opened but the prompt did not land; inject carries the reason. Retry with POST "
                             "/ai-threads/inject {tid, text}."}};
    co_return ai_job_done(threads->delivery().jobs(), threads->delivery().clock(), job, delivered ? "delivered" : "inject_failed", std::move(answer));
  }
};

}  // namespace


// With resources {a, b} before, a row with resource c is the answer. If no resource is new but
// there are three rows where there were two, the active row is taken.
std::optional<json> fresh_tab_candidate(const std::vector<json>& rows, const PreOpenTabs& before) {
  for (const json& row : rows) {
    const auto resource = base::json_text(row, "resource");
    if (resource && !before.resources.contains(*resource)) return row;
  }
  // Without growth in the count, the active tab may simply be an old one, so nothing is returned.
  if (rows.size() <= before.snapshot.size()) return std::nullopt;
  for (const json& row : rows) {
    if (base::json_true(row, "active")) return row;
  }
  return std::nullopt;
}

std::optional<std::string> fresh_census_tab(const json& census, const std::string& kind,
                                            const std::optional<std::set<std::string>>& before, GuardedSet& claims) {
  // Best first: a new tab without a session, then a new one, then any without a session (tab ids
  // are positions, so the new tab can take the id of one that was there). Taken in list order
  // alone, an empty tab that was already open won over the one just opened.
  std::optional<std::string> picked;
  int best = 0;
  for (const json* row : census_thread_rows(census)) {
    // Terminal rows are skipped, as they have no panel to type into.
    if (row_text(*row, "type") != kind || base::json_true(*row, "tui")) continue;
    const std::string tid = row_text(*row, "tid");
    if (tid.empty() || claims.contains(tid)) continue;
    const bool session = !row_text(*row, "sid").empty();
    // With no earlier ids, a missing session stands in for newness, so such rows rank 3 and rows
    // with a session rank 0.
    const bool fresh = before ? !before->contains(tid) : !session;
    // With t1 and t2 known before, t1 without a session ranks 1, a new t3 with a session 2 and a
    // new t4 without one 3, so t4 is picked.
    const int rank = fresh && !session ? 3 : fresh ? 2 : !session ? 1 : 0;
    // Strictly greater keeps the first of equal rows, and rank 0, an old tab with a session, is
    // never picked.
    if (rank > best) {
      best = rank;
      picked = tid;
    }
  }
  return picked;
}

// Returns a session only if it is the single candidate and does not contradict the tab's own row.
// With `since` 1000, a free session first seen at 1200 proves the delivery, while one first seen
// at 900 is ignored.
std::optional<std::string> hook_proven_session(const std::vector<HookSession>& sessions, const std::string& kind,
                                               std::uint64_t since, const std::set<std::string>& held,
                                               const std::optional<std::string>& own) {
  std::optional<std::string> proven;
  for (const HookSession& session : sessions) {
    if (session.ai != kind || session.first_ms < since || held.contains(session.sid)) continue;
    // A session first heard of through another hook shows neither a start nor a prompt, so it
    // proves nothing.
    if (session.first_hook != "SessionStart" && session.first_hook != "UserPromptSubmit") continue;
    if (proven && *proven != session.sid) return std::nullopt;  // two could have taken it: neither proves it
    proven = session.sid;
  }
  // If the tab's row names a different session, the candidate belongs to some other tab.
  if (proven && own && *own != *proven) return std::nullopt;
  return proven;
}

boost::asio::awaitable<json> ai_threads_new_codex_kimi_thread(NewThreads& threads, std::string job, std::string kind,
                                                             std::string prompt, bool submit, bool intent,
                                                             webview::GateContext gate) {
  // The road lives in this coroutine's frame and run() is awaited here, so the steps can use its
  // members until the delivery ends.
  Road road;
  road.threads = &threads;
  road.timing = &threads.options().codex_kimi;
  road.job = std::move(job);
  road.kind = std::move(kind);
  road.prompt = std::move(prompt);
  road.submit = submit;
  road.intent = intent;
  road.gate = gate;
  co_return co_await road.run();
}

boost::asio::awaitable<nlohmann::json> codex_kimi_thread_road(NewThreads& threads, RunPromptRequest request,
                                                              std::string type) {
  // Copies are passed from the request, whose `job` and `prompt` are strings this frame still
  // owns.
  co_return co_await ai_threads_new_codex_kimi_thread(threads, request.job, std::move(type), request.prompt, request.submit,
                                                      request.context.intent, request.context.gate);
}

}  // namespace td::ai
