#include "webview/shell_plugins.h"

namespace td::webview {

base::Slot<ShellPlugins>& shell_plugins() {
  static base::Slot<ShellPlugins> slot(std::make_shared<const ShellPlugins>(ShellPlugins{
      .full_permissions = [] { return std::optional<shell::Plugin>(); },
      .process_failed = [] { return std::optional<shell::Plugin>(); },
  }));
  return slot;
}

}  // namespace td::webview
