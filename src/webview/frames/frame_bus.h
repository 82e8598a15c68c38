#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_world.h"

typedef struct _WebKitWebView WebKitWebView;

// The desktop half of the frame bus: it receives every agent's poll, remembers the live frames,
// parks polls until there is a command for them and gathers the answers of each evaluation.

namespace td::webview {

// How an agent's poll is answered and how long the bus waits; today's values are the program's.
//
// An idle agent polls again within park_release + tick, under 10 s: WebKit lets go of its shared
// script context after about 10 s without a message and makes a new one for the next, so a poll
// parked across that held the old context's last reference, and answering it tore that script
// engine down from our side (a crash in the engine's teardown, once in a few runs of a program
// with one or two quiet frames). Polls that keep coming keep WebKit's context in use.
struct FrameBusOptions {
  std::chrono::milliseconds live{40'000};         // a frame heard from this recently is targeted
  std::chrono::milliseconds forget{120'000};      // a silent frame is forgotten after this
  // Shorter than 15 s and 5 s: a poll parked across WebKit's replacement of an idle page's shared
  // script context (after 10 s) kept the old engine alive, and its late release crashed the engine.
  std::chrono::milliseconds park_release{6'000};   // a parked poll older than this is released
  std::chrono::milliseconds tick{2'000};           // the keep-alive tick (read at the first attach)
  std::chrono::milliseconds grace{3'000};          // an evaluation ends this long after its last new answer
  std::chrono::milliseconds settle{45'000};        // the agent's limit for a script's promise (per attach)
  std::chrono::milliseconds retry{3'000};          // the agent's pause after a refused poll
  // Ports of 127.0.0.1 a test's fixture server listens on that a frame's download may fetch from
  // in spite of the address rule (net/caller_fetch.h). Empty in the program.
  std::vector<std::uint16_t> download_fixture_ports;
};

enum class AttachScope { everything, agent_only };

// One frame bus: the frames its web views' agents announce, their parked polls and the answers of
// each evaluation. The program makes one in entry/ and every web view of the application rides on
// it; it must outlive every web view attached to it (the program's is never destroyed).
class FrameBusHost {
 public:
  explicit FrameBusHost(FrameBusOptions options = {}, base::Clock& clock = base::system_clock());
  ~FrameBusHost();
  FrameBusHost(const FrameBusHost&) = delete;
  FrameBusHost& operator=(const FrameBusHost&) = delete;

  // Installs the handler and the agent on one web view (main thread), and with them the page
  // scripts that ride on the bus (links, downloads, paste, window.open shim, agent-panel helpers)
  // unless only the agent is asked for (a benchmark's baseline). A second attach of the same web
  // view installs nothing.
  void attach(WebKitWebView* view, AttachScope scope = AttachScope::everything);
  // The bus a web view was attached to, if any: a child web view rides on the bus of its window.
  static FrameBusHost* of(WebKitWebView* view);

  // Runs the script in every live frame (or the listed ones) and answers what arrived: as soon as
  // every target answered, one grace period after the last new answer, or at the time-out.
  boost::asio::awaitable<std::vector<FrameEval>> evaluate(std::string script, std::vector<std::int64_t> ids,
                                                          std::uint64_t timeout_secs);
  // This bus as the evaluator its owners are handed.
  FrameBus evaluator();

  // The agent script with its configuration, as attach injects it.
  std::string agent_script() const;

  FrameBusOptions options() const;
  // New limits for what comes next: evaluations, ticks, and the agents of views attached from now
  // on (an agent keeps the settle and retry it was injected with).
  void set_options(FrameBusOptions options);
  // Moves the bus's clock forward: every frame and parked poll ages by that much at once.
  void advance_clock(std::chrono::milliseconds by);

  // What the bus knows and waits on (frame_bus.cpp); named here so that WebKit's callbacks there
  // are handed it.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace td::webview
