#pragma once

// The control routes of the editor pages' DOM events: POST /ai-threads/dom-event hands one event
// to the intake; GET /ai-threads/dom-events copies the event ring; GET /ai-threads/dom-debug
// probes the chat box of every chat web view. The events come in-process (the drain, the tab
// mirror); a request that carries an Origin comes from a web page and is refused.

namespace td::ai {

class DomIntake;

// Puts the three handlers behind their catalogued routes; the events go to `intake`, which
// outlives every request.
void install_dom_event_routes(DomIntake& intake);

}  // namespace td::ai
