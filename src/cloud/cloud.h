#pragma once

// What the rest of the program calls of the cloud sign-in and its notices to the user.

#include <functional>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::cloud {

// Tells the user that the application keeps running in the desktop's tray (count: the notices
// shown so far, this one included, 1 to 5). Started as a task; nothing waits for it.
void explain_close_to_tray(const shell::AppHandle& app, unsigned count);

// The notices above, replaceable by a test.
struct Notices {
  std::function<void(const shell::AppHandle&, unsigned)> explain_close_to_tray;
};
base::Slot<Notices>& notices();

}  // namespace td::cloud
