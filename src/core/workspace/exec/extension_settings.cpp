#include "core/workspace/exec/extension_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/test_switches.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"

namespace td::workspace {

ExtensionSettings extension_settings_from_environment() {
  ExtensionSettings settings;
  const std::string ports = base::test_switch_or_empty(base::TestSwitch::extension_ports);
  if (ports.empty()) return settings;
  std::vector<uint16_t> candidates;
  for (std::string_view rest = ports; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view word = rest.substr(0, comma);
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), port);
    if (ec == std::errc() && end == word.data() + word.size() && port != 0) candidates.push_back(port);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!candidates.empty()) settings.candidates = std::move(candidates);
  return settings;
}

base::Slot<ExtensionSettings>& extension_settings() {
  // One install point for the whole process: read from the environment once, tests install others.
  static base::Slot<ExtensionSettings> slot(extension_settings_from_environment());
  return slot;
}
TD_LIST_SLOT(workspace, extension_settings);

void reset_extension_client() {
  // The peers of the settings in place may be a test's own, which outlive its settings.
  extension_settings().get()->peers->trust().reset();
  extension_settings().reset();
  reset_extension_ports();
  reset_editor_wake();
  extension_settings().get()->peers->trust().reset();
}

}  // namespace td::workspace
