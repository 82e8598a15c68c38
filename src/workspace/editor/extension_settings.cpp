#include "workspace/editor/extension_settings.h"

#include <mutex>

#include "workspace/editor/editor_wake.h"
#include "workspace/editor/extension_http.h"
#include "workspace/editor/extension_ports.h"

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

void reset_extension_client() {
  set_extension_settings({});
  reset_extension_ports();
  reset_editor_wake();
  reset_extension_listener_trust();
}

}  // namespace td::workspace
