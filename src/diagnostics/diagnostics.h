#pragma once

// What the rest of the program calls of runtime identity and diagnostics.

#include <string>

namespace td::diagnostics {

// This process's instance id: "td-", the process id, "-", and the start's nanoseconds since the
// Unix epoch in lower-case hexadecimal; made on first use, the same for every call.
std::string instance_id();

// Publishes this instance's control address in the user's cloud settings; true when the cloud
// accepted it. Logs its own outcome.
bool publish_runtime_identity(const std::string& version);

}  // namespace td::diagnostics
