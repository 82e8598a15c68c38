#include "webview/supervision.h"

#include "base/log.h"
#include "base/module_info.h"

namespace td::webview {
namespace {

void not_started(std::string_view what) { base::log("[app] {}: {}", what, base::kNotAvailable); }

}  // namespace

void start_orphan_sweep(const shell::AppHandle&) { not_started("orphan sweep"); }
void start_ext_host_watch(const shell::AppHandle&) { not_started("extension-host watch"); }
void start_oom_steering(const shell::AppHandle&) { not_started("OOM steering"); }
void start_reconnect_watch(const shell::AppHandle&) { not_started("reconnect-dialog watch"); }

std::optional<shell::Plugin> process_failed_plugin() { return std::nullopt; }

void recover_main_web_process(const std::shared_ptr<shell::Window>&, const std::string& reason) {
  base::log("[webkit] main web view's web process ended: {}", reason);
}

}  // namespace td::webview
