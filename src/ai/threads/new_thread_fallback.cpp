/*
 * Opens a tab by keybinding and, if none shows up, by the command palette, judging success by
 * changes in the editor's tab list. After a success the new tab is placed in the group that was
 * active at the start, unless the settings turn that off. The staged name and tags are bound only
 * when exactly one new tab can be told apart, and are dropped otherwise, so the key is settled
 * before the answer is returned. The tab list taken before the first key press underlies the late
 * check, the placement and the binding.
 */
#include "ai/threads/new_thread_fallback.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/command_palette.h"
#include "core/ai/staged_labels.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/new_tab_keybinding.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/settle_tasks.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

namespace {

using nlohmann::json;

// An upper limit: polling stops at the first sign of a new tab, and a palette command that did not
// run is not polled at all.
constexpr int kPalettePolls = 20;
constexpr std::string_view kDroppedNote =
    "the name and tags were not kept: this call could not tell which tab it opened, and they are never guessed onto "
    "another tab. Rename the thread once it has a conversation (POST /ai-threads/rename).";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Used only for the log line; nothing here runs the command.
std::string extension_command_of(const std::string& kind) {
  return kind == "codex" ? "chatgpt.newCodexPanel" : kind == "kimi" ? "kimi.openInTab" : "";
}

// The editor's tab resources; an empty list when the workbench did not answer.
boost::asio::awaitable<std::vector<std::string>> read_tabs(const webview::FrameBus& frames) {
  // This merges "no answer" with "no tabs". Steps that must tell them apart call
  // ai_threads_tab_resources_opt themselves.
  auto tabs = co_await ai_threads_tab_resources_opt(frames);
  co_return tabs ? std::move(*tabs) : std::vector<std::string>{};
}

}  // namespace

std::string new_tab_palette_title(const std::string& kind) {
  if (kind == "claude") return "Claude Code: Open in New Tab";
  if (kind == "codex") return "Codex: New Codex Agent";
  if (kind == "kimi") return "Kimi Code: Open in New Tab";
  return {};
}

boost::asio::awaitable<json> open_by_fallback(NewThreads& threads, NewThreadRequest request) {
  const FallbackOptions timing = threads.options().fallback;
  base::Clock& clock = threads.clock();
  // The workbench is read and the new tab placed over the delivery's frame bus.
  const webview::FrameBus& frames = threads.delivery().frames();
  const std::string& kind = request.kind;
  base::log("[ai-threads] new {}: extension command {} did not produce a tab, falling back to the keybinding", kind,
            extension_command_of(kind));

  const json settings = ai_threads_settings();
  const json* keep_setting = base::json_member(settings, "keep_new_threads_in_group");
  // Only a boolean false turns placement off; a missing key or a value of another type keeps it
  // on.
  const bool keep = !(keep_setting && keep_setting->is_boolean() && !keep_setting->get<bool>());
  // Read before anything is opened, since a new tab can change which group is active. It stays -1
  // when placement is off, and is then not used.
  std::int64_t target = -1;
  if (keep) target = co_await ai_threads_active_group(frames);
  // Taken in every case, so that the late look below can tell a new tab from one that was there.
  const std::optional<std::vector<std::string>> before = co_await ai_threads_tab_resources_opt(frames);

  json result = answer_of(co_await ai_threads_new_tab_via_keybinding(threads, kind));
  bool ok = result.is_object() && base::json_true(result, "ok");

  // The keybinding may have worked after its own check gave up, so the list is read once more
  // before a second tab is risked. Going from 3 tabs to 4 counts, and so does a "new" entry that
  // was not there before, even at the same length. Without an earlier list there is nothing to
  // compare.
  if (!ok && before) {
    co_await clock.sleep_for(timing.late_check);
    const auto now = co_await read_tabs(frames);
    if (before->size() < now.size() || (contains(now, "new") && !contains(*before, "new"))) {
      ok = true;
      if (result.is_object()) {
        result["ok"] = true;
        result["via"] = "keybinding (confirmed late)";
      }
    }
  }

  if (!ok) {
    const json* kept = result.is_object() ? base::json_member(result, "error") : nullptr;
    // Copied out now because `kept` points into `result`, which the palette's answer replaces
    // below.
    const json keybinding_error = kept ? *kept : json(nullptr);
    // A fresh baseline, so that the palette is measured against the tabs present just before it
    // runs.
    const auto palette_before = co_await read_tabs(frames);
    json palette = co_await ai_threads_palette_exec(clock, webview::GateContext{}, new_tab_palette_title(kind));
    const bool invoked = palette.is_object() && base::json_true(palette, "ok");
    bool opened = false;
    for (int i = 0; invoked && !opened && i < kPalettePolls; ++i) {
      co_await clock.sleep_for(timing.palette_poll);
      const auto now = co_await read_tabs(frames);
      opened = now.size() > palette_before.size() || contains(now, "new");
    }
    if (palette.is_object()) {
      palette["via"] = "palette";
      palette["keybinding_error"] = keybinding_error;
      // The two flags are kept apart: command_invoked says that the palette ran the command, while
      // `ok` is overwritten to say whether a tab was seen.
      palette["command_invoked"] = invoked;
      palette["ok"] = opened;
      if (invoked && !opened) palette["error"] = "the command ran but no new tab appeared";
    }
    result = std::move(palette);
    ok = opened;
  }

  json layout = nullptr;
  if (ok && keep) {
    const auto now = co_await read_tabs(frames);
    std::optional<std::string> fresh;
    for (const auto& resource : now) {
      // Takes the first new entry in list order. Unlike new_tab_resources, this accepts "new" when
      // it was not there before, as placement needs a tab to move and not a lasting identity.
      if (!resource.empty() && !(before && contains(*before, resource))) {
        fresh = resource;
        break;
      }
    }
    if (fresh) {
      layout = co_await ai_threads_place_in_group(clock, frames, threads.delivery().extension(), *fresh, target);
    } else {
      layout = json{{"moved", false}, {"reason", "could not identify the new tab"}};
    }
  }

  json staged = nullptr;
  if (request.staged_key) {
    bool bound = false;
    if (ok && before) {
      if (const auto now = co_await ai_threads_tab_resources_opt(frames)) {
        const auto fresh = new_tab_resources(*now, *before);
        // With {"a"} before, {"a", "b"} now binds to "b". {"a", "b", "c"} leaves two candidates
        // and {"a", "new"} leaves none, so neither binds.
        if (fresh.size() == 1) bound = staged_label_bind(*request.staged_key, fresh.front());
      }
    }
    if (bound) {
      staged = staged_answer(request.staged_key, request.name, request.tags, true);
    } else {
      // Also reached when the bind itself returns false, so a label that is not bound does not
      // stay staged.
      staged_label_drop(*request.staged_key);
      base::log("[ai-threads] new {}: staged name/tags dropped ({})", kind,
                ok ? "the new tab could not be told apart" : "the open failed");
      staged = json{{"dropped", true}, {"note", kDroppedNote}};
    }
  }

  if (ok) refresh_census_soon(threads);
  co_return json{{"ok", ok},         {"type", kind},     {"layout", std::move(layout)}, {"from_default", request.from_default},
                 {"staged", staged}, {"result", result}};
}

}  // namespace td::ai
