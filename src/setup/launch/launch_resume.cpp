#include "setup/launch/launch_resume.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/utf8.h"
#include "cloud/session_check.h"
#include "core/diagnostics/diagnostics.h"
#include "core/health/health.h"
#include "setup/cascade/cascade.h"
#include "setup/launch/trigger_watcher.h"
#include "core/setup/store/derived_state.h"
#include "workspace/code_server/code_server_updates.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/image_stamp.h"

namespace td::setup {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kAuditQuoted = 300;

bool config_file_exists(std::string_view name) {
  std::error_code ec;
  return fs::exists(base::dirs_path_pub(name), ec);
}

boost::asio::awaitable<void> bring_forward(shell::AppHandle app) {
  if (!app) co_return;
  const std::vector<std::string> labels = co_await app->window_labels_async();
  if (std::find(labels.begin(), labels.end(), "td") == labels.end()) co_return;
  (void)co_await app->attend_window_async("td");
}

std::string text_or(const json& record, std::string_view key, std::string fallback) {
  if (!record.is_object()) return fallback;
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

boost::asio::awaitable<void> audit_migration(workspace::MigrationAudit migration) {
  auto audit = std::move(migration.run);
  const json record = co_await base::post_blocking("migration-audit", audit);
  if (record.is_null()) co_return;
  base::log("[machine-startup] migration audit: {}", base::utf8_prefix(record.dump(), kAuditQuoted));
  health::set_pending_migration_audit(record);
}

// A complete set-up is not run again; a newer image only waits for the user's consent.
boost::asio::awaitable<void> check_image(const std::string& derived, WorkspaceParts parts,
                                         health::MigrationConsent consent, StampRead read_stamp) {
  base::log("[machine-startup] state={} → not auto-running setup", derived);
  const std::optional<std::string> installed = co_await base::post_blocking("image-stamp", read_stamp);
  if (!installed) co_return;
  const workspace::ImageChecks& image = parts.image;
  if (image.is_current(*installed)) {
    consent.clear_pending();
    co_return;
  }
  const std::string expected = image.pinned_version();
  consent.set_pending(*installed, expected);
  base::log(
      "[machine-startup] workspace image update available ({} -> {}): surfaced for consent (routine launch, setup not "
      "re-run)",
      *installed, expected);
  base::spawn_task("migration-audit", audit_migration(parts.audit));
}

}  // namespace

ResumeTiming launch_resume_pauses() {
  // TD_TEST_LAUNCH_RESUME_MS lengthens the first pause for the program's own tests, whose short
  // runs would otherwise each start a real set-up run on the test machine.
  ResumeTiming t;
  if (const auto ms = base::test_switch(base::TestSwitch::launch_resume_ms)) {
    std::uint64_t value = 0;
    const std::string_view text(*ms);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
      t.launch_delay = std::chrono::milliseconds(value);
    }
  }
  return t;
}

boost::asio::awaitable<void> launch_time_resume(shell::AppHandle app, ResumeTiming timing, CascadeRun cascade,
                                                cloud::SessionCheck session,
                                                workspace::wsl_updates::UpdatePoller updates, WorkspaceParts parts,
                                                health::MigrationConsent consent, base::Clock& clock,
                                                StampRead read_stamp) {
  co_await clock.sleep_for(timing.launch_delay);
  auto check = std::move(session.check);
  const std::string verdict = co_await base::post_blocking("velk-session-check", check);
  if (verdict != "valid" && verdict != "missing") {
    base::log("[machine-startup] saved Velk session check at launch: {}", verdict);
  }
  bool force = false;
  std::error_code ec;
  const fs::path marker = base::dirs_path_pub("wsl-rebuild-pending.flag");
  if (fs::exists(fs::symlink_status(marker, ec))) {
    force = true;
    fs::remove(marker, ec);
  }
  auto derive = [&clock] { return derived_setup_state_wsl(clock); };
  const std::string derived = co_await base::post_blocking("launch-derived-state", std::move(derive));
  std::string reason;
  if (force) {
    reason = "rebuild marker present (post-virgin-reset restart)";
  } else if (derived == "never-run") {
    reason = "state=never-run";
  } else if (derived == "in-progress") {
    reason = "state=in-progress → RESUME from last incomplete step";
  }
  if (reason.empty()) {
    co_await check_image(derived, std::move(parts), std::move(consent), std::move(read_stamp));
    co_return;
  }
  base::log("[machine-startup] {} → auto-running setup cascade (force={})", reason, force);
  // Set-up is not complete: the workspace's welcome windows go out of the way (none on Linux).
  if (const std::uint32_t minimised = diagnostics::minimize_wsl_welcome_windows(); minimised != 0) {
    base::log("[machine-startup] minimised {} workspace welcome window(s)", minimised);
  }
  if (app) app->emit("setup-panel-show", {{"reason", "first-run-autorun"}});
  if (!config_file_exists("tessaren-session.txt")) {
    base::log(
        "[machine-startup] Velk sign-in in flight (no session token yet) — NOT foregrounding TD; cascade builds in "
        "background, TD comes forward on auth completion");
  } else {
    co_await bring_forward(app);
  }
  co_await clock.sleep_for(timing.launch_panel_shown);
  const json outcome = co_await cascade.run_all(app, force);
  base::log("[machine-startup] auto-run setup run finished: {}", outcome_debug_text(outcome));
  // The cascade answers a document also when it halts; only a failure to run at all would skip this.
  updates.start(app);
  base::log("[machine-startup] post-cascade: started code-server update poller");
}

boost::asio::awaitable<void> post_reboot_resume(shell::AppHandle app, ResumeTiming timing, base::Clock& clock) {
  co_await clock.sleep_for(timing.reboot_delay);
  const fs::path path = base::reboot_state_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) co_return;
  const auto text = base::read_text_file(path);
  if (!text) {
    base::log("[resume] read reboot-state.json: {}", text.error());
    co_return;
  }
  fs::remove(path, ec);
  json record;
  try {
    record = json::parse(*text);
  } catch (const json::exception& e) {
    base::log("[resume] parse reboot-state.json: {}", e.what());
    co_return;
  }
  const std::string resume_from = text_or(record, "resume_from", "");
  const std::string reason = text_or(record, "reason", "setup");
  base::log("[resume] Post-reboot resume detected — resume_from={}, reason={}", resume_from, reason);
  if (app) {
    (void)co_await app->eval_async("td", "window.__tdSetSetupPanel && window.__tdSetSetupPanel(true)");
    app->emit("setup-panel-show", json::object());
  }
  co_await clock.sleep_for(timing.reboot_panel_shown);
  if (app) app->emit("setup-run-all", {{"resume_from", resume_from}, {"reason", reason}});
  base::log("[resume] Emitted setup-run-all (resume_from={})", resume_from);
}

}  // namespace td::setup
