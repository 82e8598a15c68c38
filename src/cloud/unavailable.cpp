#include "cloud/cloud.h"

#include "base/module_info.h"

// The cloud sign-in is not part of this build: its commands answer "not available in this build"
// and there is nobody to tell the user about the tray.

namespace td::cloud {

base::Slot<Notices>& notices() {
  static base::Slot<Notices> slot(std::make_shared<const Notices>(Notices{
      .explain_close_to_tray = [](const shell::AppHandle&, unsigned) {},
  }));
  return slot;
}

std::expected<nlohmann::json, std::string> answer_command(std::string_view, const nlohmann::json&,
                                                          const shell::AppHandle&) {
  return std::unexpected(std::string(base::kNotAvailable));
}

}  // namespace td::cloud
