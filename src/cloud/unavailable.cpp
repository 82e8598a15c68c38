#include "cloud/cloud.h"

// The cloud sign-in is not part of this build: there is nobody to tell the user about the tray.

namespace td::cloud {

base::Slot<Notices>& notices() {
  static base::Slot<Notices> slot(std::make_shared<const Notices>(Notices{
      .explain_close_to_tray = [](const shell::AppHandle&, unsigned) {},
  }));
  return slot;
}

}  // namespace td::cloud
