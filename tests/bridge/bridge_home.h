#pragma once

// A test's own home for the bridge client (its discovery file lives there) and the process's
// private configuration folder, for the tests that need the network namespace of this binary.

#include <stdlib.h>

#include <filesystem>

#include "net/loopback_test_support.h"

namespace td::bridge::testing {

inline void use_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  ::setenv("APPDATA", (test::test_dir() / "appdata").c_str(), 1);
}

}  // namespace td::bridge::testing
