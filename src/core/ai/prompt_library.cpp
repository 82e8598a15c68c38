#include "core/ai/prompt_library.h"

namespace td::ai {

nlohmann::json ai_threads_prompt_library() {
  // Each agent is asked about its own identity only, never another product's.
  const nlohmann::json by_ai{
      {"claude",
       "What is your thread name, pid, jsonl file, and id that you use to uniquely identify yourself, and is remote "
       "control turned on, and what is the claude.ai url to find you on the web?"},
      {"codex",
       "Which AI are you, which model, and what is this conversation's id? Where does Codex keep this conversation on "
       "disk, and what working directory are you in?"},
      {"kimi",
       "Which AI are you, which model, and what is this session's id? Where does Kimi keep this session on disk, and "
       "what working directory are you in?"},
  };
  const nlohmann::json self_identify{
      {"id", "self-identify"},
      {"label", "Self identify"},
      {"prompt", by_ai["claude"]},
      {"by_ai", by_ai},
      {"note",
       "Asks a thread to report the same identity facts the AI Threads census tracks, so the answer can be "
       "cross-checked against GET /ai-threads. Worded per AI: each tool is asked about its OWN identity, never another "
       "product's."},
  };
  return {{"ok", true},
          {"prompts", nlohmann::json::array({self_identify})},
          {"_hints",
           {{"note",
             "POST /ai-threads/run-prompt {prompt, tid} runs one in an existing thread; {prompt, tid, submit:false} "
             "only puts it in the chat box; {prompt, new: true} opens a new Claude thread and runs it there. The "
             "panel's prompt chip is drag-and-drop sugar over exactly those calls."}}}};
}

}  // namespace td::ai
