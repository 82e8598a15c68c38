#include "workspace/editor/extension_settings.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "workspace/editor/editor_wake.h"
#include "workspace/editor/extension_http.h"
#include "workspace/editor/extension_ports.h"
#include "workspace/runtime/machine_leader.h"

namespace td::workspace {

namespace {

struct Installed {
  std::mutex mutex;
  ExtensionSettings settings;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

ExtensionSettings extension_settings() {
  std::lock_guard lk(installed().mutex);
  return installed().settings;
}

void set_extension_settings(ExtensionSettings settings) {
  std::lock_guard lk(installed().mutex);
  installed().settings = std::move(settings);
}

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
      ExtensionSettings settings = extension_settings();
      settings.candidates = std::move(candidates);
      set_extension_settings(std::move(settings));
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
  set_extension_settings({});
  reset_extension_ports();
  reset_editor_wake();
  reset_extension_listener_trust();
}

}  // namespace td::workspace
