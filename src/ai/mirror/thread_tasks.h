#pragma once

// The AI-thread background tasks the program starts once its control API runs (thread_tasks() in
// ai/ai.h): the front chat announced to the application's pages, then the sweeper, the event
// drain, the binding listener, the tab mirror and the hook keeper, in this order.

namespace td::ai {

void install_thread_tasks();

}  // namespace td::ai
