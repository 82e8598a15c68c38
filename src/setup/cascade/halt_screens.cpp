#include "setup/cascade/halt_screens.h"

#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "setup/cascade/setup_platform.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/runtime/host_preparation.h"

namespace td::setup {

namespace {

constexpr std::string_view kRunAgain = "Run setup again";
constexpr std::string_view kDiskMarker = "disk-almost-full: ";
constexpr std::string_view kPortMarker = "port-held-windows: ";
constexpr std::string_view kIpv6Marker = "ipv6-off-mirrored: ";
// Where the virtualization how-to button leads.
constexpr std::string_view kVirtHowtoUrl =
    "https://support.microsoft.com/windows/enable-virtualization-on-windows-c5578302-6e43-4b4b-a449-8ced115f58e1";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (contains(text, needle)) return true;
  }
  return false;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The text after the first marker, up to a second one when there is one.
std::string_view after_marker(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

// The failure text without its lines led by "✓": a step's log carries the success lines of the
// checks that passed before the one that failed, and their words ("import", "sudo -n") must not
// choose the screen.
std::string without_success_lines(std::string_view failure) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= failure.size()) {
    size_t end = failure.find('\n', start);
    if (end == std::string_view::npos) end = failure.size();
    const std::string_view line = failure.substr(start, end - start);
    if (!base::trim_white_space(line).starts_with("✓")) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (end == failure.size()) break;
    start = end + 1;
  }
  return out;
}

nlohmann::json action(std::string_view id, std::string_view label, std::string_view command, bool then_retry = false,
                      bool only = false) {
  nlohmann::json a = {{"id", id}, {"label", label}, {"command", command}};
  if (then_retry) a["then_retry"] = true;
  if (only) a["only"] = true;
  return a;
}

nlohmann::json virt_howto() {
  return {{"id", "virt-howto"}, {"label", "How to turn on virtualization"}, {"url", kVirtHowtoUrl}};
}

HaltScreen screen(std::string title, std::string body, nlohmann::json actions = nlohmann::json::array()) {
  return HaltScreen{std::move(title), std::move(body), std::string(kRunAgain), std::move(actions)};
}

std::string disk_body(std::string_view failure, const workspace::ImageChecks& image) {
  if (contains(failure, kDiskMarker)) return std::string(first_line(after_marker(failure, kDiskMarker)));
  if (auto check = image.disk_room(); !check) {
    std::string_view text = check.error();
    while (text.starts_with(kDiskMarker)) text.remove_prefix(kDiskMarker.size());
    return std::string(text);
  }
  return "Your drive ran out of space while setup was writing the workspace. Tessaren's workspace needs about 8 GB "
         "free. Free up some space, then press Check again.";
}

