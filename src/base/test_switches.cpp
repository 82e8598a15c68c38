/*
 * Maps a switch to its environment variable and reads that variable on each call, with no caching.
 * The two convenience functions both go through test_switch, so the build-time restriction in it
 * covers them as well. Only the gate's branch stands outside the TD_TEST_SWITCHES condition.
 */
#include "base/test_switches.h"

#include <cstdlib>
#include <string_view>

namespace td::base {

namespace {

std::string_view variable_of(TestSwitch which) {
  // With no default label, a compiler can warn when a new enumerator lacks its case here.
  switch (which) {
    case TestSwitch::api_enabled: return "TD_TEST_API_ENABLED";
    case TestSwitch::ca_bundle: return "TD_TEST_CA_BUNDLE";
    case TestSwitch::wiki_http: return "TD_TEST_WIKI_HTTP";
    case TestSwitch::image_http: return "TD_TEST_IMAGE_HTTP";
    case TestSwitch::cloud_http: return "TD_TEST_CLOUD_HTTP";
    case TestSwitch::installer_http: return "TD_TEST_INSTALLER_HTTP";
    case TestSwitch::launch_resume_ms: return "TD_TEST_LAUNCH_RESUME_MS";
    case TestSwitch::host_setup_ms: return "TD_TEST_HOST_SETUP_MS";
    case TestSwitch::host_setup: return "TD_TEST_HOST_SETUP";
    case TestSwitch::system_care_start_ms: return "TD_TEST_SYSTEM_CARE_START_MS";
    case TestSwitch::recorder: return "TD_TEST_RECORDER";
    case TestSwitch::machine_records: return "TD_TEST_MACHINE_RECORDS";
    case TestSwitch::extension_token: return "TD_TEST_EXTENSION_TOKEN";
    case TestSwitch::extension_ports: return "TD_TEST_EXTENSION_PORTS";
    case TestSwitch::wsl_fail: return "TD_TEST_WSL_FAIL";
    case TestSwitch::code_server_socket: return "TD_TEST_CODE_SERVER_SOCKET";
    case TestSwitch::browsers: return "TD_TEST_BROWSERS";
  }
  return {};
}

}  // namespace

std::optional<std::string> test_switch(TestSwitch which) {
  // The test API's gate belongs to the program itself: the packaged build serves an outside
  // harness's /test/ routes too when it is set.
  if (which == TestSwitch::api_enabled) {
    // The text is copied at once, because a later change to the environment may invalidate
    // getenv's pointer. A variable set to nothing gives an empty string, not nullopt.
    if (const char* value = std::getenv("TD_TEST_API_ENABLED")) return std::string(value);
    return std::nullopt;
  }
#if TD_TEST_SWITCHES
  // The names are literals, so data() ends in a NUL.
  if (const char* value = std::getenv(variable_of(which).data())) return std::string(value);
#else
  (void)which;
  (void)&variable_of;
#endif
  return std::nullopt;
}

// Unset and set-to-nothing look the same here; a caller that must tell them apart needs
// test_switch.
std::string test_switch_or_empty(TestSwitch which) { return test_switch(which).value_or(std::string()); }

// An empty optional compares unequal to "1", so unset is off, as are "true" and "01".
bool test_switch_on(TestSwitch which) { return test_switch(which) == "1"; }

}  // namespace td::base
