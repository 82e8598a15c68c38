/*
 * A coroutine works out whether the user's Claude tabs are coming back, first from the
 * conversation files on disk, then from repeated tab listings, and opens the panel only when both
 * say no. Workspace commands block, so they are posted off the async threads and awaited; requests
 * to the editor's pages are awaited directly. Results of the side-bar and tidy steps are dropped
 * or just logged, so a refusal there does not end the sequence. Nothing is kept between calls.
 */
#include "setup/launch/editor_layout_launch.h"

#include <fmt/format.h>

#include "core/ai/launch_layout.h"
#include "core/ai/thread_settings.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

using json = nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view kTag = "[machine-startup]";
// ls fails when the pattern matches no file, which selects NO; one matching file is enough for
// YES.
constexpr std::string_view kConversationsCheck =
    "ls /home/velk/.claude/projects/*/*.jsonl >/dev/null 2>&1 && echo YES || echo NO";
constexpr std::string_view kSidebarHide = "timeout 6 velk-vscode sidebar hide 2>&1";
constexpr std::string_view kAuxiliaryClose = "timeout 6 velk-vscode command workbench.action.closeAuxiliaryBar 2>&1";

// One workspace command off the async threads: its output, or none when it failed.
using Machine = std::shared_ptr<const workspace::MachineExec>;

// The lambda runs on another thread, so it owns a copy of the command text and a share of the
// executor. The view itself must stay valid until the coroutine starts; the constants passed in
// this code do.
asio::awaitable<workspace::ExecResult> run_in_workspace(Machine exec, std::string_view command) {
  auto call = [exec, line = std::string(command)] { return exec->dexec(line); };
  co_return co_await base::post_blocking("editor-layout-exec", call);
}

// The first 120 characters of a command's trimmed output; empty when it failed.
std::string output_head(const workspace::ExecResult& result) {
  if (!result) return {};
  return std::string(base::utf8_prefix(base::trim(*result), 120));
}

// Closes the auxiliary bar as well as the Explorer, where the gentler paths send only the sidebar
// command.
asio::awaitable<void> heal_layout(Machine machine) {
  co_await run_in_workspace(machine, kSidebarHide);
  co_await run_in_workspace(machine, kAuxiliaryClose);
}

// A member written as JSON text (a number as digits), or "?" when it is absent.
std::string member_text(const json& answer, const char* name) {
  if (!answer.is_object() || !answer.contains(name)) return "?";
  // With the replace handler, invalid UTF-8 in an answer becomes a substitute character instead of
  // an exception from a mere log line.
  return answer[name].dump(-1, ' ', false, json::error_handler_t::replace);
}

// What a page answered, or the members its refusal carries.
const json& record_of(const ai::PageAnswer& answer) { return answer ? *answer : answer.error().members; }

// Holds the pages by reference across its suspensions, so the caller must keep them alive until
// the await ends. The second sweep runs even when the first was refused.
asio::awaitable<void> tidy(const ai::LaunchLayout& pages) {
  const ai::PageAnswer groups = co_await pages.close_empty_groups();
  base::log("{} cleaned empty editor groups on launch: {}", kTag,
            member_text(record_of(groups), "closed_empty_groups"));
  const ai::PageAnswer untitled = co_await pages.close_untitled_tabs();
  base::log("{} closed leftover untitled scratch tabs on launch: {}", kTag, member_text(record_of(untitled), "closed"));
}

// The contains test must come first: operator[] on a const object is undefined for a missing key.
// A text "true" does not count as ok.
bool listing_ok(const json& listing) {
  return listing.is_object() && listing.contains("ok") && listing["ok"].is_boolean() && listing["ok"].get<bool>();
}

}  // namespace

// Malformed entries are skipped, not treated as errors: with labels 3 and "Claude Code" the first
// is passed over and the second gives true. The match is case-sensitive.
bool has_claude_tab(const json& listing) {
  if (!listing.is_object()) return false;
  auto tabs = listing.find("tabs");
  if (tabs == listing.end() || !tabs->is_array()) return false;
  for (const auto& tab : *tabs) {
    if (!tab.is_object()) continue;
    auto label = tab.find("label");
    if (label == tab.end() || !label->is_string()) continue;
    if (label->get_ref<const std::string&>().find("Claude") != std::string::npos) return true;
  }
  return false;
}

