#pragma once

// Small set-up operations whose answers are this platform's: the processor check before the
// image prefetch, the quiet-step escalation (no restart is ever offered here), the page's system
// notification request and the marker of a virtualization repair.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_shell.h"

namespace td::setup {

using LineSink = std::function<void(const std::string& line)>;

// The processor architecture the workspace cannot run on (from PROCESSOR_ARCHITEW6432, else
// PROCESSOR_ARCHITECTURE, upper-cased), or none: always none on an arm64 host, and for X64 or
// AMD64 or when neither is set.
std::optional<std::string> unsupported_cpu_arch();

// Logs that no restart is offered and tells the step's log that set-up keeps waiting; false.
bool escalate_wsl_wedge_reboot(const shell::AppHandle& app, std::string_view step_id, const LineSink& sink,
                               std::string_view reason);

// "td-browser-notify" {body, requireInteraction, tag "tessaren-setup", title} to every window.
void browser_notify(const shell::AppHandle& app, std::string_view title, std::string_view body,
                    bool require_interaction);

// Whether "virt-repair-tried.txt" exists in the configuration directory.
bool virtualization_repair_tried();

}  // namespace td::setup
