#pragma once

// The services of other subsystems that the application run calls and that have no home of
// their own yet. Each member starts with a default that does nothing; the subsystem that
// provides the service replaces it when it lands (set the member once, before run()).

#include <functional>

namespace td::app {

struct Neighbours {
  // Workspace services: lets the workspace machine stop once the application has gone.
  std::function<void()> release_distro_keeper = [] {};
};

// The process-wide table (set its members before run()).
Neighbours& neighbours();

}  // namespace td::app
