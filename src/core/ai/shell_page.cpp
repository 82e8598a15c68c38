#include "core/ai/ai.h"

// This web engine lists no debugging targets, so no evaluator reaches the shell page that way: its
// callers go through the main web view.

namespace td::ai {

std::optional<ShellPageEval> shell_page_evaluator() { return std::nullopt; }

}  // namespace td::ai