std::vector<std::string> failed_checks(std::string_view failure) {
  constexpr std::string_view kFailed = "FAILED: ";
  std::vector<std::string> names;
  if (!contains(failure, kFailed)) return names;
  std::string_view list = after_marker(failure, kFailed);
  if (const auto stop = list.find(". "); stop != std::string_view::npos) list = list.substr(0, stop);
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(", ", start);
    names.emplace_back(base::trim_white_space(list.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  return names;
}

bool names_any(const std::vector<std::string>& names, std::initializer_list<std::string_view> wanted) {
  for (const auto& name : names) {
    for (auto w : wanted) {
      if (name == w) return true;
    }
  }
  return false;
}

using HaltStore = base::Guarded<std::optional<nlohmann::json>>;

HaltStore& halt_store() {
  // The process runs one set-up, so one halt screen shown.
  static HaltStore store;
  return store;
}

}  // namespace

HaltScreen halt_explainer(std::string_view step_id, const StepFailure& failure, const std::optional<VirtFacts>&,
                          const workspace::ImageChecks& image) {
  const std::string tested = without_success_lines(failure);
  const std::string lower = base::unicode_lower(tested);

  if (contains(lower, "processor architecture is arm")) {
    return screen("Tessaren doesn't run on ARM PCs yet",
                  "This PC has an ARM processor (for example a Snapdragon laptop). Tessaren's Linux workspace is built "
                  "for Intel and AMD processors today, so it can't run here yet. ARM support is being worked on.");
  }
  if (contains_any(lower, {"not enough space on the disk", "os error 112", "disk-almost-full", "drive is almost full"})) {
    HaltScreen disk = screen("Your drive is almost full", disk_body(tested, image));
    disk.retry_label = "Check again";
    return disk;
  }
  if (step_id == "ensure-workspace") {
    if (failure.code() == StepFailure::Code::editor_unreachable) {
      return screen("This computer can't connect to your workspace",
                    "Your workspace is installed and running, but Tessaren could not connect to it on this computer. A "
                    "firewall rule or a security tool that blocks loopback connections is the usual cause: pause it, "
                    "then run setup again. There is no need to remove the workspace or download it again.");
    }
    if (contains_any(lower, {"download failed", "tarball get", "error sending request", "dns error",
                             "could not resolve host"})) {
      return linux_download_card(tested);
    }
  }
  if (contains(tested, kIpv6Marker)) {
    return screen("Your PC has IPv6 turned off",
                  "Tessaren works best with WSL's mirrored networking, and WSL needs IPv6 for it. Turn IPv6 back on "
                  "(Windows asks for permission once, then restarts; your network still prefers IPv4 as before), or "
                  "continue without it. Without it Tessaren still runs, but your AIs (Claude, Codex) cannot use the "
                  "usual browser sign-in: you sign them in with the copy/paste code instead.",
                  {action("ipv6-on", "Turn IPv6 back on", "ipv6_enable_for_mirrored"),
                   action("nat-continue", "Continue without it", "nat_continue", true)});
  }
  if (failure.code() == StepFailure::Code::held_port) {
    return screen("Another app is using Tessaren's editor port",
                  std::string(first_line(after_marker(tested, kPortMarker))));
  }
  if (is_virtualization_error(step_id, tested)) {
    const std::string raw = base::unicode_lower(workspace::last_import_raw());
    const std::initializer_list<std::string_view> off = {"hcs_e_hyperv_not_installed", "required feature is not installed"};
    if ((contains_any(lower, off) || contains_any(raw, off)) && !virtualization_repair_tried()) {
      return screen("Windows' virtualization features are off",
                    "Tessaren's workspace needs Windows' Virtual Machine Platform and its hypervisor, and they are not "
                    "running. Tessaren can turn them on (Windows asks for permission once), then Windows restarts and "
                    "setup finishes.",
                    {action("virt-repair", "Turn them on", "virtualization_repair"), virt_howto()});
    }
    return screen("This PC can't run Tessaren's workspace yet",
                  "Tessaren needs hardware virtualization, which is turned off or not supported on this PC. Turn it on "
                  "in your PC's BIOS or UEFI settings (it is often called Intel VT-x, AMD-V or SVM), restart, then run "
                  "setup again.",
                  {virt_howto()});
  }
  if (step_id == "verify-setup") {
    const auto names = failed_checks(tested);
    if (names_any(names, {"velk-cli-ferrin", "workspace-synced"})) {
      return screen("Your workspace can't reach Tessaren",
                    "Your workspace cannot reach Tessaren on this computer, so your AIs cannot sign in. Run setup again: "
                    "it reconnects them and picks up where it stopped. Your files stay where they are.");
    }
    if (names_any(names, {"code-server", ":8821-editor-api", "workbench-seed"})) {
      return screen("The editor didn't finish starting",
                    "The code editor in your workspace is not ready yet. Run setup again: it restarts the editor and "
                    "picks up where it stopped.");
    }
    if (names_any(names, {"relay"})) {
      return screen("Velk Bridge isn't connected yet",
                    "The connection to your desktop apps did not start. Run setup again: it restarts it and picks up "
                    "where it stopped.");
    }
    if (names_any(names, {"claude-cli", "bypass-row", "workspace-env", "distro-exec+golden", "machine-exec+golden"})) {
      return screen("Setup is almost done",
                    "One part of your workspace did not finish installing. Run setup again: it fills in what is missing "
                    "and picks up where it stopped.");
    }
  }
  if (contains_any(lower, {"e_unexpected", "catastrophic failure", "never finished starting", "never became exec-ready",
                           "is-system-running"})) {
    return screen("WSL needs a restart", "WSL got stuck, which Windows does now and then. Restart it and setup carries on.",
                  {action("wsl-restart", "Restart WSL", "wsl_restart_for_setup", true, true)});
  }
  if (step_id == "ensure-workspace" && contains_any(lower, {"import", "not registered", "0x8004"})) {
    return screen("Your workspace didn't finish building",
                  "Rebuild it and setup starts it fresh. Nothing of yours is in it yet.",
                  {action("rebuild", "Rebuild workspace", "workspace_clear_half_built", true, true)});
  }
  if (auto fix = workspace_failure_fix(step_id, tested)) return screen("Setup needs your help", std::move(*fix));
  return screen("Setup didn't finish",
                "Something went wrong part way through. Run setup again: it picks up where it stopped. If it stops here "
                "again, report it and we will look at the log.");
}

bool is_virtualization_error(std::string_view step_id, std::string_view failure) {
  const std::string raw = step_id == "ensure-workspace" ? workspace::last_import_raw() : std::string();
  const std::string lower = base::unicode_lower(std::string(failure) + " " + raw);
  return contains_any(lower, {"wsl-virtualization-unavailable", "hcs_e_hyperv_not_installed",
                              "virtualization is not enabled", "virtualisation is not enabled"});
}

std::optional<std::string> workspace_failure_fix(std::string_view, std::string_view failure) {
  const std::string lower = base::unicode_lower(failure);
  // No permission prompt on this computer: the way out is the command the failure names.
  if (const auto run = failure.find("run  "); lower.find("pkexec is not installed") != std::string::npos &&
                                                run != std::string_view::npos) {
    std::string_view command = failure.substr(run);
    command = command.substr(0, command.find('\n'));
    while (command.ends_with('.') || command.ends_with(' ')) command.remove_suffix(1);
    return fmt::format("Tessaren needs its workspace helper and systemd-container, and this computer has no "
                       "permission prompt (pkexec). Install the Tessaren package (sudo apt install ./{}), or in a "
                       "terminal {}, then click Retry.",
                       workspace::package_file_name(), command);
  }
  // Installed from the package: the failure itself says what mends it (the group, or a reinstall).
  if (lower.find("tessaren's package is installed") != std::string::npos) {
    return std::string(failure.substr(0, failure.find('\n')));
  }
  if (contains_any(lower, {"systemd-container", "pkexec", "sudo -n"})) {
    return fmt::format("Tessaren needs its workspace helper and systemd-container. Reinstall the Tessaren package "
                       "({}), or approve the permission prompt, then click Retry.",
                       workspace::package_file_name());
  }
  if (contains_any(lower, {"did not boot", "never became exec-ready", "is-system-running"})) {
    return "The workspace container did not finish starting. Run  sudo machinectl terminate Velk-Workspace  in a "
           "terminal, then click Retry.";
  }
  return std::nullopt;
}

HaltScreen linux_download_card(std::string_view failure) {
  std::string note;
  constexpr std::string_view kGaveUp = "(gave up after ";
  if (const auto at = failure.find(kGaveUp); at != std::string_view::npos) {
    std::string_view rest = failure.substr(at + kGaveUp.size());
    rest = rest.substr(0, rest.find(')'));
    std::string tried(rest);
    constexpr std::string_view kTries = " tries over ";
    constexpr std::string_view kTimes = " times over ";
    for (size_t p = tried.find(kTries); p != std::string::npos; p = tried.find(kTries, p + kTimes.size())) {
      tried.replace(p, kTries.size(), kTimes);
    }
    note = fmt::format(" Setup tried {}.", tried);
  }
  const auto status = workspace::dl_http_status_pub(failure);
  if (status && *status >= 500) {
    return screen("Velk's download server is having trouble",
                  fmt::format("The server that holds the workspace image kept answering with an error (HTTP {}). This "
                              "is a problem on the server's side, not with your connection.{} Wait a few minutes, then "
                              "run setup again: the download picks up where it stopped.",
                              *status, note));
  }
  return screen("Tessaren couldn't download your workspace",
                fmt::format("This computer could not reach Velk's download server.{} Check that you are online; a "
                            "company network, VPN or security tool may be blocking it. Then run setup again.",
                            note));
}

std::string retry_reason(std::string_view failure) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= failure.size()) {
    size_t end = failure.find('\n', start);
    if (end == std::string_view::npos) end = failure.size();
    const auto line = base::trim_white_space(failure.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    if (end == failure.size()) break;
    start = end + 1;
  }
  constexpr std::string_view kCross = "✗";
  std::string_view chosen;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with(kCross) || contains(*it, " ✗ ")) {
      chosen = *it;
      break;
    }
  }
  if (chosen.empty() && !lines.empty()) chosen = lines.back();
  while (chosen.starts_with(kCross)) chosen.remove_prefix(kCross.size());
  return std::string(base::utf8_prefix(base::trim_white_space(chosen), 160));
}

