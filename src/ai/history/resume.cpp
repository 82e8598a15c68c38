#include "ai/history/resume.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/history/history.h"
#include "ai/history/history_listing.h"
#include "ai/history/history_picker.h"
#include "ai/history/scripts.h"
#include "ai/pages/command_palette.h"
#include "ai/pages/extension_client.h"
#include "ai/pages/visible_webviews.h"
#include "ai/pages/workbench_eval.h"
#include "ai/sessions/claude_sessions.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_close.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/terminal_launch.h"
#include "core/ai/thread_probes.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/new_thread.h"
#include "ai/threads/new_thread_fallback.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::string_view kCodexPalette = "Chat Agent Sessions: Open Agent Session";
constexpr std::string_view kKeepEditor = "View: Keep Editor";
constexpr std::string_view kPickerUnreachable =
    "the history picker was not reachable in any Claude webview (no tab answered, and open-by-id did not confirm)";

bool ok_of(const json& answer) { return base::json_true(answer, "ok"); }

Refusal picker_unreachable() { return Refusal{RefusalCode::picker_unreachable, std::string(kPickerUnreachable)}; }

// The picker's answer: its pick, or its own refusal (its `error` when that is a text, the rest of
// its members as they came).
std::expected<json, Refusal> picker_outcome(json answer) {
  if (!answer.is_object()) {
    return std::unexpected(Refusal{RefusalCode::picker_unreadable, "the history picker gave no readable answer"});
  }
  if (ok_of(answer)) return answer;
  Refusal refusal{RefusalCode::picker_refused, {}, nullptr, std::move(answer)};
  refusal.members.erase("ok");
  if (auto error = base::json_text(refusal.members, "error")) {
    refusal.error = std::move(*error);
    refusal.members.erase("error");
  } else {
    refusal.carries_error = false;
  }
  return std::unexpected(std::move(refusal));
}

// A picker run's outcome: no frame answering it is a refusal of its own.
std::expected<json, Refusal> picker_outcome(std::optional<json> answer) {
  if (!answer) return std::unexpected(picker_unreachable());
  return picker_outcome(std::move(*answer));
}

// The members of the answer so far, whether it opened the conversation or says why not.
json& members_of(std::expected<json, Refusal>& outcome) { return outcome ? *outcome : outcome.error().members; }

// The first resource of `after` that is non-empty and not in `before`.
std::optional<std::string> first_new(const std::vector<std::string>& after, const std::vector<std::string>& before) {
  for (const auto& resource : after) {
    if (!resource.empty() && std::find(before.begin(), before.end(), resource) == before.end()) return resource;
  }
  return std::nullopt;
}


// An editor command through the extension the client reaches; `nowait` answers before the command
// ends. The body text, or nothing when it failed. The extension's answer blocks, so it runs off the
// task thread, on its own copy of the client.
boost::asio::awaitable<std::optional<std::string>> editor_command(const ExtensionClient& extension, std::string command,
                                                                  std::optional<json> args, bool nowait) {
  auto send = [extension, command = std::move(command), args = std::move(args), nowait] {
    return extension.command(command, args, nowait);
  };
  const auto sent = co_await base::post_blocking("resume command", std::move(send));
  if (!sent) co_return std::nullopt;
  co_return *sent;
}

// The extension's GET /health verbs, abandoned after `limit`.
boost::asio::awaitable<std::optional<std::vector<std::string>>> extension_verbs(const ExtensionClient& extension,
                                                                              base::Clock& clock,
                                                                              std::chrono::milliseconds limit) {
  auto verbs = co_await base::within(clock, limit, extension.verbs());
  if (!verbs) co_return std::nullopt;
  co_return *verbs;
}

