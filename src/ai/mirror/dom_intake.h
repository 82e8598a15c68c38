#pragma once

// The DOM-event intake: events the editor's pages report (through the drain and the tab mirror,
// in-process) patch the cached thread tree or start a census.

#include <nlohmann/json.hpp>

namespace td::ai {

// Takes one event; every problem is handled inside. Safe from any thread; call it where the async
// run time is current, as it may start census tasks there.
void ai_threads_ingest_dom_event(nlohmann::json event);

}  // namespace td::ai
