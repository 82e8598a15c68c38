#include "entry/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace td::entry {

std::optional<std::string> env_get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool env_missing_or_empty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr || *value == '\0';
}

void env_set(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    fmt::print(stderr, "[PANIC] could not set the environment variable {}: {}\n", name,
               std::strerror(errno));
    std::abort();
  }
}

void env_set_if_unset(const std::string& name, const std::string& value) {
  if (std::getenv(name.c_str()) == nullptr) env_set(name, value);
}

void env_unset(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    fmt::print(stderr, "[PANIC] could not unset the environment variable {}: {}\n", name, std::strerror(errno));
    std::abort();
  }
}

}  // namespace td::entry
