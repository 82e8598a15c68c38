#pragma once

// Where an editor tab sits right now and which tabs exist, read straight from the workbench's tab
// strip (a census may be seconds old): the group of the tab with a resource name and the number
// of groups, its group and tab index, and every tab's resource name in strip order. Nothing here
// fails: an unanswered or unreadable evaluation reads as -1, nothing or an empty list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The page scripts, the resource inserted as a JSON string literal.
std::string tab_locate_script(std::string_view resource);
std::string tab_locate_pos_script(std::string_view resource);
std::string_view tab_resources_script();

// "<a>,<b>" read as two signed decimal integers after trimming the whole answer; a field that is
// not one (or is missing) reads -1, and so do both without an answer.
std::pair<std::int64_t, std::int64_t> read_locate_answer(const std::optional<std::string>& answer);
// A JSON array of texts, else nothing.
std::optional<std::vector<std::string>> read_tab_resources(const std::optional<std::string>& answer);

// Each asks the workbench over `frames`, which must outlive the call.
// (group, groups); group -1 when no tab has the resource.
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> ai_threads_locate_tab(const webview::FrameBus& frames,
                                                                                   std::string resource,
                                                                                   webview::GateContext gate = {});
// (group, tab); both -1 when no tab has the resource.
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> ai_threads_locate_tab_pos(const webview::FrameBus& frames,
                                                                                       std::string resource,
                                                                                       webview::GateContext gate = {});
boost::asio::awaitable<std::optional<std::vector<std::string>>> ai_threads_tab_resources_opt(
    const webview::FrameBus& frames, webview::GateContext gate = {});
boost::asio::awaitable<std::vector<std::string>> ai_threads_tab_resources(const webview::FrameBus& frames,
                                                                          webview::GateContext gate = {});

// "[ai-threads] locate <subject>: <detail>", at most one line per 3 seconds across all callers
// (a dropped line is not queued). `locate_note_at` takes the instant and says whether it wrote.
void locate_note(const base::Clock& clock, std::string_view subject, std::string_view detail);
bool locate_note_at(std::string_view subject, std::string_view detail, std::chrono::steady_clock::time_point now);

}  // namespace td::ai