boost::asio::awaitable<std::optional<json>> open_session_by_id(const ExtensionClient& extension, const std::string& sid,
                                                              std::chrono::seconds limit) {
  const json body{{"sessionId", sid}};
  auto answer = co_await extension.post_json("/claude/open-session", body, limit.count());
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

boost::asio::awaitable<json> kimi_keybinding(History& history) {
  NewThreadRequest request;
  request.kind = "kimi";
  co_return co_await open_by_fallback(history.threads(), std::move(request));
}

// The editor's tab resources; an empty list when the workbench did not answer.
boost::asio::awaitable<std::vector<std::string>> resources(const webview::FrameBus& frames) {
  auto listed = co_await ai_threads_tab_resources_opt(frames);
  co_return listed ? *listed : std::vector<std::string>{};
}

// The conversation already has a tab: brought to the front, or why it was not. `focused` is the
// focus of the one claimant's tab (not asked for when the claim is contested).
std::expected<json, Refusal> already_open(const std::string& kind, const std::vector<ResumeClaimant>& claimants,
                                          const std::string& needle, const std::expected<json, Refusal>& focused) {
  if (claimants.size() > 1 || claimants.front().contested) {
    json tabs = json::array();
    for (const auto& claimant : claimants) tabs.push_back({{"label", claimant.label}, {"tid", claimant.tid}});
    return std::unexpected(Refusal{
        RefusalCode::resume_contested,
        "more than one open tab may be this conversation (same title), so none was focused and no copy was opened",
        {{"note", "Focus the right one with POST /ai-threads/focus {tid}, or close the extra tab first."}},
        {{"ai", kind}, {"already_open", true}, {"contested", true}, {"opened_tab", false}, {"tabs", std::move(tabs)}}});
  }
  const json hints{{"note", "Already open, so it was brought to the front instead of being opened a second time."}};
  json record{{"ai", kind},
              {"already_open", true},
              {"opened_tab", false},
              {"reused_existing_tab", true},
              {"surface", "tab"},
              {"tid", claimants.front().tid},
              {"label", claimants.front().label},
              {"matched_on", needle}};
  if (!focused || !ok_of(*focused)) {
    return std::unexpected(Refusal{RefusalCode::resume_unfocused,
                                   "this conversation is already open, but its tab could not be focused", hints,
                                   std::move(record)});
  }
  record["ok"] = true;
  record["error"] = nullptr;
  record["_hints"] = hints;
  return record;
}

// Steps 5 and 6: the conversation address, else the agent-session picker.
boost::asio::awaitable<json> resume_codex(History& history, const std::string& sid, const std::string& needle) {
  const ResumeOptions& timing = history.options().resume;
  base::Clock& clock = history.clock();
  // The editor is reached through the delivery's extension client.
  const ExtensionClient& extension = history.threads().delivery().extension();
  if (codex_address_id(sid)) {
    const json args = json::array(
        {json{{"__uri", "openai-codex://route/local/" + sid}}, "chatgpt.conversationEditor", json{{"preview", false}}});
    const auto sent = co_await editor_command(extension, "vscode.openWith", args, true);
    if (sent) {
      const std::string tail = "/local/" + sid;
      for (int attempt = 0; attempt < timing.codex_attempts; ++attempt) {
        co_await clock.sleep_for(timing.codex_wait);
        const auto limit = static_cast<std::uint64_t>(timing.codex_tabs_request.count());
        const auto listed = co_await extension.get_json("/tabs", limit);
        const json* tabs = listed ? base::json_member(*listed, "tabs") : nullptr;
        if (!tabs || !tabs->is_array()) continue;
        for (const json& tab : *tabs) {
          const auto resource = base::json_text(tab, "resource");
          if (!resource || !resource->ends_with(tail)) continue;
          census_refresh_task(history.refresh(), clock, timing.refresh_after_address);
          const auto label = base::json_text(tab, "label");
          co_return json{{"ok", true},
                         {"ai", "codex"},
                         {"opened_tab", true},
                         {"reused_existing_tab", false},
                         {"surface", "tab"},
                         {"via", "openai-codex://route/local (by conversation id)"},
                         {"pinned", true},
                         {"tab_label", label ? json(*label) : json()}};
        }
      }
    }
  }
  const auto pick = co_await palette_exec_pick(clock, {}, std::string(kCodexPalette), needle);
  const bool picked = pick.has_value();
  bool kept = false;
  if (picked) {
    kept = (co_await palette_exec_pick(clock, {}, std::string(kKeepEditor), std::nullopt)).has_value();
    census_refresh_task(history.refresh(), clock, timing.refresh_after_pick);
  }
  // A refused pick says why, and may name the top row it saw.
  const json& record = pick ? *pick : pick.error().members;
  const json error = pick ? json() : json(pick.error().error);
  const json* top = base::json_member(record, "top_row");
  co_return json{{"ok", picked},
                 {"ai", "codex"},
                 {"opened_tab", picked},
                 {"reused_existing_tab", false},
                 {"surface", "tab"},
                 {"matched_on", needle},
                 {"pinned", kept},
                 {"clicked", base::json_text_or(record, "picked_row", "")},
                 {"error", error},
                 {"top_row", top ? *top : json()}};
}

// Step 9: the agent's command opens a new tab, proved by the in-page tab events or a longer tab
// strip; Kimi then tries its keybinding and its palette entry.
boost::asio::awaitable<bool> open_agent_tab(History& history, const std::string& kind,
                                            const std::vector<std::string>& before) {
  const ResumeOptions& timing = history.options().resume;
  base::Clock& clock = history.clock();
  const std::uint64_t since = clock.unix_ms();
  const auto sent = co_await editor_command(history.threads().delivery().extension(), kind == "claude" ? "claude-vscode.newConversation" : "kimi.openInTab",
                                            std::nullopt, false);
  bool opened = false;
  if (sent) {
    for (int check = 1; check <= timing.tab_checks && !opened; ++check) {
      co_await clock.sleep_for(timing.tab_check);
      opened = ai_threads_tab_opened_since(history.threads().delivery().thread_cache(), since, kind);
      if (!opened && check % 4 == 0) {
        const auto listed = co_await ai_threads_tab_resources_opt(history.threads().delivery().frames());
        opened = listed && listed->size() > before.size();
      }
    }
    if (!opened) {
      co_await clock.sleep_for(timing.late_check);
      opened = ai_threads_tab_opened_since(history.threads().delivery().thread_cache(), since, kind);
      if (!opened) {
        const auto listed = co_await ai_threads_tab_resources_opt(history.threads().delivery().frames());
        opened = listed && listed->size() > before.size();
      }
    }
  }
  if (!opened && kind == "kimi") {
    const json keyed = co_await kimi_keybinding(history);
    opened = ok_of(keyed);
    if (!opened) {
      opened = (co_await palette_exec_pick(clock, {}, new_tab_palette_title("kimi"), std::nullopt)).has_value();
    }
  }
  co_return opened;
}

// The unrestricted pick acts in one panel at most: with the new tab's web views it is bound to
// them; without, a read-only probe must find exactly one panel that could take the pick.
boost::asio::awaitable<std::expected<json, Refusal>> unrestricted_pick(const webview::FrameBus& frames,
                                                                      const std::string& kind,
                                                                      const std::string& needle,
                                                                      const std::vector<std::string>& new_ids) {
  if (!new_ids.empty()) {
    co_return picker_outcome(co_await run_history_picker(frames, history_picker_script(kind, needle, false, new_ids)));
  }
  const auto answers = co_await answers_of_all_frames(frames, history_probe_script(kind));
  const PickerPanels panels = read_probe_answers(answers);
  // The same words for Kimi: callers match this text whatever the kind.
  if (panels.count == 0) co_return std::unexpected(picker_unreachable());
  if (panels.count > 1) {
    co_return std::unexpected(
        Refusal{RefusalCode::picker_panels_several,
                fmt::format("more than one {} panel could take the history pick, so none was changed", kind),
                nullptr,
                {{"panels", panels.count}}});
  }
  co_return picker_outcome(co_await run_history_picker(frames, history_picker_script(kind, needle, false, panels.ids)));
}

// Steps 7 to 15 for Claude and Kimi.
boost::asio::awaitable<std::expected<json, Refusal>> resume_in_panel(History& history, const std::string& kind,
                                                                     const std::string& sid, const std::string& title,
                                                                     const std::string& needle) {
  const ResumeOptions& timing = history.options().resume;
  base::Clock& clock = history.clock();
  // The panel's web views are read and picked in over the delivery's frame bus.
  const webview::FrameBus& frames = history.threads().delivery().frames();
  const std::vector<std::string> ids_before = co_await visible_webview_ids(frames);
  const std::vector<std::string> before = co_await resources(frames);
  const json settings = ai_threads_settings();
  const bool keep = !(base::json_member(settings, "keep_new_threads_in_group") &&
                      settings["keep_new_threads_in_group"] == json(false));
  std::int64_t home = -1;
  if (keep) home = co_await ai_threads_home_group(frames, history.census(), history.threads().delivery().thread_cache(),
                                                  history.threads().delivery().clock());

  std::optional<json> open_session;
  bool bound = false;
  bool opened = false;
  bool unrestricted = false;
  std::expected<json, Refusal> result = json();
  bool finished = false;

  if (kind == "claude") {
    const auto verbs = co_await extension_verbs(history.threads().delivery().extension(), clock, timing.health);
    if (verbs && std::find(verbs->begin(), verbs->end(), "claude.open-session") != verbs->end()) {
      open_session = co_await open_session_by_id(history.threads().delivery().extension(), sid, timing.open_session);
    }
    bound = open_session && base::json_true(*open_session, "bound");
    if (bound) {
      if (keep) {
        const auto after = co_await resources(frames);
        if (const auto fresh = first_new(after, before)) {
          (void)co_await ai_threads_place_in_group(clock, frames, history.threads().delivery().extension(), *fresh, home);
        }
      }
      result = json{{"ok", true}, {"via", "open-by-id"}, {"open_session", *open_session}};
      opened = true;
      finished = true;
    } else if (open_session) {
      // The extension may answer before its tab reaches the tab strip: a tab that shows up a
      // moment later would otherwise stay open beside the one the pick opens.
      for (int look = 0; look < 4; ++look) {
        if (look > 0) co_await clock.sleep_for(timing.unbound_tab);
        const auto after = co_await resources(frames);
        if (const auto fresh = first_new(after, before)) {
          (void)co_await ai_threads_close_tab_by_resource(frames, *fresh, timing.close, clock);
          break;
        }
      }
    }
  }

  if (!finished) {
    opened = co_await open_agent_tab(history, kind, before);
    if (keep && opened) {
      const auto after = co_await resources(frames);
      if (const auto fresh = first_new(after, before)) {
        (void)co_await ai_threads_place_in_group(clock, frames, history.threads().delivery().extension(), *fresh, home);
      }
    }
    std::vector<std::string> new_ids;
    std::optional<json> picked;
    if (opened) {
      co_await clock.sleep_for(timing.settle);
      const std::vector<std::string> ids_after = co_await visible_webview_ids(frames);
      for (const auto& id : ids_after) {
        if (std::find(ids_before.begin(), ids_before.end(), id) == ids_before.end()) new_ids.push_back(id);
      }
      base::log("[ai-threads] resume {}: the new tab's webview {} (on screen before {}, after {})", kind,
                base::debug_form(new_ids), base::debug_form(ids_before), base::debug_form(ids_after));
      picked = co_await run_history_picker(frames, history_picker_script(kind, needle, true, new_ids));
    }
    if (picked && ok_of(*picked)) {
      result = *picked;
    } else {
      result = co_await unrestricted_pick(frames, kind, needle, new_ids);
      unrestricted = true;
    }
    // An answer that was no object says only that, whatever else was tried.
    const bool readable = result || result.error().code != RefusalCode::picker_unreadable;
    if (readable && open_session && !bound) members_of(result)["open_by_id"] = *open_session;
    if (!result && opened) {
      const auto after = co_await resources(frames);
      std::expected<json, Refusal> detail;
      if (const auto fresh = first_new(after, before)) {
        detail = co_await ai_threads_close_tab_by_resource(frames, *fresh, timing.close, clock);
      } else {
        detail = std::unexpected(Refusal{RefusalCode::resume_no_new_tab,
                                         "no new tab appeared while resuming, so there is nothing to clean up"});
      }
      if (readable) {
        members_of(result)["empty_tab_closed"] = detail && ok_of(*detail);
        members_of(result)["empty_tab_close_detail"] = answer_of(std::move(detail));
      }
    }
  }

  const bool ok = result.has_value();
  json& members = members_of(result);
  members["ai"] = kind;
  members["opened_tab"] = ok && opened;
  members["reused_existing_tab"] = ok && unrestricted;
  members["surface"] = "tab";
  members["matched_on"] = needle;
  if (!ok) {
    // The picker's own words when its list did not offer the conversation.
    Refusal& refusal = result.error();
    if (refusal.code == RefusalCode::picker_refused && refusal.carries_error &&
        refusal.error.find("not found in the") != std::string::npos) {
      refusal.error = fmt::format(
          "{} still has this conversation on disk, but its own history list no longer offers it, so it cannot be "
          "reopened from here",
          kind);
    }
    co_return result;
  }

  // The pin goes only to a tab this resume proved new, or to the active tab when its label begins
  // the title: a tab that merely appeared meanwhile is someone else's.
  std::optional<std::string> candidate;
  if (opened) {
    const auto after = co_await resources(frames);
    for (const auto& resource : after) {
      if (resource.empty() || resource == "new" || std::find(before.begin(), before.end(), resource) != before.end()) {
        continue;
      }
      candidate = resource;
      break;
    }
  }
  if (!candidate) {
    const auto probed = co_await ai_threads_workbench_eval(frames, {}, std::string(active_tab_probe_script_source()));
    if (probed) {
      const json active = json::parse(*probed, nullptr, false);
      const std::string res = base::json_text_or(active, "res", "");
      if (!res.empty() && res != "new" && ai_threads_title_prefix(base::json_text_or(active, "label", ""), title)) {
        candidate = res;
      }
    }
  }
  if (candidate) {
    ai_threads_resumed_tab_set(*candidate, ResumePin{kind, sid});
    (*result)["sid_pinned_to_tab"] = *candidate;
  }
  census_refresh_task(history.refresh(), clock, timing.refresh_after_pick);
  co_return result;
}

}  // namespace

