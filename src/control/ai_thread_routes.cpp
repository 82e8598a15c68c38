#include "control/route_rows.h"

// AI threads: listing, prompts and their jobs, events, names, tags, links, tools and history.

namespace td::control::routes {

void register_ai_thread_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "AI Threads", {
      {keys::kGetAiThreads, &kThreadList,
       "List the AI threads: every editor tab that hosts an AI conversation (?fresh=1 scans anew)."},
      {keys::kPostAiThreadsActivate, &kThreadList,
       "Activate AI Threads; until then reads cost nothing and list nothing."},
      {keys::kPostAiThreadsAnswer, &kInjection,
       "Answer an agent's question card by option label or index, or with free text."},
      {keys::kPostAiThreadsClose, &kThreadActions,
       "Close one AI thread tab, resolved by sid, tid or label; refuses when the target is not unique."},
      {keys::kGetAiThreadsDomDebug, &kThreadEvents},
      {keys::kPostAiThreadsDomEvent, &kThreadEvents},
      {keys::kGetAiThreadsDomEvents, &kThreadEvents, "The last 100 DOM events pushed by the in-page listeners."},
      {keys::kPostAiThreadsFocus, &kThreadActions, "Bring one AI thread tab to the front, optionally pulsing it."},
      {keys::kGetAiThreadsHistory, &kAgentTools},
      {keys::kPostAiThreadsHookEvent, &kThreadEvents},
      {keys::kPostAiThreadsInject, &kInjection},
      {keys::kPostAiThreadsInspect, &kInspection, "Inspect one thread's composer, submit button or tab."},
      {keys::kPostAiThreadsInstall, &kAgentTools,
       "Start an install job for an agent tool (claude, codex, kimi or the hook)."},
      {keys::kGetAiThreadsInstallLog, &kAgentTools},
      {keys::kPostAiThreadsIssueInject, &kInjection, "Deliver the queued wiki issue notifications of one thread."},
      {keys::kGetAiThreadsIssueQueue, &kInjection},
      {keys::kGetAiThreadsNames, &kNames},
      {keys::kPostAiThreadsNew, &kNewThreads,
       "Open a new AI thread of one kind, asking the user through the picker when no kind is given."},
      {keys::kPostAiThreadsNewTui, &kNewThreads, "Open an AI's command-line program in a named terminal tab."},
      {keys::kPostAiThreadsPick, &kNewThreads},
      {keys::kGetAiThreadsPrompts, &kThreadList, "The built-in prompt library."},
      {keys::kPostAiThreadsRename, &kNames,
       "Name an AI thread; the name survives restarts (stored under the thread's stable key)."},
      {keys::kPostAiThreadsReorder, &kThreadActions, "Move one AI thread tab to another position in its editor group."},
      {keys::kPostAiThreadsRepoLink, &kRepoLinks,
       "Link an AI thread to a wiki repository so new issues reach that conversation."},
      {keys::kGetAiThreadsRepoLinks, &kRepoLinks},
      {keys::kPostAiThreadsResume, &kThreadActions, "Reopen a past conversation of an agent."},
      {keys::kPostAiThreadsRunPrompt, &kPromptJobs,
       "Hand a prompt to an AI conversation (existing or new) and track its delivery as a job."},
      {keys::kGetAiThreadsRunPromptStatus, &kPromptJobs,
       "Status of one prompt job (?job=) with its derived progress, or the recent jobs."},
      {keys::kGetAiThreadsSettings, &kThreadList,
       "AI Threads settings with the installed agents, their versions and hooks."},
      {keys::kPostAiThreadsSettings, &kThreadList},
      {keys::kGetAiThreadsTabs, &kThreadList},
      {keys::kPostAiThreadsTag, &kNames, "Add and remove tags of an AI thread."},
      {keys::kGetAiThreadsTags, &kNames},
      {keys::kGetAiThreadsTools, &kAgentTools,
       "Which agent tools are installed in the workspace (?fresh=1 for a new report)."},
      {keys::kPostAiThreadsUninstall, &kAgentTools},
      {keys::kGetAiThreadsWait, &kThreadList,
       "Long-poll: answers when the thread tree changes past ?since= (at most 25 s)."},
      {keys::kPostAiThreadsWalk, &kInspection, "Walk every editor tab and report what each one hosts."},
      {keys::kGetAiThreadsWalkReport, &kInspection},
      {keys::kGetAiThreadsWikiRepos, &kInjection},
  });
}

}  // namespace td::control::routes
