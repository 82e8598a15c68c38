#include "layout/layout.h"

// The editor layout API is not part of this build: there is no saved layout to restore.

namespace td::layout {

void restore_layout_if_empty() {}

}  // namespace td::layout
