#include "core/desktop/desktop.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/module_info.h"

namespace td::desktop {

base::Slot<Tools>& tools() {
  // One install point for the whole process: entry/ installs the real desktop tools here.
  static base::Slot<Tools> slot(base::unavailable, Tools{
      .start_annotate_hotkeys =
          [](const shell::AppHandle&) { base::log("[app] annotate hotkeys: {}", base::kNotAvailable); },
      .annotate_hotkey_status = [] { return Answer(std::unexpected(std::string(base::kNotAvailable))); },
      .annotate_hotkey_set = [](bool) { return Answer(std::unexpected(std::string(base::kNotAvailable))); },
      .dictate_toggle =
          [](const shell::AppHandle&, bool) { return Answer(std::unexpected(std::string(base::kNotAvailable))); },
      .save_annotate_bar = [](std::optional<std::string>, std::optional<std::string>, std::optional<std::string>) {},
      .clipboard_helper_main =
          [](std::span<const std::string>) {
            fmt::print(stderr, "clipboard helper is {}\n", base::kNotAvailable);
            return 1;
          },
      .answer_command = [](std::string_view, const nlohmann::json&,
                           const shell::AppHandle&) { return Answer(std::unexpected(std::string(base::kNotAvailable))); },
  });
  return slot;
}
TD_LIST_SLOT(desktop, tools);

void start_annotate_hotkeys(const shell::AppHandle& app) { tools().get()->start_annotate_hotkeys(app); }
Answer annotate_hotkey_status() { return tools().get()->annotate_hotkey_status(); }
Answer annotate_hotkey_set(bool on) { return tools().get()->annotate_hotkey_set(on); }
Answer dictate_toggle(const shell::AppHandle& app, bool show) { return tools().get()->dictate_toggle(app, show); }

void save_annotate_bar(std::optional<std::string> tool, std::optional<std::string> color,
                       std::optional<std::string> mode) {
  tools().get()->save_annotate_bar(std::move(tool), std::move(color), std::move(mode));
}

int clipboard_helper_main(std::span<const std::string> args) { return tools().get()->clipboard_helper_main(args); }

Answer answer_command(std::string_view name, const nlohmann::json& args, const shell::AppHandle& app) {
  return tools().get()->answer_command(name, args, app);
}

}  // namespace td::desktop
