#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_world.h"

typedef struct _WebKitWebView WebKitWebView;

// The desktop half of the frame bus: it receives every agent's poll, remembers the live frames,
// parks polls until there is a command for them and gathers the answers of each evaluation.

namespace td::webview {

// The bus's clocks. Tests shorten them; set before the first attach.
//
// An idle agent polls again within park_release + tick, under 10 s: WebKit lets go of its shared
// script context after about 10 s without a message and makes a new one for the next, so a poll
// parked across that held the old context's last reference, and answering it tore that script
// engine down from our side (a crash in the engine's teardown, once in a few runs of a program
// with one or two quiet frames). Polls that keep coming keep WebKit's context in use.
struct FrameBusTiming {
  std::chrono::milliseconds live{40'000};         // a frame heard from this recently is targeted
  std::chrono::milliseconds forget{120'000};      // a silent frame is forgotten after this
  std::chrono::milliseconds park_release{6'000};   // a parked poll older than this is released
  std::chrono::milliseconds tick{2'000};           // the keep-alive tick
  std::chrono::milliseconds grace{3'000};          // an evaluation ends this long after its last new answer
  std::chrono::milliseconds settle{45'000};        // the agent's limit for a script's promise
  std::chrono::milliseconds retry{3'000};          // the agent's pause after a refused poll
};
base::Slot<FrameBusTiming>& frame_bus_timing();
// Moves the bus's clock forward (tests): every frame and parked poll ages by that much at once.
void advance_frame_bus_clock(std::chrono::milliseconds by);

// Installs the handler and the agent on one web view (main thread), and with them the page
// scripts that ride on the bus (links, downloads, paste, window.open shim, agent-panel helpers)
// unless only the agent is asked for (a benchmark's baseline). A second attach of the same web
// view installs nothing.
enum class AttachScope { everything, agent_only };
void attach(WebKitWebView* view, AttachScope scope = AttachScope::everything);

// Runs the script in every live frame (or the listed ones) and answers what arrived: as soon as
// every target answered, one grace period after the last new answer, or at the time-out.
boost::asio::awaitable<std::vector<FrameEval>> frame_bus_host_eval(std::string script, std::vector<std::int64_t> ids,
                                                                   std::uint64_t timeout_secs);

// The agent script with its configuration, as attach injects it.
std::string agent_script();

}  // namespace td::webview
