#pragma once

// The AI-thread background tasks the program starts once its control API runs (thread_tasks() in
// core/ai/ai.h): the front chat announced to the application's pages, then the sweeper, the event
// drain, the binding listener, the tab mirror and the hook keeper, in this order.

#include "shell/app_shell.h"

namespace td::ai {

class AgentTools;
class EventDrain;
class TabsStream;
class WebviewFollow;

// The owners whose tasks these are.
struct ThreadTaskOwners {
  WebviewFollow& follow;  // the front chat's announcement
  EventDrain& drain;  // the event drain and the binding listener
  TabsStream& tabs;   // the tab mirror
  AgentTools& tools;  // the hook keeper
};

// Starts them, in their order; what ai::start_thread_tasks runs (entry/ wires it).
void run_thread_tasks(const shell::AppHandle& app, ThreadTaskOwners owners);

}  // namespace td::ai
