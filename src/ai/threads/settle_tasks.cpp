/*
 * Finishes a tab open in the background: after a wait it compares the editor's tabs with those
 * listed before the open, binds the staged name and tags, moves the tab into the user's group and
 * closes extra tabs. The Claude path and the extension path share the comparison but follow
 * different rules for binding and closing. A census refresh ends each run, so the thread list
 * catches up even when the tabs could not be read.
 */
#include "ai/threads/settle_tasks.h"

#include <charconv>
#include <limits>

#include "ai/census/census_refresh.h"
#include "ai/pages/workbench_eval.h"
#include "core/ai/staged_labels.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_locate.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/scripts.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "shell/script_call.h"

namespace td::ai {

using nlohmann::json;

namespace {

// `from_chars` accepts no plus sign, so one is removed first. The whole text must be digits that
// fit 64 bits: "+7" gives 7, while "", "7x", "-7" and an overflowing number give none.
std::optional<std::uint64_t> unsigned_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Does the binding as well as the logging, and logs only when the bind succeeds. `staged_key` is
// dereferenced unchecked, so callers must test it first.
void log_binding(const SettleRequest& request, const std::string& resource) {
  if (staged_label_bind(*request.staged_key, resource)) {
    base::log("[ai-threads] new {}: staged name/tags bound to the new tab {}", request.kind, resource);
  }
}

boost::asio::awaitable<void> place_home(const NewThreads& threads, const SettleRequest& request,
                                        const std::string& resource) {
  const json answer =
      co_await ai_threads_place_in_group(threads.clock(), threads.delivery().frames(), threads.delivery().extension(),
                                      resource, request.home_group);
  base::log("[ai-threads] new {}: placed {} into the human's group {} ({})", request.kind, resource,
            request.home_group, placement_outcome(answer));
}

}  // namespace

std::string settle_strip_script(std::int64_t home_group) {
  // A negative group means none is known and is passed to the script as 0.
  return shell::script_call(settle_strip_script_source(), home_group < 0 ? 0 : home_group);
}

// Prefers the first fresh tab that the strip marks with `a` true; with fresh "x", "y" and only "y"
// marked, the choice is "y". A missing, unreadable or unmatched strip falls back to the first
// fresh tab, so the result is empty only when `fresh` is.
std::optional<std::string> settle_choice(const std::vector<std::string>& fresh,
                                         const std::optional<std::string>& strip_answer) {
  if (fresh.empty()) return std::nullopt;
  json strip = json::array();
  if (strip_answer) {
    json parsed = json::parse(*strip_answer, nullptr, false);
    if (parsed.is_array()) strip = std::move(parsed);
  }
  for (const std::string& resource : fresh) {
    for (const json& entry : strip) {
      if (base::json_true(entry, "a") && base::json_text(entry, "r") == resource) return resource;
    }
  }
  return fresh.front();
}

std::string placement_outcome(const json& answer) {
  if (base::json_true(answer, "moved")) return "moved";
  if (base::json_true(answer, "already_there")) return "already there";
  if (auto error = base::json_text(answer, "error")) return *error;
  return "not moved";
}

// Reads a position such as "g2t5" as group 2, tab 5. Both numbers are required, so "g2", "gt5" and
// "g2t" give none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ai_threads_tid_pos(std::string_view tid) {
  if (!tid.starts_with('g')) return std::nullopt;
  const auto t = tid.find('t', 1);
  if (t == std::string_view::npos) return std::nullopt;
  const auto group = unsigned_part(tid.substr(1, t - 1));
  const auto tab = unsigned_part(tid.substr(t + 1));
  if (!group || !tab) return std::nullopt;
  return std::pair{*group, *tab};
}

boost::asio::awaitable<void> settle_new_tab(NewThreads& threads, SettleRequest request) {
  const SettleOptions timing = threads.options().settle;
  co_await threads.clock().sleep_for(request.claude_path ? timing.claude_settle : timing.extension_settle);
  // A new Codex panel's label waits on the address its nonce pinned: that is this call's tab
  // whatever else opened meanwhile, and the census shows it as the row's extension resource.
  bool pinned = false;
  if (!request.claude_path && request.staged_key && request.nonce) {
    if (const auto panel = co_await nonce_tab_resource(threads.delivery().extension(), *request.nonce)) {
      log_binding(request, *panel);
      pinned = true;
    }
  }
  const std::optional<std::vector<std::string>> after =
      co_await ai_threads_tab_resources_opt(threads.delivery().frames());
  // An unreadable tab list skips binding by comparison, moving and closing; a label pinned above
  // stays bound.
  if (after) {
    const std::vector<std::string> fresh = new_tab_resources(*after, request.resources_before);
    if (request.claude_path) {
      // Binds only when the earlier list was read and exactly one tab is new. With two, the staged
      // label is left unbound here, though the first may still be moved.
      if (request.before_read && request.staged_key && fresh.size() == 1) log_binding(request, fresh.front());
      if (request.keep && request.home_group >= 0 && !fresh.empty()) co_await place_home(threads, request, fresh.front());
    } else {
      const std::optional<std::string> strip =
          co_await ai_threads_workbench_eval(threads.delivery().frames(), {}, settle_strip_script(request.home_group));
      const std::optional<std::string> chosen = settle_choice(fresh, strip);
      // Without a reading from before the open, tabs that were already there would look new, so
      // `several` stays false and nothing is closed.
      const bool several = request.before_read && fresh.size() > 1;
      if (request.staged_key && chosen && request.before_read && !pinned) {
        if (several) {
          // Two new tabs may be this call's and a neighbour's: a name on the wrong one would be
          // written into someone else's conversation, so none is given.
          staged_label_drop(*request.staged_key);
          base::log("[ai-threads] new {}: {} new tabs appeared; staged name/tags dropped (the tab this call "
                    "opened cannot be told)",
                    request.kind, fresh.size());
        } else {
          log_binding(request, *chosen);
        }
      }
      // Moving needs no earlier reading, unlike binding and closing, but it does need `keep` and a
      // known group.
      if (request.keep && request.home_group >= 0 && chosen) co_await place_home(threads, request, *chosen);
      // `several` implies that `fresh` is not empty, so `chosen` holds a value and can be
      // dereferenced in the loop.
      if (several) {
        for (const std::string& resource : fresh) {
          if (resource == *chosen) continue;
          const json closed =
              co_await ai_threads_close_tab_by_resource(threads.delivery().frames(), resource, threads.options().close,
                                                        threads.clock());
          base::log("[ai-threads] new {}: the extension opened {} tabs, closed the extra {} (ok={})", request.kind,
                    fresh.size(), resource, base::json_true(closed, "ok"));
        }
      }
    }
  }
  co_await census_refresh(threads.refresh(), threads.clock(), timing.census_delay);
}

// The request is moved into the coroutine, but the owner is only referred to and must outlive the
// task.
void spawn_settle_new_tab(NewThreads& threads, SettleRequest request) {
  base::spawn_task("ai-threads new-tab settle", settle_new_tab(threads, std::move(request)));
}

void refresh_census_soon(const NewThreads& threads) {
  base::spawn_task("ai-threads census soon",
                   census_refresh(threads.refresh(), threads.clock(), threads.options().settle.refresh_soon));
}

}  // namespace td::ai
