#pragma once

// How close the web-view panes are to their script-heap ceiling: what an agent building a large
// scene in a pane reads between batches, before the window freezes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/frame_eval.h"

namespace td::diagnostics {

// Whole MiB, the remainder dropped.
constexpr std::uint64_t mb(std::uint64_t bytes) { return bytes >> 20; }

struct RendererProcess {
  std::uint64_t pid = 0;
  std::uint64_t bytes = 0;
  std::string kind;
};

// The report from the frames' probe answers (only those marked td_pane_mem true count), the
// renderer processes (none on this desktop) and whether processes were asked for.
nlohmann::json pane_memory_report_from(const std::vector<nlohmann::json>& answers,
                                       const std::vector<RendererProcess>& processes, bool include_processes);
// The probe in every frame of `frames`, then the report. Never fails.
boost::asio::awaitable<nlohmann::json> pane_memory_report(const webview::FrameBus& frames, bool include_processes);

// What GET /panes/memory reads: the web views' frames, handed in where it is made (entry hands the
// program's frame bus, a test one that scripts the frames).
class PaneMemory {
 public:
  explicit PaneMemory(webview::FrameBus frames) : frames_(std::move(frames)) {}
  PaneMemory(const PaneMemory&) = delete;
  PaneMemory& operator=(const PaneMemory&) = delete;

  const webview::FrameBus& frames() const { return frames_; }

 private:
  const webview::FrameBus frames_;
};

// Puts the handler of GET /panes/memory, bound to `pane`, behind its row.
void install_pane_memory_route(PaneMemory& pane);

}  // namespace td::diagnostics
