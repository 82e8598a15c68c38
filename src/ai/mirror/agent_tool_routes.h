#pragma once

// The agent tool routes: POST /ai-threads/install and /ai-threads/uninstall start a job and answer
// its id at once; GET /ai-threads/install/log pages through a job's console lines; GET
// /ai-threads/tools answers the tools report, kept two minutes (?fresh=1 probes anew).

namespace td::ai {

class AgentTools;

// Puts the handlers behind the catalogued routes; they serve through `tools`, which outlives
// every request.
void install_agent_tool_routes(AgentTools& tools);

}  // namespace td::ai
