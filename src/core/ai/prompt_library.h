#pragma once

// The built-in library of ready-made prompts (GET /ai-threads/prompts). Fixed: it reads no file
// and keeps no state.

#include <nlohmann/json.hpp>

namespace td::ai {

// {"ok": true, "prompts": [...], "_hints": {...}}, a new copy on every call.
nlohmann::json ai_threads_prompt_library();

}  // namespace td::ai
