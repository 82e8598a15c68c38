#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/ai/: the thread stores, the job
// table and session records (job_state/), activation, the prompt library, settings and the tab
// proofs.
//
// A prompt typed into an open thread takes this road: its route (jobs/run_prompt_routes.cpp), the
// run (jobs/run_prompt.cpp, which also keeps the front tabs when asked), the typist
// (inject/typist.cpp), the chat frames (pages/chat_contexts.cpp), the frame bus
// (webview/eval/frame_eval.cpp) and the web views' main thread (webview/frames/frame_bus.cpp). The
// run judges the delivery by the transcripts' evidence (inject/evidence.cpp) and records it in the
// job (core/ai/job_state/job_table.cpp).

namespace td::ai {

inline constexpr base::ModuleInfo kModule{"ai", true};

}  // namespace td::ai
