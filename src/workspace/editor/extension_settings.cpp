#include "workspace/editor/extension_settings.h"

#include "workspace/editor/editor_wake.h"
#include "workspace/editor/extension_ports.h"

namespace td::workspace {

base::Slot<ExtensionSettings>& extension_settings() {
  static base::Slot<ExtensionSettings> slot;
  return slot;
}
TD_LIST_SLOT(workspace, extension_settings);

void reset_extension_client() {
  extension_settings().reset();
  reset_extension_ports();
  reset_editor_wake();
}

}  // namespace td::workspace
