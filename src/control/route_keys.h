#pragma once

#include "control/route_key.h"

// The routes that code outside their row names: the module that installs a route's handler, the
// tables of refusals and panel actions keyed by route, the danger classes (safety.cpp) and the
// control server's body limits. The row (route_rows.h) and each of those places use the key, so a
// path is written once and a misspelt one does not compile. A route that nothing else names keeps
// its path in its row alone.

namespace td::control::keys {

// The desktop tools' routes: the annotate tool, its shortcut and dictation.
inline constexpr RouteKey kPostAnnotate{Method::Post, "/annotate"};
inline constexpr RouteKey kGetAnnotateHotkey{Method::Get, "/annotate/hotkey"};
inline constexpr RouteKey kPostAnnotateHotkey{Method::Post, "/annotate/hotkey"};
inline constexpr RouteKey kPostDictate{Method::Post, "/dictate"};

// Telemetry: problem reports and the web view's GPU report.
inline constexpr RouteKey kPostReportProblem{Method::Post, "/report/problem"};
inline constexpr RouteKey kPostTelemetryWebviewGpu{Method::Post, "/telemetry/webview-gpu"};

// The control module's own routes.
inline constexpr RouteKey kGetBrowserProfiles{Method::Get, "/browser-profiles"};
inline constexpr RouteKey kPostOpenInProfile{Method::Post, "/open-in-profile"};
inline constexpr RouteKey kPostOpenUrl{Method::Post, "/open-url"};
inline constexpr RouteKey kPostBrowserPickerOpened{Method::Post, "/browser-picker/opened"};
inline constexpr RouteKey kGetAuthBrowserStatus{Method::Get, "/auth/browser-status"};
inline constexpr RouteKey kGetPortsAll{Method::Get, "/ports/all"};
inline constexpr RouteKey kPostUiToast{Method::Post, "/ui/toast"};
inline constexpr RouteKey kPostWindowForeground{Method::Post, "/window/foreground"};
inline constexpr RouteKey kPostWindowShow{Method::Post, "/window/show"};

// Browsers and links: URL-routing preferences in the main window's page, the embedding check and
// the proxies, synthetic input and editor commands (control_ui/).
inline constexpr RouteKey kGetBrowserPickerPrefs{Method::Get, "/browser-picker/prefs"};
inline constexpr RouteKey kPutBrowserPickerPrefs{Method::Put, "/browser-picker/prefs"};
inline constexpr RouteKey kDeleteBrowserPickerPrefs{Method::Delete, "/browser-picker/prefs"};
inline constexpr RouteKey kDeleteBrowserPickerPrefsDomain{Method::Delete, "/browser-picker/prefs/"};
inline constexpr RouteKey kGetWebviewCanEmbed{Method::Get, "/webview-can-embed"};
inline constexpr RouteKey kGetWebviewProxy{Method::Get, "/webview-proxy"};
inline constexpr RouteKey kGetWikiProxy{Method::Get, "/wiki-proxy"};
inline constexpr RouteKey kPostAiCursorHide{Method::Post, "/ai-cursor/hide"};
inline constexpr RouteKey kGetDevtools{Method::Get, "/devtools"};
inline constexpr RouteKey kPostVscodeCommand{Method::Post, "/vscode/command"};

// The application: restarts and the UI bus.
inline constexpr RouteKey kPostAppRelaunchFrontend{Method::Post, "/app/relaunch-frontend"};
inline constexpr RouteKey kPostAppRestart{Method::Post, "/app/restart"};
inline constexpr RouteKey kPostUiBusPong{Method::Post, "/ui/_bus-pong"};
inline constexpr RouteKey kGetUiActions{Method::Get, "/ui/actions"};
inline constexpr RouteKey kPostUiInvoke{Method::Post, "/ui/invoke"};
inline constexpr RouteKey kPostUiResult{Method::Post, "/ui/_result"};
inline constexpr RouteKey kPostUiSync{Method::Post, "/ui/_sync"};

// Page evaluation, synthetic input and the panes of the web views.
inline constexpr RouteKey kPostAiCursorClick{Method::Post, "/ai-cursor/click"};
inline constexpr RouteKey kPostAiCursorMove{Method::Post, "/ai-cursor/move"};
inline constexpr RouteKey kPostApiExplorerOpen{Method::Post, "/api-explorer/open"};
inline constexpr RouteKey kPostCdpEval{Method::Post, "/cdp-eval"};
inline constexpr RouteKey kPostClick{Method::Post, "/click"};
inline constexpr RouteKey kPostDevtools{Method::Post, "/devtools"};
inline constexpr RouteKey kPostEval{Method::Post, "/eval"};
inline constexpr RouteKey kPostEvalIn{Method::Post, "/eval-in"};
inline constexpr RouteKey kPostIframeEval{Method::Post, "/iframe-eval"};
inline constexpr RouteKey kPostMouseClick{Method::Post, "/mouse-click"};
inline constexpr RouteKey kGetPanesMemory{Method::Get, "/panes/memory"};
inline constexpr RouteKey kPostPanesReloadErrors{Method::Post, "/panes/reload-errors"};
inline constexpr RouteKey kPostPanelWebviewFullscreen{Method::Post, "/panel-webview/fullscreen"};
inline constexpr RouteKey kGetWebviewFrames{Method::Get, "/webview/frames"};
inline constexpr RouteKey kPostWebviewLinkIntercepted{Method::Post, "/webview/link-intercepted"};
inline constexpr RouteKey kGetWebviewPortCheck{Method::Get, "/webview/port-check"};
inline constexpr RouteKey kPostQuery{Method::Post, "/query"};
inline constexpr RouteKey kGetTargets{Method::Get, "/targets"};
inline constexpr RouteKey kPostTestScreenshotTdWindow{Method::Post, "/test/screenshot-td-window"};

// The Doctor and the named diagnostics.
inline constexpr RouteKey kGetDiagnosticsAll{Method::Get, "/diagnostics/all"};
inline constexpr RouteKey kGetDiagnosticsCheck{Method::Get, "/diagnostics/"};  // prefix: the check's id follows
inline constexpr RouteKey kGetDoctor{Method::Get, "/doctor"};
inline constexpr RouteKey kPostDoctor{Method::Post, "/doctor"};

// The workspace machine, its commands, its ports and the editor.
inline constexpr RouteKey kPostContainerDelete{Method::Post, "/container-delete"};
inline constexpr RouteKey kPostContainerExec{Method::Post, "/container-exec"};
inline constexpr RouteKey kPostContainerPullImage{Method::Post, "/container-pull-image"};
inline constexpr RouteKey kPostContainerRestart{Method::Post, "/container-restart"};
inline constexpr RouteKey kPostContainerStart{Method::Post, "/container-start"};
inline constexpr RouteKey kGetContainerStats{Method::Get, "/container-stats"};
inline constexpr RouteKey kGetContainerStatus{Method::Get, "/container-status"};
inline constexpr RouteKey kPostContainerStop{Method::Post, "/container-stop"};
inline constexpr RouteKey kPostContainerRestartAlias{Method::Post, "/container/restart"};
inline constexpr RouteKey kGetContainerDisk{Method::Get, "/container/disk"};
inline constexpr RouteKey kGetContainerEnv{Method::Get, "/container/env"};
inline constexpr RouteKey kGetContainerLogs{Method::Get, "/container/logs"};
inline constexpr RouteKey kGetContainerPorts{Method::Get, "/container/ports"};
inline constexpr RouteKey kPostDirectCommand{Method::Post, "/direct/command"};
inline constexpr RouteKey kGetDirectHealth{Method::Get, "/direct/health"};
inline constexpr RouteKey kGetDirectStatus{Method::Get, "/direct/status"};
inline constexpr RouteKey kPostFilesInject{Method::Post, "/files/inject"};
inline constexpr RouteKey kPostImageDelete{Method::Post, "/image-delete"};
inline constexpr RouteKey kPostReloadVscode{Method::Post, "/reload-vscode"};
inline constexpr RouteKey kGetVelkPortHints{Method::Get, "/velk-port-hints"};
inline constexpr RouteKey kPostVelkPortHints{Method::Post, "/velk-port-hints"};
inline constexpr RouteKey kPostVolumeDelete{Method::Post, "/volume-delete"};
inline constexpr RouteKey kPostVscodeHideActivityItems{Method::Post, "/vscode/hide-activity-items"};
inline constexpr RouteKey kPostWorkspaceExec{Method::Post, "/workspace/exec"};
inline constexpr RouteKey kGetWorkspaceHealth{Method::Get, "/workspace/health"};
inline constexpr RouteKey kGetWorkspaceStats{Method::Get, "/workspace/stats"};
inline constexpr RouteKey kPostWorkspaceTerminalProfile{Method::Post, "/workspace/terminal-profile"};
inline constexpr RouteKey kPostWorkspaceTerminalProfileRemove{Method::Post, "/workspace/terminal-profile/remove"};
inline constexpr RouteKey kPostWorkspaceVscodeSettings{Method::Post, "/workspace/vscode-settings"};
inline constexpr RouteKey kPostWslUnregister{Method::Post, "/wsl/unregister"};

// Set-up: its state, steps, panel and the virgin reset.
inline constexpr RouteKey kGetSetupStatus{Method::Get, "/setup-status"};
inline constexpr RouteKey kPostSetupCountdown{Method::Post, "/setup/countdown"};
inline constexpr RouteKey kGetSetupFlags{Method::Get, "/setup/flags"};
inline constexpr RouteKey kPostSetupFlags{Method::Post, "/setup/flags"};
inline constexpr RouteKey kPostSetupForceClose{Method::Post, "/setup/force-close"};
inline constexpr RouteKey kPostSetupPanelHide{Method::Post, "/setup/panel/hide"};
inline constexpr RouteKey kPostSetupPanelRunVirginReset{Method::Post, "/setup/panel/run-virgin-reset"};
inline constexpr RouteKey kPostSetupPanelSetVirginOptions{Method::Post, "/setup/panel/set-virgin-options"};
inline constexpr RouteKey kPostSetupPanelShow{Method::Post, "/setup/panel/show"};
inline constexpr RouteKey kPostSetupPanelShowVirginReset{Method::Post, "/setup/panel/show-virgin-reset"};
inline constexpr RouteKey kPostSetupPanelVirginHide{Method::Post, "/setup/panel/virgin/hide"};
inline constexpr RouteKey kPostSetupPanelVirginShow{Method::Post, "/setup/panel/virgin/show"};
inline constexpr RouteKey kPostSetupPanelWipeKeepAuth{Method::Post, "/setup/panel/wipe-keep-auth"};
inline constexpr RouteKey kPostSetupRunAll{Method::Post, "/setup/run-all"};
inline constexpr RouteKey kPostSetupRunStep{Method::Post, "/setup/run-step"};
inline constexpr RouteKey kGetSetupScreenshotMode{Method::Get, "/setup/screenshot-mode"};
inline constexpr RouteKey kPostSetupScreenshotMode{Method::Post, "/setup/screenshot-mode"};
inline constexpr RouteKey kGetSetupState{Method::Get, "/setup/state"};
inline constexpr RouteKey kPostSetupState{Method::Post, "/setup/state"};
inline constexpr RouteKey kPostSetupStepFamily{Method::Post, "/setup/step/"};
inline constexpr RouteKey kDeleteSetupTrigger{Method::Delete, "/setup/trigger"};
inline constexpr RouteKey kGetSetupTrigger{Method::Get, "/setup/trigger"};
inline constexpr RouteKey kGetSetupVirginProbe{Method::Get, "/setup/virgin-probe"};
inline constexpr RouteKey kPostSetupVirginReset{Method::Post, "/setup/virgin-reset"};
inline constexpr RouteKey kGetSetupWslconfigConsent{Method::Get, "/setup/wslconfig-consent"};
inline constexpr RouteKey kPostSetupWslconfigConsent{Method::Post, "/setup/wslconfig-consent"};
inline constexpr RouteKey kPostVirginReset{Method::Post, "/virgin-reset"};
inline constexpr RouteKey kGetVirginResetProgress{Method::Get, "/virgin-reset-progress"};

// The reverse proxy.
inline constexpr RouteKey kPostProxyRestart{Method::Post, "/proxy/restart"};

// The AI-thread engine, the Claude panel and the editor state machine.
inline constexpr RouteKey kGetAiThreads{Method::Get, "/ai-threads"};
inline constexpr RouteKey kPostAiThreadsActivate{Method::Post, "/ai-threads/activate"};
inline constexpr RouteKey kPostAiThreadsAnswer{Method::Post, "/ai-threads/answer"};
inline constexpr RouteKey kPostAiThreadsClose{Method::Post, "/ai-threads/close"};
inline constexpr RouteKey kGetAiThreadsDomDebug{Method::Get, "/ai-threads/dom-debug"};
inline constexpr RouteKey kPostAiThreadsDomEvent{Method::Post, "/ai-threads/dom-event"};
inline constexpr RouteKey kGetAiThreadsDomEvents{Method::Get, "/ai-threads/dom-events"};
inline constexpr RouteKey kPostAiThreadsFocus{Method::Post, "/ai-threads/focus"};
inline constexpr RouteKey kGetAiThreadsHistory{Method::Get, "/ai-threads/history"};
inline constexpr RouteKey kPostAiThreadsHookEvent{Method::Post, "/ai-threads/hook-event"};
inline constexpr RouteKey kPostAiThreadsInject{Method::Post, "/ai-threads/inject"};
inline constexpr RouteKey kPostAiThreadsInspect{Method::Post, "/ai-threads/inspect"};
inline constexpr RouteKey kPostAiThreadsInstall{Method::Post, "/ai-threads/install"};
inline constexpr RouteKey kGetAiThreadsInstallLog{Method::Get, "/ai-threads/install/log"};
inline constexpr RouteKey kPostAiThreadsIssueInject{Method::Post, "/ai-threads/issue-inject"};
inline constexpr RouteKey kGetAiThreadsIssueQueue{Method::Get, "/ai-threads/issue-queue"};
inline constexpr RouteKey kGetAiThreadsNames{Method::Get, "/ai-threads/names"};
inline constexpr RouteKey kPostAiThreadsNew{Method::Post, "/ai-threads/new"};
inline constexpr RouteKey kPostAiThreadsNewTui{Method::Post, "/ai-threads/new-tui"};
inline constexpr RouteKey kPostAiThreadsPick{Method::Post, "/ai-threads/pick"};
inline constexpr RouteKey kGetAiThreadsPrompts{Method::Get, "/ai-threads/prompts"};
inline constexpr RouteKey kPostAiThreadsRename{Method::Post, "/ai-threads/rename"};
inline constexpr RouteKey kPostAiThreadsReorder{Method::Post, "/ai-threads/reorder"};
inline constexpr RouteKey kPostAiThreadsRepoLink{Method::Post, "/ai-threads/repo-link"};
inline constexpr RouteKey kGetAiThreadsRepoLinks{Method::Get, "/ai-threads/repo-links"};
inline constexpr RouteKey kPostAiThreadsResume{Method::Post, "/ai-threads/resume"};
inline constexpr RouteKey kPostAiThreadsRunPrompt{Method::Post, "/ai-threads/run-prompt"};
inline constexpr RouteKey kGetAiThreadsRunPromptStatus{Method::Get, "/ai-threads/run-prompt/status"};
inline constexpr RouteKey kGetAiThreadsSettings{Method::Get, "/ai-threads/settings"};
inline constexpr RouteKey kPostAiThreadsSettings{Method::Post, "/ai-threads/settings"};
inline constexpr RouteKey kGetAiThreadsTabs{Method::Get, "/ai-threads/tabs"};
inline constexpr RouteKey kPostAiThreadsTag{Method::Post, "/ai-threads/tag"};
inline constexpr RouteKey kGetAiThreadsTags{Method::Get, "/ai-threads/tags"};
inline constexpr RouteKey kGetAiThreadsTools{Method::Get, "/ai-threads/tools"};
inline constexpr RouteKey kPostAiThreadsUninstall{Method::Post, "/ai-threads/uninstall"};
inline constexpr RouteKey kGetAiThreadsWait{Method::Get, "/ai-threads/wait"};
inline constexpr RouteKey kPostAiThreadsWalk{Method::Post, "/ai-threads/walk"};
inline constexpr RouteKey kGetAiThreadsWalkReport{Method::Get, "/ai-threads/walk-report"};
inline constexpr RouteKey kGetAiThreadsWikiRepos{Method::Get, "/ai-threads/wiki-repos"};
inline constexpr RouteKey kPostClaudeAuth{Method::Post, "/claude-auth"};
inline constexpr RouteKey kGetClaudeAuthCheck{Method::Get, "/claude/auth-check"};
inline constexpr RouteKey kGetClaudeAuthPageState{Method::Get, "/claude/auth-page-state"};
inline constexpr RouteKey kGetClaudeAuthStatus{Method::Get, "/claude/auth-status"};
inline constexpr RouteKey kPostClaudeAuthorizeInBrowser{Method::Post, "/claude/authorize-in-browser"};
inline constexpr RouteKey kPostClaudeAuthorizeTabEnter{Method::Post, "/claude/authorize-tab-enter"};
inline constexpr RouteKey kPostClaudeClearOpenHighlight{Method::Post, "/claude/clear-open-highlight"};
inline constexpr RouteKey kPostClaudeCliAuthCode{Method::Post, "/claude/cli-auth/code"};
inline constexpr RouteKey kPostClaudeCliAuthStart{Method::Post, "/claude/cli-auth/start"};
inline constexpr RouteKey kGetClaudeContexts{Method::Get, "/claude/contexts"};
inline constexpr RouteKey kGetClaudeConversationState{Method::Get, "/claude/conversation-state"};
inline constexpr RouteKey kGetClaudeConversations{Method::Get, "/claude/conversations"};
inline constexpr RouteKey kPostClaudeCrossEval{Method::Post, "/claude/cross-eval"};
inline constexpr RouteKey kGetClaudeDetectAuthFailure{Method::Get, "/claude/detect-auth-failure"};
inline constexpr RouteKey kPostClaudeDetectState{Method::Post, "/claude/detect-state"};
inline constexpr RouteKey kPostClaudeEnsureOpen{Method::Post, "/claude/ensure-open"};
inline constexpr RouteKey kPostClaudeFindAuthButton{Method::Post, "/claude/find-auth-button"};
inline constexpr RouteKey kPostClaudeFocus{Method::Post, "/claude/focus"};
inline constexpr RouteKey kPostClaudeHighlightOpenButton{Method::Post, "/claude/highlight-open-button"};
inline constexpr RouteKey kPostClaudeInject{Method::Post, "/claude/inject"};
inline constexpr RouteKey kPostClaudeInjectCreds{Method::Post, "/claude/inject-creds"};
inline constexpr RouteKey kPostClaudeInjectMessage{Method::Post, "/claude/inject-message"};
inline constexpr RouteKey kPostClaudeNewChatAndSend{Method::Post, "/claude/new-chat-and-send"};
inline constexpr RouteKey kPostClaudeNewConversation{Method::Post, "/claude/new-conversation"};
inline constexpr RouteKey kPostClaudeOpen{Method::Post, "/claude/open"};
inline constexpr RouteKey kPostClaudeOpenWithMessage{Method::Post, "/claude/open-with-message"};
inline constexpr RouteKey kPostClaudeRemoteControl{Method::Post, "/claude/remote-control"};
inline constexpr RouteKey kPostClaudeSamplePrompt{Method::Post, "/claude/sample-prompt"};
inline constexpr RouteKey kGetClaudeSamplePrompts{Method::Get, "/claude/sample-prompts"};
inline constexpr RouteKey kPostClaudeSamplePromptsRefresh{Method::Post, "/claude/sample-prompts/refresh"};
inline constexpr RouteKey kPostClaudeSend{Method::Post, "/claude/send"};
inline constexpr RouteKey kGetClaudeSessions{Method::Get, "/claude/sessions"};
inline constexpr RouteKey kPostClaudeStartAuth{Method::Post, "/claude/start-auth"};
inline constexpr RouteKey kGetClaudeStatus{Method::Get, "/claude/status"};
inline constexpr RouteKey kPostClaudeSubmit{Method::Post, "/claude/submit"};
inline constexpr RouteKey kGetClaudeTabs{Method::Get, "/claude/tabs"};
inline constexpr RouteKey kPostClaudeTabsActivate{Method::Post, "/claude/tabs/activate"};
inline constexpr RouteKey kPostClaudeTabsCloseAll{Method::Post, "/claude/tabs/close-all"};
inline constexpr RouteKey kPostClaudeTabsCloseEmptyGroups{Method::Post, "/claude/tabs/close-empty-groups"};
inline constexpr RouteKey kPostClaudeTabsCloseUntitled{Method::Post, "/claude/tabs/close-untitled"};
inline constexpr RouteKey kPostClaudeTabsMergeGroups{Method::Post, "/claude/tabs/merge-groups"};
inline constexpr RouteKey kPostClaudeTriggerAuth{Method::Post, "/claude/trigger-auth"};
inline constexpr RouteKey kPostClaudeTypeAndSubmit{Method::Post, "/claude/type-and-submit"};
inline constexpr RouteKey kPostClaudeUiaAuthorize{Method::Post, "/claude/uia-authorize"};
inline constexpr RouteKey kPostClaudeUiaScan{Method::Post, "/claude/uia-scan"};
inline constexpr RouteKey kPostClaudeWipeCreds{Method::Post, "/claude/wipe-creds"};
inline constexpr RouteKey kPostConfigReset{Method::Post, "/config-reset"};
inline constexpr RouteKey kPostDemoRun{Method::Post, "/demo/run"};
inline constexpr RouteKey kPostEditorAuditPrompt{Method::Post, "/editor/audit-prompt"};
inline constexpr RouteKey kPostEditorBars{Method::Post, "/editor/bars"};
inline constexpr RouteKey kPostEditorNormalize{Method::Post, "/editor/normalize"};
inline constexpr RouteKey kGetEditorState{Method::Get, "/editor/state"};
inline constexpr RouteKey kGetOauthCallback{Method::Get, "/oauth/callback"};
inline constexpr RouteKey kGetSettingsExternalChanges{Method::Get, "/settings/external-changes"};
inline constexpr RouteKey kPostSettingsRebroadcast{Method::Post, "/settings/rebroadcast"};
inline constexpr RouteKey kPostStartOauthProxy{Method::Post, "/start-oauth-proxy"};

// Screenshots and recording.
inline constexpr RouteKey kPostRecordingNativeStart{Method::Post, "/recording/native/start"};

// The editor layout.
inline constexpr RouteKey kGetWorkspaceTabs{Method::Get, "/workspace/tabs"};
inline constexpr RouteKey kPostWorkspaceTabs{Method::Post, "/workspace/tabs"};
inline constexpr RouteKey kGetWorkspaceTabsSlash{Method::Get, "/workspace/tabs/"};
inline constexpr RouteKey kPostWorkspaceTabsSlash{Method::Post, "/workspace/tabs/"};
inline constexpr RouteKey kGetWorkspaceTabsFind{Method::Get, "/workspace/tabs/find"};
inline constexpr RouteKey kGetWorkspaceGet{Method::Get, "/workspace/get"};
inline constexpr RouteKey kPostWorkspaceGet{Method::Post, "/workspace/get"};
inline constexpr RouteKey kPostWorkspaceTabsActivate{Method::Post, "/workspace/tabs/activate"};
inline constexpr RouteKey kPostWorkspaceTabsRemove{Method::Post, "/workspace/tabs/remove"};
inline constexpr RouteKey kPostWorkspaceTabsClose{Method::Post, "/workspace/tabs/close"};
inline constexpr RouteKey kPostWorkspaceTabsMove{Method::Post, "/workspace/tabs/move"};
inline constexpr RouteKey kPostWorkspaceSwap{Method::Post, "/workspace/swap"};
inline constexpr RouteKey kPostWorkspaceSplit{Method::Post, "/workspace/split"};
inline constexpr RouteKey kPostWorkspaceResize{Method::Post, "/workspace/resize"};
inline constexpr RouteKey kPostWorkspaceClosePanel{Method::Post, "/workspace/close-panel"};

// System care and restarts.
inline constexpr RouteKey kPostSystemReboot{Method::Post, "/system/reboot"};
inline constexpr RouteKey kPostSystemRelogin{Method::Post, "/system/relogin"};
inline constexpr RouteKey kPostSystemRestartTessaren{Method::Post, "/system/restart-tessaren"};
inline constexpr RouteKey kGetSystemNonce{Method::Get, "/system/nonce"};
inline constexpr RouteKey kPostSystemCancelReboot{Method::Post, "/system/cancel-reboot"};
inline constexpr RouteKey kGetSystemRebootState{Method::Get, "/system/reboot-state"};
inline constexpr RouteKey kGetSystemCare{Method::Get, "/system/care"};
inline constexpr RouteKey kPostSystemCareAction{Method::Post, "/system/care/"};  // prefix: the action follows
inline constexpr RouteKey kGetSystemRestartNeeded{Method::Get, "/system/restart-needed"};
inline constexpr RouteKey kGetSystemRestartNeededPending{Method::Get, "/system/restart-needed/pending"};
inline constexpr RouteKey kPostSystemRestartNeededLater{Method::Post, "/system/restart-needed/later"};

// Host set-up, start at login and the GPU preference.
inline constexpr RouteKey kGetGpu{Method::Get, "/gpu"};
inline constexpr RouteKey kPostGpu{Method::Post, "/gpu"};
inline constexpr RouteKey kGetLinuxHostCheck{Method::Get, "/linux/host-check"};
inline constexpr RouteKey kPostLinuxHostSetup{Method::Post, "/linux/host-setup"};
inline constexpr RouteKey kGetStartupLaunchOnBoot{Method::Get, "/startup/launch-on-boot"};

// Updates.
inline constexpr RouteKey kPostUpdaterInstall{Method::Post, "/updater/install"};
inline constexpr RouteKey kPostWorkspaceApplyUpdates{Method::Post, "/workspace/apply-updates"};

// Standalone browser windows.
inline constexpr RouteKey kGetTbwChrome{Method::Get, "/tbw/chrome"};
inline constexpr RouteKey kPostTbwChromeToggle{Method::Post, "/tbw/chrome-toggle"};
inline constexpr RouteKey kPostTbwClose{Method::Post, "/tbw/close"};
inline constexpr RouteKey kPostTbwNav{Method::Post, "/tbw/nav"};
inline constexpr RouteKey kPostTbwOpen{Method::Post, "/tbw/open"};
inline constexpr RouteKey kGetTbwSpeed{Method::Get, "/tbw/speed"};
inline constexpr RouteKey kPostTbwSpeed{Method::Post, "/tbw/speed"};
inline constexpr RouteKey kGetTbwState{Method::Get, "/tbw/state"};
inline constexpr RouteKey kGetTbwTip{Method::Get, "/tbw/tip"};
inline constexpr RouteKey kGetTbwTipState{Method::Get, "/tbw/tip-state"};
inline constexpr RouteKey kPostTbwTooltip{Method::Post, "/tbw/tooltip"};

// The companion bridge app's routes.
inline constexpr RouteKey kGetVbDirectApi{Method::Get, "/vb/direct-api"};
inline constexpr RouteKey kGetVbDiscoveryFile{Method::Get, "/vb/discovery-file"};
inline constexpr RouteKey kGetVbEmbedded{Method::Get, "/vb/embedded"};
inline constexpr RouteKey kGetVbHealth{Method::Get, "/vb/health"};
inline constexpr RouteKey kGetVbLivenessBeacon{Method::Get, "/vb/liveness-beacon"};
inline constexpr RouteKey kGetVbPermissions{Method::Get, "/vb/permissions"};
inline constexpr RouteKey kPostVbPermissionsRequest{Method::Post, "/vb/permissions/request"};
inline constexpr RouteKey kPostVbPermissionsRevoke{Method::Post, "/vb/permissions/revoke"};
inline constexpr RouteKey kGetVbProcess{Method::Get, "/vb/process"};
inline constexpr RouteKey kGetVbRelay{Method::Get, "/vb/relay"};
inline constexpr RouteKey kGetVbSettings{Method::Get, "/vb/settings"};
inline constexpr RouteKey kPostVbSettings{Method::Post, "/vb/settings"};
inline constexpr RouteKey kPostVbShow{Method::Post, "/vb/show"};
inline constexpr RouteKey kPostVbToastAck{Method::Post, "/vb/toast-ack"};
inline constexpr RouteKey kPostVbVerb{Method::Post, "/vb/verb"};
inline constexpr RouteKey kGetVbWorkspaceDirect{Method::Get, "/vb/workspace-direct"};

// The cloud session and the mirrored approval prompts.
inline constexpr RouteKey kGetAuthToken{Method::Get, "/auth-token"};
inline constexpr RouteKey kGetCloudBus{Method::Get, "/cloud/bus"};
inline constexpr RouteKey kGetCloudWorkcell{Method::Get, "/cloud/workcell"};
inline constexpr RouteKey kGetAuthProxy{Method::Get, "/auth/proxy"};
inline constexpr RouteKey kPostAuthProxy{Method::Post, "/auth/proxy"};
inline constexpr RouteKey kDeleteUserAvatar{Method::Delete, "/user/avatar"};
inline constexpr RouteKey kPostUserAvatar{Method::Post, "/user/avatar"};
inline constexpr RouteKey kPostUserRefresh{Method::Post, "/user/refresh"};
inline constexpr RouteKey kPostPermissionDismiss{Method::Post, "/permission/dismiss"};
inline constexpr RouteKey kPostPermissionRequest{Method::Post, "/permission/request"};
inline constexpr RouteKey kPostPermissionResolve{Method::Post, "/permission/resolve"};

// The UI handlers' routes: toasts and windows, the dock wire's dock, widget and project-workspace
// routes, the captures, and the test and developer routes.
inline constexpr RouteKey kPostUiToastAck{Method::Post, "/ui/toast-ack"};
inline constexpr RouteKey kPostWindowClose{Method::Post, "/window/close"};
inline constexpr RouteKey kGetDockApps{Method::Get, "/dock/apps"};
inline constexpr RouteKey kPostDockClose{Method::Post, "/dock/close"};
inline constexpr RouteKey kPostDockLaunch{Method::Post, "/dock/launch"};
inline constexpr RouteKey kPostDockRefresh{Method::Post, "/dock/refresh"};
inline constexpr RouteKey kPostDockReset{Method::Post, "/dock/reset"};
inline constexpr RouteKey kPostDockResult{Method::Post, "/dock/result"};
inline constexpr RouteKey kGetWidgets{Method::Get, "/widgets"};
inline constexpr RouteKey kPostWidgetsCard{Method::Post, "/widgets/card"};
inline constexpr RouteKey kPostWidgetsClose{Method::Post, "/widgets/close"};
inline constexpr RouteKey kPostWidgetsMenu{Method::Post, "/widgets/menu"};
inline constexpr RouteKey kPostWidgetsNavigate{Method::Post, "/widgets/navigate"};
inline constexpr RouteKey kPostWidgetsOpen{Method::Post, "/widgets/open"};
inline constexpr RouteKey kPostWidgetsOrder{Method::Post, "/widgets/order"};
inline constexpr RouteKey kPostWidgetsRefresh{Method::Post, "/widgets/refresh"};
inline constexpr RouteKey kGetWidgetsStatus{Method::Get, "/widgets/status"};
inline constexpr RouteKey kPostWorkspacesApply{Method::Post, "/workspaces/apply"};
inline constexpr RouteKey kGetWorkspacesBenches{Method::Get, "/workspaces/benches"};
inline constexpr RouteKey kPostWorkspacesDemo{Method::Post, "/workspaces/demo"};
inline constexpr RouteKey kPostWorkspacesMenu{Method::Post, "/workspaces/menu"};
inline constexpr RouteKey kPostWorkspacesOffer{Method::Post, "/workspaces/offer"};
inline constexpr RouteKey kPostWorkspacesRefresh{Method::Post, "/workspaces/refresh"};
inline constexpr RouteKey kPostWorkspacesReset{Method::Post, "/workspaces/reset"};
inline constexpr RouteKey kPostWorkspacesSave{Method::Post, "/workspaces/save"};
inline constexpr RouteKey kGetWorkspacesStatus{Method::Get, "/workspaces/status"};
inline constexpr RouteKey kPostWorkspacesUnload{Method::Post, "/workspaces/unload"};
inline constexpr RouteKey kGetCaptureAvailability{Method::Get, "/capture/availability"};
inline constexpr RouteKey kGetCaptureViewport{Method::Get, "/capture/viewport"};
inline constexpr RouteKey kGetRecordingNativeCapabilities{Method::Get, "/recording/native/capabilities"};
inline constexpr RouteKey kPostRecordingNativeReset{Method::Post, "/recording/native/reset"};
inline constexpr RouteKey kGetRecordingNativeSources{Method::Get, "/recording/native/sources"};
inline constexpr RouteKey kGetRecordingNativeStatus{Method::Get, "/recording/native/status"};
inline constexpr RouteKey kPostRecordingNativeStop{Method::Post, "/recording/native/stop"};
inline constexpr RouteKey kPostScreenshot{Method::Post, "/screenshot"};
inline constexpr RouteKey kPostShot{Method::Post, "/shot"};
inline constexpr RouteKey kPostDebugShowAuthCaption{Method::Post, "/debug/show-auth-caption"};
inline constexpr RouteKey kPostDebugZorderProbe{Method::Post, "/debug/zorder-probe"};
inline constexpr RouteKey kPostDevEmitEvent{Method::Post, "/dev/emit-event"};
inline constexpr RouteKey kPostTestClickUia{Method::Post, "/test/click-uia"};
inline constexpr RouteKey kPostTestDumpState{Method::Post, "/test/dump-state"};
inline constexpr RouteKey kPostTestFocus{Method::Post, "/test/focus"};
inline constexpr RouteKey kGetTestHelp{Method::Get, "/test/help"};
inline constexpr RouteKey kGetTestInstallSteps{Method::Get, "/test/install-steps"};
inline constexpr RouteKey kGetTestProbeDialogs{Method::Get, "/test/probe-dialogs"};
inline constexpr RouteKey kPostTestResetCascade{Method::Post, "/test/reset-cascade"};
inline constexpr RouteKey kGetTestSetupSteps{Method::Get, "/test/setup-steps"};
inline constexpr RouteKey kGetTestWindowTree{Method::Get, "/test/window-tree"};

}  // namespace td::control::keys
