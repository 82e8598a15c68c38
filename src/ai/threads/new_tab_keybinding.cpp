#include "ai/threads/new_tab_keybinding.h"

#include <algorithm>

#include "ai/pages/workbench_keys.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/terminal_launch.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr int kPolls = 20;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The first name of `after` that `before` lacks; empty when every name was known.
std::string first_new_name(const std::vector<std::string>& after, const std::vector<std::string>& before) {
  for (const auto& name : after) {
    if (!contains(before, name)) return name;
  }
  return {};
}

bool answered_ok(const json& answer) { return answer.is_object() && base::json_true(answer, "ok"); }

// The chord goes to the page-debugging endpoint of the ports the frame bus runs on.
boost::asio::awaitable<bool> press(base::Clock& clock, const webview::FrameBus& frames, KeyChord chord) {
  co_return co_await ai_threads_workbench_key(clock, frames.current_ports(), webview::GateContext{}, chord.windows_key,
                                              chord.key, chord.key, chord.modifiers);
}

// Polls the tab list until `grew` says a tab appeared: the list that did, or none after 20 reads.
template <class Grew>
boost::asio::awaitable<std::optional<std::vector<std::string>>> watch_tabs(base::Clock& clock,
                                                                          const webview::FrameBus& frames,
                                                                          std::chrono::milliseconds poll, Grew grew) {
  for (int i = 0; i < kPolls; ++i) {
    co_await clock.sleep_for(poll);
    auto now = co_await ai_threads_tab_resources(frames);
    if (grew(now)) co_return now;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<json, Refusal>> promote_blank_tab(base::Clock& clock,
                                                                       const webview::FrameBus& frames,
                                                                       const ResumeConversation& resume,
                                                                       std::string sid, KeyChord chord,
                                               std::size_t tabs_before, KeybindingOptions timing,
                                               TabCloseTiming close) {
  base::log("[ai-threads] new codex: the 'new' tab holds conversation {}, promoting it to free the slot", sid);
  const json closed = co_await ai_threads_close_tab_by_resource(frames, "new", close, clock);
  if (!answered_ok(closed)) {
    co_return std::unexpected(
        Refusal{RefusalCode::blank_tab_held,
                "the existing agent tab holds a conversation and could not be moved aside; nothing opened", nullptr,
                {{"via", "keybinding"}}});
  }
  co_await clock.sleep_for(timing.reopen);
  const std::expected<json, Refusal> reopened = co_await resume("codex", sid);
  if (!reopened || !answered_ok(*reopened)) {
    co_return std::unexpected(
        Refusal{RefusalCode::blank_tab_not_reopened,
                "moved the occupied agent tab aside but could not reopen its conversation; reopen it from History, "
                "then try again",
                nullptr,
                {{"via", "keybinding"}, {"promoted_existing", sid}}});
  }
  const auto before = co_await ai_threads_tab_resources(frames);
  if (!co_await press(clock, frames, chord)) {
    co_return std::unexpected(
        Refusal{RefusalCode::promoted_chord_not_sent,
                "conversation preserved in its own tab, but the second keybinding could not be sent", nullptr,
                {{"promoted_existing", sid}}});
  }
  const bool had_blank = contains(before, "new");
  auto fresh = [&before, had_blank](const std::vector<std::string>& now) {
    return now.size() > before.size() || (!had_blank && contains(now, "new"));
  };
  const auto grown = co_await watch_tabs(clock, frames, timing.poll, fresh);
  if (!grown) {
    co_return std::unexpected(Refusal{RefusalCode::promoted_no_tab,
                                      "conversation preserved in its own tab, but no fresh agent tab appeared",
                                      nullptr,
                                      {{"promoted_existing", sid}}});
  }
  co_return json{{"ok", true},
                 {"via", "keybinding (after promoting the occupied agent tab)"},
                 {"promoted_existing", sid},
                 {"new_resource", "new"},
                 {"tabs_before", tabs_before},
                 {"tabs_after", grown->size()}};
}

}  // namespace

KeyChord new_tab_chord(const std::string& kind) {
  if (kind == "codex") return {118, "F7", 11};
  return {119, "F8", 11};
}

std::optional<std::string> blank_tab_sid(const json& census) {
  const json* groups = base::json_member(census, "groups");
  if (!groups || !groups->is_array()) return std::nullopt;
  for (const auto& group : *groups) {
    const json* threads = base::json_member(group, "threads");
    if (!threads || !threads->is_array()) continue;
    for (const auto& thread : *threads) {
      if (base::json_text(thread, "res") != "new" || base::json_text(thread, "type") != "codex") continue;
      auto sid = base::json_text(thread, "sid");
      if (sid && !sid->empty()) return sid;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_new_tab_via_keybinding(NewThreads& threads,
                                                                                       std::string kind) {
  const KeybindingOptions timing = threads.options().keybinding;
  base::Clock& clock = threads.clock();
  threads.delivery().tab_actions().note(clock);
  if (kind == "codex" && !co_await ai_threads_ensure_codex_keybinding(clock, threads.codex_seeded(),
                                                                      threads.delivery().scripts(), timing.seed)) {
    co_return std::unexpected(
        Refusal{RefusalCode::chord_not_seeded, "could not seed the codex keybinding, falling back to the palette"});
  }
  const KeyChord chord = new_tab_chord(kind);
  // The workbench's tab list is read over the delivery's frame bus.
  const webview::FrameBus& frames = threads.delivery().frames();
  const auto before = co_await ai_threads_tab_resources(frames);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) co_await clock.sleep_for(timing.between_chords);
    if (!co_await press(clock, frames, chord)) {
      co_return std::unexpected(
          Refusal{RefusalCode::chord_not_sent, "could not reach the workbench to send the keybinding"});
    }
    auto longer = [&before](const std::vector<std::string>& now) { return now.size() > before.size(); };
    const auto grown = co_await watch_tabs(clock, frames, timing.poll, longer);
    if (grown) {
      co_return json{{"ok", true},
                     {"via", attempt == 0 ? "keybinding" : "keybinding (second chord)"},
                     {"new_resource", first_new_name(*grown, before)},
                     {"tabs_before", before.size()},
                     {"tabs_after", grown->size()}};
    }
  }

  const auto now = co_await ai_threads_tab_resources(frames);
  if (!contains(now, "new")) {
    co_return std::unexpected(Refusal{RefusalCode::chord_no_tab, "keybinding sent but no new tab appeared", nullptr,
                                      {{"via", "keybinding"}, {"tabs_before", before.size()}}});
  }
  std::optional<std::string> held;
  if (const auto census = ai_threads_cache_get(threads.delivery().thread_cache(), kLastCensusAge, clock)) held = blank_tab_sid(*census);
  if (held) {
    co_return co_await promote_blank_tab(clock, frames, threads.resume(), *held, chord, before.size(), timing, threads.options().close);
  }
  co_return json{{"ok", true},
                 {"via", "keybinding"},
                 {"reused_empty_agent_tab", true},
                 {"new_resource", "new"},
                 {"tabs_before", before.size()},
                 {"tabs_after", now.size()}};
}

}  // namespace td::ai
