#pragma once

namespace td::entry {

// Makes the Claude panel's, the agents' sessions' and the wiki's objects once, hands them the
// program's real frame bus, workspace and clock, and puts their routes in place. Called once from
// install_services().
void install_claude_owners();

}  // namespace td::entry
