#pragma once

// The switches the program's own tests and stand-in runs set in the environment (TD_TEST_...), read
// in this one place. A Release build (the package) reads none of them but the test API's gate: every
// other switch answers unset there, so nothing a user's environment holds turns a test path on (CMake option TD_TEST_SWITCHES,
// on in every other build type, so that the developers' runs and the benchmarks keep them).
//
// Each call reads the environment as it is then, so that a test may set a switch for one case.

#include <optional>
#include <string>

namespace td::base {

enum class TestSwitch {
  api_enabled,           // TD_TEST_API_ENABLED: "1" serves the test harness's routes
  ca_bundle,             // TD_TEST_CA_BUNDLE: a test authority trusted in place of the system's
  wiki_http,             // TD_TEST_WIKI_HTTP: "1" allows plain http to loopback wiki stand-ins
  image_http,            // TD_TEST_IMAGE_HTTP: the same for the workspace image's source
  cloud_http,            // TD_TEST_CLOUD_HTTP: the same for the cloud service
  installer_http,        // TD_TEST_INSTALLER_HTTP: the same for the agents' pinned installers
  launch_resume_ms,      // TD_TEST_LAUNCH_RESUME_MS: the first pause before a launch-time resume
  host_setup_ms,         // TD_TEST_HOST_SETUP_MS: the pause before the host's preparation
  host_setup,            // TD_TEST_HOST_SETUP: "check-only" turns every host preparation off
  system_care_start_ms,  // TD_TEST_SYSTEM_CARE_START_MS: holds the system-care loop back
  recorder,              // TD_TEST_RECORDER: a recorder program of the test's own
  machine_records,       // TD_TEST_MACHINE_RECORDS: a folder standing in for the machine records
  extension_token,       // TD_TEST_EXTENSION_TOKEN: the editor extension's token of a test rig
  extension_ports,       // TD_TEST_EXTENSION_PORTS: the editor extension's ports of a test rig
  wsl_fail,              // TD_TEST_WSL_FAIL: seconds of injected management-plane failures
  code_server_socket,    // TD_TEST_CODE_SERVER_SOCKET: the socket a test rig's code-server listens on
  browsers,              // TD_TEST_BROWSERS: a folder holding the only browsers and URL openers
};

// The switch's value, or nothing when it is unset (always nothing in a Release build, but for api_enabled).
std::optional<std::string> test_switch(TestSwitch which);
// The value, or "" when unset.
std::string test_switch_or_empty(TestSwitch which);
// Whether the switch is set to exactly "1".
bool test_switch_on(TestSwitch which);

}  // namespace td::base
