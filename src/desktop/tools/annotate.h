#pragma once

// The desktop annotate tool: the screen frozen on a screenshot under the full-screen window
// "annotate-desktop", the annotate page's commands (crop, finish, the last annotation, close), the
// tool bar's saved choices (annotate-bar.json) and the preview card "annotate-preview".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/coded_refusal.h"
#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// The frozen screen's rectangle in physical pixels.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Monitor frozen_monitor();

// Keeps a captured image file (any format the decoder reads) as the frozen frame and sets the
// frozen screen to (0, 0, width, height); the decoder's text when it is no picture.
std::expected<void, std::string> freeze_frame(std::string_view image_bytes);
// Why an annotate command has nothing to show, as a value with a code; its answer is {"ok": false}.
enum class AnnotateRefusalCode {
  nothing_frozen,  // no frame is frozen
  nothing_kept,    // no finished annotation is kept
};
using AnnotateRefusal = base::CodedRefusal<AnnotateRefusalCode>;
// {"ok": true, "w", "h", "dataUrl"} of the frozen frame, or that there is none.
std::expected<nlohmann::json, AnnotateRefusal> frozen_json();
// w x h RGBA out of the frozen frame, transparent where the rectangle leaves it.
std::expected<std::vector<std::uint8_t>, std::string> crop_frozen(std::int32_t x, std::int32_t y, std::int32_t w,
                                                                  std::int32_t h);

bool is_hex_color(std::string_view text);
// annotate-bar.json's object; empty when missing, unreadable or no object.
nlohmann::json bar_saved();
struct Opening {
  std::string mode;
  std::string tool;
  std::string color;
};
Opening opening(const std::optional<std::string>& mode, const std::optional<std::string>& tool,
                const nlohmann::json& saved);
// The tool bar's remembered choices; invalid ones are left as they were.
void save_bar_choices(std::optional<std::string> tool, std::optional<std::string> color,
                      std::optional<std::string> mode);
// The annotate page's address for a role ("canvas", "preview") and extra query text.
std::expected<std::string, std::string> page_url(std::string_view role, std::string_view extra);

// The tool's waits and limits, and the screenshot for a test; empty: the portal under Wayland,
// else the X root window.
struct AnnotateTiming {
  std::chrono::milliseconds capture_limit{5000};
  std::chrono::milliseconds watchdog{8000};
  std::chrono::milliseconds bar_hide_pause{60};
  std::function<std::expected<std::string, std::string>()> capture;
};

// Opens the tool: freezes the screen in the background; nothing while it is open or starting.
// Its waits go by the clock, which outlives the tool (the program's lives for the process).
void start_annotate(const shell::AppHandle& app, std::optional<std::string> mode, std::optional<std::string> tool,
                    base::Clock& clock, const AnnotateTiming& timing = {});
// Closes the tool bar (keeping its offset) and the freeze window. Any thread.
void close_annotate();

// The pages' annotate and clipboard commands.
std::expected<nlohmann::json, std::string> answer_annotate_command(std::string_view name, const nlohmann::json& args,
                                                                   const shell::AppHandle& app, base::Clock& clock);


}  // namespace td::desktop::parts
