#include "cloud/cloud.h"

namespace td::cloud {

void explain_close_to_tray(const shell::AppHandle& app, unsigned count) {
  notices().get()->explain_close_to_tray(app, count);
}

}  // namespace td::cloud
