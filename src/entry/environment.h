#pragma once

#include <optional>
#include <string>
#include <string_view>

// The entry is the only code that changes the process environment, and only before any other
// thread exists; everything after it reads the environment only.
namespace td::entry {

// The value when the variable is present (an empty value counts as present).
std::optional<std::string> env_get(const std::string& name);

// Absent or empty.
bool env_missing_or_empty(const std::string& name);

// Sets the variable; a failure ends the process as a fatal internal error.
void env_set(const std::string& name, const std::string& value);

// Sets the variable only when it is absent.
void env_set_if_unset(const std::string& name, const std::string& value);

// Removes the variable; a failure ends the process as a fatal internal error.
void env_unset(const std::string& name);

}  // namespace td::entry
