/*
 * Moves a tab to an index within its group and checks the strip after each command, because a
 * command that ran does not prove that the tab moved. ai_threads_reorder_tab first tries one
 * command with the final position, then falls back to steps of one place, each sent through the
 * extension or, failing that, as a key chord. The commands act on the active editor while the
 * checks follow the resource, so the tab has to be the active one beforehand. reorder_settle_task
 * later waits for the strip to show the target and then refreshes the census.
 */
#include "ai/tabs/tab_reorder.h"

#include <expected>
#include <optional>

#include "ai/census/census_refresh.h"
#include "ai/pages/workbench_keys.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {
namespace {

using nlohmann::json;

// These bound the looks and steps; the pauses between looks come from the timing arguments, so the
// longest wait is count times pause plus the evaluations themselves.
constexpr int kOneShotChecks = 12;
constexpr int kStepPolls = 10;
constexpr int kMaxSteps = 24;
constexpr int kSettleChecks = 12;
// Control and Shift, as the page-debugging protocol counts modifiers.
constexpr std::int64_t kCtrlShift = 10;

// One move by a single place, as a command and as the key that stands in for it when the command
// fails.
struct Step {
  const char* command;
  std::int64_t windows_key;
  const char* key;
};
constexpr Step kLeft{"workbench.action.moveEditorLeftInGroup", 33, "PageUp"};
constexpr Step kRight{"workbench.action.moveEditorRightInGroup", 34, "PageDown"};

boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> locate_now(const webview::FrameBus& frames,
                                                                        std::string resource) {
  return ai_threads_locate_tab_pos(frames, std::move(resource));
}

// The extension's answer to a command blocks, so the command runs off the task thread.
boost::asio::awaitable<std::expected<std::string, std::string>> run_command(const ExtensionClient& extension,
                                                                            std::string command,
                                                                            std::optional<json> args) {
  // The callable, command and arguments are captured by value, so the blocking call does not
  // depend on the caller's objects while it runs elsewhere.
  auto run = [send = extension.command, command = std::move(command), args = std::move(args)] {
    return send(command, args, false);
  };
  co_return co_await base::post_blocking("ai-threads reorder", std::move(run));
}

}  // namespace

boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_reorder_tab(base::Clock& clock,
                                                                            const webview::FrameBus& frames,
                                                                            const ExtensionClient& extension,
                                                                            std::string resource,
                                                                            std::int64_t to_index,
                                                                            ReorderTiming timing) {
  // A negative target must be refused here: a failed look reads -1, and with -1 as the target it
  // would pass for arrival.
  if (to_index < 0 || resource.empty()) {
    co_return std::unexpected(Refusal{RefusalCode::reorder_no_target, "missing resource or to_index"});
  }
  const auto [group, from] = co_await locate_now(frames, resource);
  // An unreadable strip and a missing tab both read as group -1, so both end in this refusal,
  // before any command is sent.
  if (group < 0) co_return std::unexpected(Refusal{RefusalCode::reorder_not_found, "tab not found in the workbench"});
  if (from == to_index) {
    co_return json{{"ok", true}, {"moved", false}, {"already_there", true}, {"group", group}, {"index", from}};
  }

  // The command counts positions from 1.
  const json one_shot = json::array({{{"to", "position"}, {"by", "tab"}, {"value", to_index + 1}}});
  // Only whether the command ran is kept; its answer text says nothing about where the tab ended
  // up.
  const bool one_shot_ran = (co_await run_command(extension, "moveActiveEditor", one_shot)).has_value();
  if (one_shot_ran) {
    // Sleeps before each look, to give the strip time to redraw. When no look shows the target,
    // the single steps take over.
    for (int check = 0; check < kOneShotChecks; ++check) {
      co_await clock.sleep_for(timing.one_shot_check);
      const auto [now_group, now_index] = co_await locate_now(frames, resource);
      if (now_index == to_index) {
        co_return json{{"ok", true},           {"moved", true},          {"group", now_group},
                       {"index", now_index},   {"from_index", from},     {"target_index", to_index},
                       {"via", "moveActiveEditor (one shot)"}};
      }
    }
  }

  // Single steps from where the tab started; the first poll picks up where it really is.
  std::int64_t at = from;
  // From 5 to 2 the moves are left to 4, left to 3, left to 2, then the loop ends. The direction
  // is chosen anew for each step, so a tab that overshot is brought back.
  for (int step_count = 1;; ++step_count) {
    const Step& step = at > to_index ? kLeft : kRight;
    bool stepped = (co_await run_command(extension, step.command, std::nullopt)).has_value();
    // The chord is tried only after the command failed; sending both would move the tab two
    // places.
    if (!stepped) stepped = co_await ai_threads_workbench_key(clock, frames.current_ports(), {}, step.windows_key, step.key, step.key, kCtrlShift);
    if (!stepped) {
      co_return std::unexpected(Refusal{RefusalCode::reorder_stuck,
                                        "could not move the editor (extension command and chord both failed)",
                                        nullptr,
                                        {{"from", from}, {"at", at}, {"target", to_index}}});
    }
    std::int64_t read = -1;
    for (int poll = 0; poll < kStepPolls; ++poll) {
      co_await clock.sleep_for(timing.step_poll);
      read = (co_await locate_now(frames, resource)).second;
      // Waits for a readable index that differs from the old one, since the strip may still show
      // the old place right after the command.
      if (read >= 0 && read != at) break;
    }
    // Still at the old place after the last poll: the step had no effect, and repeating it would
    // only use up the remaining steps.
    if (read == at) break;
    at = read;
    // The step limit ends a move that is too long: stepping from 0 towards 30 stops at 24, and the
    // answer below then carries ok false.
    if (at == to_index || step_count >= kMaxSteps) break;
  }

  // A fresh look decides the outcome, whichever way the loop ended. If it fails, the index is -1,
  // which no accepted target equals, so ok is false.
  const auto [final_group, final_index] = co_await locate_now(frames, resource);
  co_return json{{"ok", final_index == to_index}, {"moved", final_index != from}, {"group", final_group},
                 {"index", final_index},          {"from_index", from},         {"target_index", to_index}};
}

// Takes its arguments by value because it runs on after the caller has returned; the clock alone
// is a reference and must outlive the task.
boost::asio::awaitable<void> reorder_settle(webview::FrameBus frames, std::string resource, std::int64_t target,
                                            CensusRefreshSource refresh, base::Clock& clock,
                                            ReorderSettleTiming timing) {
  for (int attempts = 1;; ++attempts) {
    co_await clock.sleep_for(timing.pause);
    // A failed or unreadable check reads -1, which no target is.
    const std::int64_t index = (co_await locate_now(frames, resource)).second;
    // Running out of checks ends the wait just as arrival does, so the census is refreshed in
    // either case and shows where the tab really is.
    if (index == target || attempts >= kSettleChecks) break;
  }
  co_await census_refresh(std::move(refresh), clock, std::chrono::milliseconds(0));
}

void reorder_settle_task(webview::FrameBus frames, std::string resource, std::int64_t target,
                         CensusRefreshSource refresh, base::Clock& clock, ReorderSettleTiming timing) {
  // The caller gets no result from the settling; the strings, frames and refresh source are moved
  // into the coroutine, which owns them from here on.
  base::spawn_task("ai-threads reorder settle",
                   reorder_settle(std::move(frames), std::move(resource), target, std::move(refresh), clock, timing));
}

}  // namespace td::ai