bool only_action(const nlohmann::json& actions) {
  if (!actions.is_array()) return false;
  for (const auto& a : actions) {
    if (a.is_object() && a.contains("only") && a["only"].is_boolean() && a["only"].get<bool>()) return true;
  }
  return false;
}

bool offer_report(std::string_view title, std::string_view body) {
  return title == "Setup didn't finish" || contains(base::unicode_lower(body), "report");
}

nlohmann::json halt_banner(std::string_view step_id, const HaltScreen& screen) {
  return {{"actions", screen.actions}, {"level", "error"},
          {"message", screen.body},    {"report", offer_report(screen.title, screen.body)},
          {"retry_label", screen.retry_label}, {"step", step_id},
          {"title", screen.title}};
}

std::pair<std::string, std::string> halt_screen_of(const nlohmann::json& banner) {
  const auto text = [&](const char* key) {
    return banner.is_object() && banner.contains(key) && banner[key].is_string() ? banner[key].get<std::string>()
                                                                                   : std::string();
  };
  const std::string title = base::to_lower(text("title"));
  std::string step = text("step");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kByTitle = {{
      {"can't run tessaren's workspace", "virtualization_off"},
      {"virtualization features are off", "virtualization_features_off"},
      {"couldn't download", "no_network"},
      {"editor port", "port_in_use"},
      {"ipv6 turned off", "ipv6_off_mirrored"},
      {"wsl needs a restart", "wsl_restart_needed"},
      {"can't reach tessaren", "workspace_unreachable"},
      {"can't connect to your workspace", "workspace_host_unreachable"},
      {"editor didn't finish", "editor_not_started"},
      {"velk bridge", "bridge_not_connected"},
      {"almost done", "almost_done"},
      {"needs your help", "needs_help"},
  }};
  if (contains(title, "arm pcs")) return {"unsupported_arm", step};
  if (contains(title, "drive is") && contains(title, "full")) return {"disk_full", step};
  for (const auto& [needle, id] : kByTitle) {
    if (contains(title, needle)) return {std::string(id), step};
  }
  return {"setup_failed", step};
}

void remember_halt_banner(const nlohmann::json& banner, const telemetry::CascadeRecorder& recorder) {
  {
    std::lock_guard lock(halt_store().mutex);
    halt_store().value = banner;
  }
  const auto [screen_id, step] = halt_screen_of(banner);
  recorder.error_screen(screen_id, step, std::nullopt);
}

std::optional<nlohmann::json> get_halt_banner() {
  std::lock_guard lock(halt_store().mutex);
  return halt_store().value;
}

void clear_halt_banner() {
  std::lock_guard lock(halt_store().mutex);
  halt_store().value.reset();
}

void telemetry_halt_button(std::string_view button, const telemetry::CascadeRecorder& recorder) {
  const auto banner = get_halt_banner();
  if (!banner) return;
  const auto [screen_id, step] = halt_screen_of(*banner);
  std::string cleaned;
  for (char c : button) {
    if (cleaned.size() == 40) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (kept) cleaned += c;
  }
  recorder.error_screen(screen_id, step, cleaned);
}

}  // namespace td::setup