bool codex_address_id(const std::string& sid) {
  return sid.size() == 36 && std::all_of(sid.begin(), sid.end(), [](unsigned char c) {
           return std::isxdigit(c) != 0 || c == '-';
         });
}

std::string resume_title(const std::string& kind, const std::string& sid, const json& claude_records,
                         const json& extra) {
  if (kind == "claude") {
    if (!claude_records.is_array()) return {};
    for (const json& record : claude_records) {
      if (base::json_text(record, "session_id") != sid) continue;
      if (const auto title = base::json_text(record, "title"); title && !title->empty()) return *title;
      const json* texts = base::json_member(record, "texts");
      if (texts && texts->is_array() && !texts->empty() && (*texts)[0].is_string()) return (*texts)[0].get<std::string>();
      return {};
    }
    return {};
  }
  const json* list = base::json_member(extra, kind);
  if (!list || !list->is_array()) return {};
  for (const json& entry : *list) {
    if (base::json_text(entry, "id") == sid) return base::json_text_or(entry, "title", "");
  }
  return {};
}

std::string_view active_tab_probe_script() { return active_tab_probe_script_source(); }

namespace {

// The resume's answer, or why it opened nothing (no such conversation, or its tab already open and
// not brought to the front).
boost::asio::awaitable<std::expected<json, Refusal>> resume_conversation(History& history, std::string kind,
                                                                         std::string sid, bool intent) {
  history.threads().delivery().tab_actions().note(history.clock());

  std::string title;
  if (kind == "claude") {
    const ConversationRecords records = co_await ai_threads_disk_sessions(history.scripts());
    title = resume_title(kind, sid, json::parse(records.dump()), json());
  } else {
    std::optional<std::string> lookup;
    if (kind == "codex") lookup = sid;
    const json extra = co_await ai_threads_extra_history(history.scripts(), lookup);
    title = resume_title(kind, sid, json(), extra);
  }
  if (title.empty()) {
    co_return std::unexpected(
        Refusal{RefusalCode::resume_not_on_disk, fmt::format("no {} conversation on disk with id {}", kind, sid)});
  }
  const std::string needle = history_needle(title);

  const json census = co_await history.census().run(CensusContext{intent, {}}, CensusLimits{});
  // A refused or failed census has no groups, so no claimants: the resume goes on and opens it.
  const std::vector<ResumeClaimant> claimants = resume_claimants(census, sid);
  if (!claimants.empty()) {
    std::expected<json, Refusal> focused = json();
    if (claimants.size() == 1 && !claimants.front().contested) {
      const Delivery& delivery = history.threads().delivery();
      focused = co_await ai_threads_focus_tab(history.clock(), delivery.tab_actions(), delivery.frames(),
                                              delivery.extension(), claimants.front().tid, "");
    }
    co_return already_open(kind, claimants, needle, focused);
  }
  if (kind == "codex") co_return co_await resume_codex(history, sid, needle);
  co_return co_await resume_in_panel(history, kind, sid, title, needle);
}

}  // namespace

boost::asio::awaitable<json> ai_threads_resume_impl(History& history, std::string kind, std::string sid, bool intent) {
  co_return answer_of(co_await resume_conversation(history, std::move(kind), std::move(sid), intent));
}

}  // namespace td::ai
