#include "webview/shell_plugins.h"

namespace td::webview {

base::Slot<ShellPlugins>& shell_plugins() {
  // One install point for the whole process: entry/ installs the real shell plugins here.
  static base::Slot<ShellPlugins> slot(base::unavailable, ShellPlugins{
      .full_permissions = [] { return std::optional<shell::Plugin>(); },
      .process_failed = [] { return std::optional<shell::Plugin>(); },
  });
  return slot;
}
TD_LIST_SLOT(webview, shell_plugins);

}  // namespace td::webview
