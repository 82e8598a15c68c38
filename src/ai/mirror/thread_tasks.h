#pragma once

// The AI-thread background tasks the program starts once its control API runs (thread_tasks() in
// ai/ai.h): the front chat announced to the application's pages, then the sweeper, the event
// drain, the binding listener, the tab mirror and the hook keeper, in this order.

#include "shell/app_shell.h"

namespace td::ai {

class EventDrain;

// Starts them, in their order, the drain and the listener those of `drain`; what
// ai::start_thread_tasks runs (entry/ wires it).
void run_thread_tasks(const shell::AppHandle& app, EventDrain& drain);

}  // namespace td::ai
