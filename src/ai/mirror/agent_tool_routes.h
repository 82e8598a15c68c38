#pragma once

// The agent tool routes: POST /ai-threads/install and /ai-threads/uninstall start a job and answer
// its id at once; GET /ai-threads/install/log pages through a job's console lines; GET
// /ai-threads/tools answers the tools report, kept two minutes (?fresh=1 probes anew).

namespace td::ai {

// Puts the handlers behind the catalogued routes.
void install_agent_tool_routes();

}  // namespace td::ai
