#pragma once

// The spawn guard of the test run (spawn_guard.c): no test starts this computer's own browsers, its
// URL openers (xdg-open, gio, ...) or its default-handler queries (xdg-settings, xdg-mime). Every
// test program links it; a test that starts one, itself or through the program it runs, fails,
// naming the program (spawn_guard_gtest.cpp). Programs of the run's own folders (the source and
// build trees, the temporary folders: the tests' stand-ins) start as ever.

#ifdef __cplusplus
#include <unistd.h>

#include <map>
#include <string>
#include <vector>
extern "C" {
#endif

// Whether the guard keeps `program` (a path) from starting.
int td_spawn_guard_refuses(const char* program);
// The record of refusals this process writes to (-1: none), and whether this process reads it.
int td_spawn_guard_record(void);
int td_spawn_guard_owns_record(void);
// The guard library's own path, as a program under test preloads it.
const char* td_spawn_guard_library(void);

#ifdef __cplusplus
}

namespace td::test {

// What a program a test starts needs so that the guard covers it too: the library preloaded and
// the record of this test program to write its refusals to.
inline std::map<std::string, std::string> spawn_guard_environment() {
  std::map<std::string, std::string> env;
  const std::string library = td_spawn_guard_library();
  if (library.empty()) return env;
  env["LD_PRELOAD"] = library;
  if (const int fd = td_spawn_guard_record(); fd >= 0 && td_spawn_guard_owns_record()) {
    env["TD_SPAWN_GUARD_RECORD"] = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  }
  return env;
}

// The refusals recorded while an object of this kind lives are the test's to look at, not
// failures: the guard's own tests. Only one at a time.
class ExpectedSpawnRefusals {
 public:
  ExpectedSpawnRefusals();
  ~ExpectedSpawnRefusals();
  ExpectedSpawnRefusals(const ExpectedSpawnRefusals&) = delete;
  ExpectedSpawnRefusals& operator=(const ExpectedSpawnRefusals&) = delete;

  // The record's lines since this object was made, oldest first.
  std::vector<std::string> lines() const;
};

}  // namespace td::test
#endif
