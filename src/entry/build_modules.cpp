#include "entry/build_modules.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/module.h"
#include "ai/module.h"
#include "app/module.h"
#include "base/module.h"
#include "base/slot.h"
#include "bridge/module.h"
#include "cloud/module.h"
#include "control/module.h"
#include "desktop/module.h"
#include "diagnostics/module.h"
#include "entry/module.h"
#include "health/module.h"
#include "helper/module.h"
#include "layout/module.h"
#include "net/module.h"
#include "proxy/module.h"
#include "setup/module.h"
#include "shell/module.h"
#include "syscare/module.h"
#include "telemetry/module.h"
#include "updater/module.h"
#include "webview/module.h"
#include "windows/module.h"
#include "workspace/module.h"

namespace td::entry {

std::span<const base::ModuleInfo> build_modules() {
  static constexpr std::array kModules = {
      agents::kModule, ai::kModule, app::kModule, base::kModule, bridge::kModule, cloud::kModule, control::kModule,
      desktop::kModule, diagnostics::kModule, entry::kModule, health::kModule, helper::kModule, layout::kModule,
      net::kModule, proxy::kModule, setup::kModule, shell::kModule, syscare::kModule, telemetry::kModule, updater::kModule,
      webview::kModule, windows::kModule, workspace::kModule,
  };
  return kModules;
}

std::string unavailable_modules() {
  std::vector<std::string_view> names;
  for (const base::ModuleInfo& module : build_modules()) {
    if (!module.in_this_build) names.push_back(module.name);
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

namespace {

std::string slot_names(bool (base::SlotState::*holds)() const) {
  std::vector<std::string> names;
  for (const base::SlotListing& slot : base::listed_slots()) {
    if ((slot.state().*holds)()) names.push_back(fmt::format("{}.{}", slot.module, slot.name));
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::string unavailable_slots() { return slot_names(&base::SlotState::answers_unavailable); }

std::string pending_slots() { return slot_names(&base::SlotState::answers_pending); }

}  // namespace td::entry
