#pragma once

#include "webview/frames/frame_bus.h"

namespace td::entry {

// The web views' objects of the program (the frame bus every web view rides on, ...), each made
// once and handed the program's real clock.
struct WebviewOwners {
  webview::FrameBusHost& frame_bus;
};
// Made on the first call.
WebviewOwners& webview_owners();

// The frame bus's evaluator as the program hands it to its owners: the editor's frames are told
// apart by the program's ports, read at each evaluation so a port changed at run time is seen.
webview::FrameBus program_frame_bus();

}  // namespace td::entry
