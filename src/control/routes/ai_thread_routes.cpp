#include "control/routes/route_rows.h"

// AI threads: listing, prompts and their jobs, events, names, tags, links, tools and history.

namespace td::control::routes {

void register_ai_thread_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "AI Threads", {
      {Get, "/ai-threads", &kThreadList,
       "List the AI threads: every editor tab that hosts an AI conversation (?fresh=1 scans anew)."},
      {Post, "/ai-threads/activate", &kThreadList,
       "Activate AI Threads; until then reads cost nothing and list nothing."},
      {Post, "/ai-threads/answer", &kInjection,
       "Answer an agent's question card by option label or index, or with free text."},
      {Post, "/ai-threads/close", &kThreadActions,
       "Close one AI thread tab, resolved by sid, tid or label; refuses when the target is not unique."},
      {Get, "/ai-threads/dom-debug", &kThreadEvents},
      {Post, "/ai-threads/dom-event", &kThreadEvents},
      {Get, "/ai-threads/dom-events", &kThreadEvents, "The last 100 DOM events pushed by the in-page listeners."},
      {Post, "/ai-threads/focus", &kThreadActions, "Bring one AI thread tab to the front, optionally pulsing it."},
      {Get, "/ai-threads/history", &kAgentTools},
      {Post, "/ai-threads/hook-event", &kThreadEvents},
      {Post, "/ai-threads/inject", &kInjection, "Type a prompt into an existing AI thread without opening a new one."},
      {Post, "/ai-threads/inspect", &kInspection, "Inspect one thread's composer, submit button or tab."},
      {Post, "/ai-threads/install", &kAgentTools,
       "Start an install job for an agent tool (claude, codex, kimi or the hook)."},
      {Get, "/ai-threads/install/log", &kAgentTools},
      {Post, "/ai-threads/issue-inject", &kInjection, "Deliver the queued wiki issue notifications of one thread."},
      {Get, "/ai-threads/issue-queue", &kInjection},
      {Get, "/ai-threads/names", &kNames},
      {Post, "/ai-threads/new", &kNewThreads,
       "Open a new AI thread of one kind, asking the user through the picker when no kind is given."},
      {Post, "/ai-threads/new-tui", &kNewThreads, "Open an AI's command-line program in a named terminal tab."},
      {Post, "/ai-threads/pick", &kNewThreads},
      {Get, "/ai-threads/prompts", &kThreadList, "The built-in prompt library."},
      {Post, "/ai-threads/rename", &kNames,
       "Name an AI thread; the name survives restarts (stored under the thread's stable key)."},
      {Post, "/ai-threads/reorder", &kThreadActions, "Move one AI thread tab to another position in its editor group."},
      {Post, "/ai-threads/repo-link", &kRepoLinks,
       "Link an AI thread to a wiki repository so new issues reach that conversation."},
      {Get, "/ai-threads/repo-links", &kRepoLinks},
      {Post, "/ai-threads/resume", &kThreadActions, "Reopen a past conversation of an agent."},
      {Post, "/ai-threads/run-prompt", &kPromptJobs,
       "Hand a prompt to an AI conversation (existing or new) and track its delivery as a job."},
      {Get, "/ai-threads/run-prompt/status", &kPromptJobs,
       "Status of one prompt job (?job=) with its derived progress, or the recent jobs."},
      {Get, "/ai-threads/settings", &kThreadList,
       "AI Threads settings with the installed agents, their versions and hooks."},
      {Post, "/ai-threads/settings", &kThreadList},
      {Get, "/ai-threads/tabs", &kThreadList},
      {Post, "/ai-threads/tag", &kNames, "Add and remove tags of an AI thread."},
      {Get, "/ai-threads/tags", &kNames},
      {Get, "/ai-threads/tools", &kAgentTools,
       "Which agent tools are installed in the workspace (?fresh=1 for a new report)."},
      {Post, "/ai-threads/uninstall", &kAgentTools},
      {Get, "/ai-threads/wait", &kThreadList,
       "Long-poll: answers when the thread tree changes past ?since= (at most 25 s)."},
      {Post, "/ai-threads/walk", &kInspection, "Walk every editor tab and report what each one hosts."},
      {Get, "/ai-threads/walk-report", &kInspection},
      {Get, "/ai-threads/wiki-repos", &kInjection},
  });
}

}  // namespace td::control::routes