// The clock is held by reference through every pause, so it must outlive the coroutine; the
// executor is taken over by value.
asio::awaitable<void> arrange_editor_layout(LayoutTiming timing, bool unclean, workspace::MachineExec exec,
                                            base::Clock& clock) {
  const Machine machine = std::make_shared<const workspace::MachineExec>(std::move(exec));
  const auto pages = ai::launch_layout().get();

  // A failed check counts as "conversations exist": then nothing is opened.
  const auto conversations = co_await run_in_workspace(machine, kConversationsCheck);
  if (!conversations || conversations->find("YES") != std::string::npos) {
    base::log("{} conversations exist on disk - the session will restore them; TD opens NOTHING (deterministic "
              "preserve, no census race)",
              kTag);
    co_await clock.sleep_for(timing.settle);
    if (unclean) {
      co_await heal_layout(machine);
      base::log("{} layout HEALED on preserve path (previous run died uncleanly; default layout shows Explorer)", kTag);
    } else {
      const auto hidden = co_await run_in_workspace(machine, kSidebarHide);
      base::log("{} Explorer closed on the preserve path: {}", kTag, output_head(hidden));
    }
    co_await tidy(*pages);
    co_return;
  }

  // The workbench's tab bar, once it renders.
  std::optional<json> first_good;
  // By default 45 listings with a 2 second pause after each failed one, about 90 seconds plus the
  // requests' own time. A refused request and an answer without ok are retried alike.
  for (int listing = 0; listing < timing.tab_listings; ++listing) {
    ai::PageAnswer tabs = co_await pages->list_claude_tabs();
    if (tabs && listing_ok(*tabs)) {
      first_good = std::move(*tabs);
      break;
    }
    co_await clock.sleep_for(timing.tab_listing_pause);
  }
  if (!first_good) {
    base::log("{} workbench never rendered a tab bar within ~90s - touching NOTHING (no open, no sweeps; better a "
              "missed auto-open than tab litter)",
              kTag);
    co_return;
  }

  // Session restore may still be hydrating: a Claude tab that shows up within the window counts.
  bool restored = has_claude_tab(*first_good);
  // Skipped when the first good listing already shows a Claude tab. Otherwise up to 10 looks, 3
  // seconds apart, so about 30 seconds pass before the absence is believed; a look that finds
  // nothing usable just counts as "not yet".
  for (int listing = 0; !restored && listing < timing.stability_listings; ++listing) {
    co_await clock.sleep_for(timing.stability_pause);
    const ai::PageAnswer tabs = co_await pages->list_claude_tabs();
    if (has_claude_tab(record_of(tabs))) {
      base::log("{} Claude tab(s) appeared during the zero-stability window - session restore was still hydrating; "
                "preserving",
                kTag);
      restored = true;
    }
  }
  if (restored) {
    base::log("{} user's Claude tab(s) restored by the session — leaving the layout as they left it, except the "
              "Explorer",
              kTag);
    co_await clock.sleep_for(timing.settle);
    co_await run_in_workspace(machine, kSidebarHide);
    co_await tidy(*pages);
    co_return;
  }

  auto terminal_call = [] { return ai::ai_open_as_terminal(ai::ai_threads_settings(), "claude"); };
  // Asked only after no tab came back, so the setting has no effect on restored tabs. This path
  // returns before the settle pause, leaving side bars, empty groups and untitled tabs alone.
  if (co_await base::post_blocking("editor-layout-open-as", terminal_call)) {
    base::log("{} Claude opens as a terminal (Your AIs setting): no Claude Code tab opened on launch", kTag);
    co_return;
  }
  co_await pages->first_run_seed("claude");
  const ai::PageAnswer answer = co_await pages->ensure_claude_open();
  // This refers into `answer`, which therefore has to stay in scope for as long as `opened` is
  // read.
  const json& opened = record_of(answer);
  std::string via = "?";
  if (opened.is_object() && opened.contains("opened_via") && opened["opened_via"].is_string())
    via = opened["opened_via"].get<std::string>();
  co_await clock.sleep_for(timing.settle);
  // "already-open" means the panel was there before this call, so after a clean run just the
  // Explorer is closed. After an unclean run, or with any other value including "?", the auxiliary
  // bar is closed too.
  if (via == "already-open" && !unclean) {
    co_await run_in_workspace(machine, kSidebarHide);
    base::log("{} Claude panel already open (via={}) — no new tab, Explorer closed, rest of the layout left as-is", kTag,
              via);
  } else if (via == "already-open") {
    co_await heal_layout(machine);
    base::log("{} Claude panel already open (via={}) — layout HEALED (previous run died uncleanly; default layout "
              "shows Explorer)",
              kTag, via);
  } else {
    co_await heal_layout(machine);
    base::log("{} opened Claude (via={}) + hid side bars (activity bar kept)", kTag, via);
  }
  co_await tidy(*pages);
}

}  // namespace td::setup
