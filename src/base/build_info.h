#pragma once

namespace td::base {

// Fixed when the program is built; exported into the environment at every start so that
// the control API, the updater and telemetry read them from there.
struct BuildInfo {
  const char* sha;      // full commit id
  const char* dirty;    // "true" or "false"
  const char* epoch;    // build time, seconds since the Unix epoch
  const char* stamp;    // sha, "-dirty" when dirty, "-", epoch
  const char* local;    // e.g. "Nov 22 3:20 PM"
  const char* version;  // e.g. "1.0.770"
  unsigned revision;    // the packaging revision this build claims for itself
};

const BuildInfo& build_info();

}  // namespace td::base
