#include "setup/cascade/step_shots.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "setup/cascade/virgin_reset.h"
#include "shell/origins.h"

namespace td::setup {
namespace {

// The address parts by which the main window's own page is recognised, in the order tried.
std::array<std::string, 4> page_filters() {
  return {"localhost:1420", std::string(shell::kAppPageHost), fmt::format("{}://", shell::kAppScheme), "1420"};
}

ShotCaptures unavailable_captures() {
  return ShotCaptures{
      .window_png = [](std::string, std::filesystem::path) -> boost::asio::awaitable<std::expected<void, std::string>> {
        co_return std::unexpected(std::string(base::kNotAvailable));
      },
      .editor_frame_png = [](std::string, std::filesystem::path)
          -> boost::asio::awaitable<std::expected<ShotCaptures::Size, std::string>> {
        co_return std::unexpected(std::string(base::kNotAvailable));
      },
  };
}

boost::asio::awaitable<bool> take_window_shot(const ShotCaptures& captures, const std::string& name,
                                              const std::filesystem::path& path, std::chrono::milliseconds limit) {
  for (const std::string& filter : page_filters()) {
    auto attempt = captures.window_png(filter, path);
    auto outcome = co_await base::within(limit, std::move(attempt));
    if (!outcome) {
      base::log("[setup-shot] '{}' timed out {}", filter, name);
      continue;
    }
    if (!*outcome) {
      base::log("[setup-shot] '{}' err {}: {}", filter, name, outcome->error());
      continue;
    }
    base::log("[setup-shot] captured {} (via '{}')", name, filter);
    co_return true;
  }
  co_return false;
}

}  // namespace

base::Slot<ShotCaptures>& shot_captures() {
  // One install point for the whole process: entry/ installs the real screenshot captures here.
  static base::Slot<ShotCaptures> slot(base::unavailable, unavailable_captures());
  return slot;
}
TD_LIST_SLOT(setup, shot_captures);

std::string step_shot_name(std::uint32_t index, std::string_view id, std::string_view status) {
  return fmt::format("setup-shots/{:02}_{}_{}.png", index, id, status);
}

std::string editor_frame_shot_name(std::uint32_t index, std::string_view id, std::string_view status) {
  return fmt::format("setup-shots/{:02}_{}_{}_vscode.png", index, id, status);
}

boost::asio::awaitable<void> capture_step_shot(shell::AppHandle app, std::uint32_t index, std::string id,
                                               std::string status, StepShotTiming timing, base::Clock& clock) {
  if (!screenshot_mode_on()) co_return;
  const auto captures = shot_captures().get();

  const std::string name = step_shot_name(index, id, status);
  const std::filesystem::path path = base::dirs_path_pub(name);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  co_await clock.sleep_for(timing.settle);
  const bool taken = co_await take_window_shot(*captures, name, path, timing.window_limit);
  if (taken && app) app->emit("td-screenshot-flash", {{"selector", ""}, {"target", "setup-step"}});

  // Taken whatever became of the window shot: it pictures what the window shot cannot see.
  const std::string frame_name = editor_frame_shot_name(index, id, status);
  auto frame_attempt = captures->editor_frame_png("1420", base::dirs_path_pub(frame_name));
  auto frame = co_await base::within(timing.editor_frame_limit, std::move(frame_attempt));
  if (!frame) {
    base::log("[setup-shot] vscode-iframe {} timed out", frame_name);
  } else if (*frame) {
    base::log("[setup-shot] captured {} ({}x{})", frame_name, (*frame)->width, (*frame)->height);
  } else {
    base::log("[setup-shot] vscode-iframe {} err: {}", frame_name, frame->error());
  }
}

}  // namespace td::setup
