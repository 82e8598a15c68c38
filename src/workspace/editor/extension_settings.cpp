#include "workspace/editor/extension_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "workspace/editor/editor_wake.h"
#include "workspace/editor/extension_http.h"
#include "workspace/editor/extension_ports.h"
#include "workspace/runtime/machine_leader.h"

namespace td::workspace {

base::Slot<ExtensionSettings>& extension_settings() {
  static base::Slot<ExtensionSettings> slot;
  return slot;
}
TD_LIST_SLOT(workspace, extension_settings);

void use_test_machine_from_environment() {
  if (const char* ports = std::getenv("TD_TEST_EXTENSION_PORTS"); ports && *ports) {
    std::vector<uint16_t> candidates;
    for (std::string_view rest = ports; !rest.empty();) {
      const auto comma = rest.find(',');
      const std::string_view word = rest.substr(0, comma);
      uint16_t port = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), port);
      if (ec == std::errc() && end == word.data() + word.size() && port != 0) candidates.push_back(port);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!candidates.empty()) {
      ExtensionSettings settings = *extension_settings().get();
      settings.candidates = std::move(candidates);
      extension_settings().install(std::move(settings));
    }
  }
  if (const char* records = std::getenv("TD_TEST_MACHINE_RECORDS"); records && records[0] == '/') {
    machine_leader_records().install({.machine = std::string(kMachineName), .machined = records, .helper = records});
  }
  if (const char* token = std::getenv("TD_TEST_EXTENSION_TOKEN"); token && *token) {
    extension_token().install({.value = token});
  }
}

void reset_extension_client() {
  extension_settings().reset();
  reset_extension_ports();
  reset_editor_wake();
  reset_extension_listener_trust();
}

}  // namespace td::workspace
