#pragma once

#include "control/route_table.h"

// The features that own the control API's routes: the module that serves each group of routes
// and how its routes answer while that module is not in this build, or while the routes are still
// to come in a module that is (pending). Grouped as the modules took them over.

namespace td::control::routes {

// The agent harness: every "/agents/..." request, whatever its method.
inline constexpr Feature kAgents{"agents", "the agent harness", 404};

// The route manifest; liveness, the running build, the debugging port, the console and the log
// tail; the ports; the pages held in the program, the icon, the window pages and the page build.
inline constexpr Feature kManifest{"control", "The route manifest"};
inline constexpr Feature kHealth{"control", "Health and build information"};
inline constexpr Feature kPorts{"control", "The port routes"};
inline constexpr Feature kPages{"control", "The static pages"};

// The Doctor, the named diagnostics, system-care conditions and problem reports.
inline constexpr Feature kProblemReport{"telemetry", "Problem reporting"};
inline constexpr Feature kSystemCare{"syscare", "System care"};
inline constexpr Feature kDoctor{"health", "The Doctor and its diagnostics"};

// Restarting the application and the reverse proxy, dictation and the web view's GPU report.
inline constexpr Feature kProxy{"proxy", "The reverse proxy restart"};
inline constexpr Feature kDictation{"desktop", "Dictation"};
inline constexpr Feature kGpuTelemetry{"telemetry", "Web-view GPU telemetry"};
inline constexpr Feature kRestart{"control", "Restarting the application"};

// The companion bridge app: its health, discovery, settings, permissions and verbs.
inline constexpr Feature kBridge{"bridge", "The companion bridge"};

// The retired direct API folded into the control API, and shell commands in the workspace.
inline constexpr Feature kDirectApi{"workspace", "Workspace commands"};

// Listing AI threads, their settings and the waiting read of the thread tree.
inline constexpr Feature kThreadList{"ai", "AI-thread listing"};

// Prompt jobs: handing a prompt to an AI conversation and following its delivery.
inline constexpr Feature kPromptJobs{"ai", "Prompt delivery"};

// Prompt injection into threads, answers to question cards and wiki issue notifications.
inline constexpr Feature kInjection{"ai", "Prompt injection"};

// Agent lifecycle hook events and the DOM events of the in-page listeners.
inline constexpr Feature kThreadEvents{"ai", "AI-thread events"};

// Inspecting one thread's tab and walking every tab.
inline constexpr Feature kInspection{"ai", "Thread inspection"};

// The workspace's lifecycle under its historic container paths, and the diagnostics readers of its
// logs, environment, ports and disk.
inline constexpr Feature kContainer{"workspace", "The workspace machine routes"};
inline constexpr Feature kContainerReaders{"diagnostics", "The workspace machine routes"};

// New AI threads, terminal threads and the answer of the AI picker.
inline constexpr Feature kNewThreads{"ai", "Opening AI threads"};

// Closing, focusing, reordering and resuming AI threads.
inline constexpr Feature kThreadActions{"ai", "AI-thread actions"};

// Names and tags of AI threads.
inline constexpr Feature kNames{"ai", "Thread names and tags"};

// Wiki repository links of AI threads.
inline constexpr Feature kRepoLinks{"ai", "Thread repository links"};

// Installing agent tools, the tool report and the conversation history.
inline constexpr Feature kAgentTools{"ai", "Agent tools"};

// The Claude Code panel: its status, conversations and opening it.
inline constexpr Feature kClaudePanel{"ai", "The Claude panel"};

// Typing and sending prompts into the Claude Code panel.
inline constexpr Feature kClaudeDelivery{"ai", "Claude prompt delivery"};

// Housekeeping of Claude conversation tabs.
inline constexpr Feature kClaudeTabs{"ai", "Claude tab housekeeping"};

// Claude sign-in state, the sign-in buttons and the stored credentials.
inline constexpr Feature kClaudeSignin{"ai", "Claude sign-in"};

// The editor state machine and the reflection of editor settings.
inline constexpr Feature kEditorState{"ai", "The editor state machine"};

// Claude's command-line sign-in and the OAuth callback.
inline constexpr Feature kClaudeCliSignin{"ai", "Claude command-line sign-in"};

// The editor layout: tabs, panels, splits, forwarded to the layout API.
inline constexpr Feature kLayout{"layout", "The editor layout"};

// Commands in the workspace, its health and the editor's settings.
inline constexpr Feature kWorkspace{"workspace", "Workspace commands and health"};

// Consent to image migration and the application's and editor's updates.
inline constexpr Feature kUpdates{"updater", "Updates and image migration"};

// The dock command wire, the dock and the title-bar widgets.
inline constexpr Feature kDock{"control", "The dock and title-bar widgets"};

// The workspace machine's status, the wedge probe and the wake watcher.
inline constexpr Feature kWake{"health", "The wake watcher"};
inline constexpr Feature kMachine{"workspace", "Workspace machine status"};

// Project workspaces (benches).
inline constexpr Feature kBenches{"control", "Project workspaces"};

// Set-up state, flags and the triggers of set-up steps.
inline constexpr Feature kSetup{"setup", "Set-up"};

// The set-up panel, the virgin reset and the countdown.
inline constexpr Feature kSetupPanel{"setup", "The set-up panel"};

// System care actions, reboot, log-out and restart of the application.
inline constexpr Feature kSystem{"syscare", "System care and restarts"};

// Host set-up, start at login, the GPU preference and port-forward hints.
inline constexpr Feature kHostSetup{"desktop", "Host set-up"};

// The cloud session, the auth proxy and the user's profile.
inline constexpr Feature kCloud{"cloud", "The cloud session"};

// Permission prompts of the companion bridge.
inline constexpr Feature kPermissions{"cloud", "Permission prompts"};

// Evaluating script in the application's pages and the editor's frames.
inline constexpr Feature kEval{"webview", "Page evaluation"};

// Synthetic clicks, the AI cursor and the web inspector.
inline constexpr Feature kInput{"control", "Synthetic input"};

// Editor commands, reloading the editor and injecting files into the workspace.
inline constexpr Feature kEditorCommands{"control", "Editor commands"};

// Opening URLs in a browser of the desktop and the browser picker.
inline constexpr Feature kOpenUrl{"control", "Opening URLs"};

// Whether a page may be embedded, and the web-view and wiki proxies.
inline constexpr Feature kEmbed{"control", "Web-view embedding and proxies"};

// URL-routing preferences and browser profiles.
inline constexpr Feature kUrlRouting{"control", "URL-routing preferences"};

// The UI command bus, toasts and the application's windows.
inline constexpr Feature kUiBus{"control", "The UI command bus"};

// Web views, panes and panels of the application, and the panes' memory report.
inline constexpr Feature kPanes{"webview", "Web-view panes"};
inline constexpr Feature kPaneMemory{"diagnostics", "Web-view panes"};

// Standalone browser windows.
inline constexpr Feature kBrowserWindows{"windows", "Standalone browser windows"};

// Screenshots, viewport capture, native recording and the annotate tool (the captures themselves
// are diagnostics.h's).
inline constexpr Feature kAnnotate{"desktop", "The annotate tool"};
inline constexpr Feature kCapture{"control", "Screenshots and recording"};

// The test harness's routes and the developers' probes.
inline constexpr Feature kTest{"control", "The test API", 200, true};
inline constexpr Feature kDev{"control", "Developer probes"};

}  // namespace td::control::routes
