#pragma once

// Why the AI engine would not do what it was asked (deliver a prompt, open a thread or a tab, close
// a tab), as a value: what was refused (a code the callers can tell apart), the text the caller is
// shown, the hints on what to do about it and any members the answer carries besides. It becomes
// the API's answer in one place, where a route hands it out.

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace td::ai {

enum class RefusalCode {
  no_thread,         // no open thread matches the key
  not_instantiated,  // the thread's tab has no live web view and focusing it was not allowed
  no_frame_chosen,   // no single chat frame could be told to be the thread's
  act_no_answer,     // the chosen frame did not answer the typing
  // Typing through a thread's own chat web view:
  dom_census_busy,   // the census did not answer in time: nothing was typed
  dom_not_mounted,   // the thread has no loaded chat box: nothing was typed
  dom_no_trusted,    // the editor took no trusted input for the chat box
  dom_no_answer,     // the thread's chat web view did not answer the typing
  // A run of a prompt:
  no_prompt,           // the request names no prompt
  no_target,           // neither a thread nor a new one is asked for
  editor_busy,         // another delivery held the editor too long
  bind_timed_out,      // the session id could not be bound to its tab in time
  sid_contested,       // several tabs claim the session id
  no_tab_for_sid,      // no open tab carries the session id
  other_conversation,  // the tab shows another conversation than the one asked for
  box_silent,          // the bound conversation's own chat box gave no answer
  inject_timed_out,    // the typing did not end within its time limit
  sid_not_bound,       // the session id could not be bound to one chat box of its own tab
  pick_cancelled,      // the user cancelled the AI picker
  no_road,             // this build has no way to open a new thread of the type
  unknown_job,         // no prompt job has the id asked for
  // The front tabs kept around a delivery:
  front_tabs_unread_before,  // the editor's tab list did not answer before the delivery
  front_tabs_unread_after,   // the editor's tab list did not answer after it
  // A start of a new Claude thread:
  backend_unavailable,    // no exec in the workspace to launch the headless turn
  backend_launch_failed,  // the launch command failed
  backend_unconfirmed,    // the launch did not say it started
  tab_open_refused,       // the editor refused to open the new tab
  // An open of a new thread:
  unknown_type,        // the request names no AI this program opens
  no_claude_fallback,  // Claude's own open proved no tab, and Claude has no other way
  // A new tab by the agent's keybinding:
  chord_unavailable,     // this build has no keybinding road
  chord_not_seeded,      // the Codex keybinding could not be written
  chord_not_sent,        // the workbench could not be reached to press it
  chord_no_tab,          // it was pressed and no new tab appeared
  blank_tab_held,        // the blank agent tab holds a conversation that could not be moved aside
  blank_tab_not_reopened,  // the conversation moved aside could not be reopened
  promoted_chord_not_sent,  // after the promotion, the second press could not be sent
  promoted_no_tab,          // after the promotion, no fresh agent tab appeared
  // A close of one Codex tab by its exact resource:
  tabs_unread,      // the extension's tab list could not be read
  tabs_no_list,     // the extension's answer held no tab list
  tab_not_unique,   // not exactly one tab has the resource, or others contain it
  close_failed,     // the extension's close call failed
  tab_still_open,   // the tab was still listed after the close
  // A message written into Claude's compose box:
  message_no_frame,    // no frame offered a box to write into
  message_no_input,    // the frame found no chat input
  message_unexpected,  // the frame's answer was neither a success nor a known failure
  typing_no_frame,     // no frame offered a box to type into and submit
  typing_failed,       // the frame did not type into its chat input
  // Below the new-thread roads, Codex's names and repair and the wiki's delivery:
  // a run-prompt's new thread opened and typed into by its own road,
  resume_unavailable,     // this build has no resume of past conversations
  new_thread_not_opened,  // the open of the new thread failed
  no_extension_command,   // the AI has no extension command that opens a conversation
  claude_open_failed,     // Claude's own commands opened no tab, twice, or were rejected
  extension_call_failed,  // the editor extension's open call failed
  workbench_eval_failed,  // the script could not be run in the workbench page
  frame_text_not_json,    // the script answered with a text that is no JSON
  antigravity_no_frame,     // the compose script found no Antigravity chat frame: nothing was typed
  antigravity_no_composer,  // the Antigravity frames had no chat composer: nothing was typed
  open_unconfirmed,       // the open did not confirm within its limit
  open_no_tid,            // the open named no tab
  new_tab_not_mounted,    // the fresh tab never showed its own chat box
  typing_timed_out,       // the typing outlasted its limit
  // a Codex tab closed and reopened by the backend repair,
  close_timed_out,   // the close outlasted its limit
  reopen_timed_out,  // the reopen outlasted its limit
  // a wiki issue typed into its thread, and the engine the wiki reaches,
  engine_unavailable,     // this build has no engine to reach
  issue_not_queued,       // the thread's queue holds no such item
  thread_not_open,        // the thread shows in no open tab
  issue_delivery_failed,  // the delivery broke off before it settled
  // and Codex's own name or binding of a conversation, asked of the workspace.
  codex_name_unconfirmed,  // the workspace command outlasted its limit
  codex_name_not_run,      // the workspace command could not run
  codex_name_no_answer,    // the command printed no answer object
  // The Claude panel driver:
  panel_command_failed,  // the extension's panel command failed
  panel_not_opened,      // no tier of the ensure-open ladder proved the panel open
  no_compose_box,        // no frame had a send button or a text area to press
  other_platform_only,   // the other platform's sign-in automation, which this build has not
  // The Claude tool's own sign-in:
  signin_preflight_blocked,  // the loopback pre-flight found the tool's callback blocked
  signin_no_url,             // the tool printed no authorize URL
  signin_no_code,            // the request names no code
  signin_no_credentials,     // the code was handed over and no credentials appeared
  // Claude's editor tabs:
  no_tab_bar,            // no editor frame answered with a tab bar
  tab_bar_unreadable,    // the tab bar's answer was not JSON
  tab_out_of_range,      // the position is past the strip's last, or no tab has the label
  tab_command_failed,    // the editor's command to open the tab at its position failed
  // Claude's sign-in in its panel:
  panel_unreachable,  // no frame showing the panel could be reached to read its sign-in page
  no_auth_button,     // no frame showed a sign-in button, or its press did not take
  // Typing into one Claude box:
  inject_several_focused,       // more than one frame has the focus
  inject_active_without_input,  // the active tab's frame has no input and several others do
  inject_nothing_visible,       // no frame shows a chat input
  inject_ambiguous,             // several inputs are visible, none focused and no active tab named
  inject_stale_context,         // the named frame no longer exists
  inject_not_claude,            // the named frame is not a Claude conversation
  inject_no_box,                // the named Claude frame shows no message box
  inject_uncertain,             // the frame did not answer while typing: the text may be typed
  inject_unreadable,            // the frame's answer to the typing was not JSON
  inject_double_typed,          // the prompt landed in more than one box
  // Claude's credentials:
  no_saved_credentials,  // the host keeps no saved credentials to write into the workspace
  // Focusing and moving AI tabs:
  focus_no_frame,     // no editor frame answered the tab's click
  focus_unreadable,   // the click's answer was not JSON
  reorder_no_target,  // no resource, or no position to move it to
  reorder_not_found,  // the tab is not in the workbench
  reorder_stuck,      // neither the command nor the chord moved the editor a step
  close_not_clicked,  // the tab's close control could not be clicked
  // Inspecting a thread's elements and walking the tabs:
  walk_not_rendered,    // no frame answered the walk's tab list
  inspect_no_thread,    // the request names neither a sid nor a tid
  inspect_no_identity,  // the thread's tab has no recorded identity, even after focusing it
  inspect_no_member,    // no element of the kind asked for is recorded for the thread
  inspect_no_frame,     // no frame answered the highlight
  // The census of the AI threads:
  census_refused,       // asked for while the engine is parked, without the user's intent
  census_not_rendered,  // no frame answered with the workbench's tab strip
  // The agent tools' report:
  tools_probe_timed_out,   // the probe in the workspace did not end in time
  tools_probe_failed,      // the probe's command failed
  tools_probe_unreadable,  // the probe's last line was not JSON
  // The editor's command palette driven by trusted keys:
  palette_unavailable,    // the workbench is no page the keys can be sent to, or its connection failed
  palette_not_shown,      // the palette never appeared after the keys
  palette_no_command,     // the palette's top row never matched the command
  palette_no_list,        // the command opened no list to pick from
  palette_no_pick,        // no row of the list matched the pick
  // Resuming a past conversation:
  resume_not_on_disk,  // no conversation of the agent on disk has the id
  resume_contested,    // more than one open tab may hold the conversation
  resume_unfocused,    // the conversation is open, but its tab could not be focused
  picker_unreachable,     // no panel's history picker answered
  picker_panels_several,  // more than one panel could take the pick, so none was asked
  picker_refused,         // the history picker answered that it picked nothing
  picker_unreadable,      // the history picker's answer was no object
  resume_no_new_tab,      // the failed resume opened no tab to clean up
  // The launch-time editor layout:
  pages_unavailable,  // this build has no editor pages for the layout to drive
  // Answering an agent's question card:
  card_nothing_to_answer,  // the request names no option and no text to answer with
  card_thread_not_loaded,  // the named thread has no tab with its conversation loaded
  card_none_showing,       // no question card shows where it was looked for
  card_several_showing,    // cards show in several threads and none was named
  card_fill_silent,        // the card's frame did not answer the filling
  // Highlighting Claude's open button:
  no_open_button,  // no frame shows the workbench's "Claude Code: Open" button
};

struct Refusal {
  RefusalCode code;
  std::string error;
  nlohmann::json hints = nullptr;                     // the answer's `_hints` (a note, related routes); null: none
  nlohmann::json members = nlohmann::json::object();  // further members of the answer
  bool carries_error = true;  // false: the answer has no `error`; its members say why

  // The answer: `ok` false, `error` (unless it carries none), `_hints` when there are any, and the
  // further members.
  nlohmann::json answer() const {
    nlohmann::json out = members.is_object() ? members : nlohmann::json::object();
    out["ok"] = false;
    if (carries_error) out["error"] = error;
    if (!hints.is_null()) out["_hints"] = hints;
    return out;
  }
};

// The answer a caller hands on: the value, or the refusal as its answer.
inline nlohmann::json answer_of(std::expected<nlohmann::json, Refusal> outcome) {
  return outcome ? std::move(*outcome) : outcome.error().answer();
}

}  // namespace td::ai
