// The test switches: read where the program asks, as the environment is at that moment, and only in
// their one file.

#include "base/test_switches.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/appdata_fixture.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;

TEST(TestSwitches, ReadTheEnvironmentAsItIsWhenAsked) {
  struct Case {
    std::optional<std::string> set;
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1", "1", true},
      {"true", "true", false},  // only exactly "1" turns a switch on
      {"", "", false},
      {"/tmp/ca.pem", "/tmp/ca.pem", false},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each row's setting is in place for all three reads below.
    test::ScopedEnv env("TD_TEST_CA_BUNDLE", c.set);
    // An unset variable and one set to empty differ here, nullopt against "", while
    // test_switch_or_empty answers "" for both.
    EXPECT_EQ(test_switch(TestSwitch::ca_bundle), c.value) << c.set.value_or("(unset)");
    EXPECT_EQ(test_switch_or_empty(TestSwitch::ca_bundle), c.value.value_or("")) << c.set.value_or("(unset)");
    EXPECT_EQ(test_switch_on(TestSwitch::ca_bundle), c.on) << c.set.value_or("(unset)");
  }
}

TEST(TestSwitches, EachSwitchReadsItsOwnVariable) {
  // ca_bundle is not in this table because the test above already reads it by its variable name.
  const std::pair<TestSwitch, const char*> switches[] = {
      {TestSwitch::api_enabled, "TD_TEST_API_ENABLED"},
      {TestSwitch::wiki_http, "TD_TEST_WIKI_HTTP"},
      {TestSwitch::image_http, "TD_TEST_IMAGE_HTTP"},
      {TestSwitch::cloud_http, "TD_TEST_CLOUD_HTTP"},
      {TestSwitch::installer_http, "TD_TEST_INSTALLER_HTTP"},
      {TestSwitch::launch_resume_ms, "TD_TEST_LAUNCH_RESUME_MS"},
      {TestSwitch::host_setup_ms, "TD_TEST_HOST_SETUP_MS"},
      {TestSwitch::host_setup, "TD_TEST_HOST_SETUP"},
      {TestSwitch::system_care_start_ms, "TD_TEST_SYSTEM_CARE_START_MS"},
      {TestSwitch::recorder, "TD_TEST_RECORDER"},
      {TestSwitch::machine_records, "TD_TEST_MACHINE_RECORDS"},
      {TestSwitch::extension_token, "TD_TEST_EXTENSION_TOKEN"},
      {TestSwitch::extension_ports, "TD_TEST_EXTENSION_PORTS"},
      {TestSwitch::wsl_fail, "TD_TEST_WSL_FAIL"},
      {TestSwitch::browsers, "TD_TEST_BROWSERS"},
  };
  for (const auto& [which, name] : switches) {
    // The value contains the variable's own name, so a switch wired to another variable cannot
    // pass by finding the same text there.
    test::ScopedEnv env(name, std::string("set-") + name);
    EXPECT_EQ(test_switch(which), std::string("set-") + name) << name;
  }
}

// Every read of a test switch goes through the one file; a getenv of one elsewhere shows here.
TEST(TestSwitches, NoOtherSourceReadsOne) {
  // TD_SOURCE_DIR comes from the build, so the test needs the source tree present where it runs.
  const fs::path root = fs::path(TD_SOURCE_DIR) / "src";
  std::vector<std::string> outside;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    // The generic form uses forward slashes on Windows too, which the comparison with the exempt
    // file's path relies on.
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (relative == "base/test_switches.cpp") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Raised before each line is searched, so the first line is reported as 1.
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      // A plain text search within one line: std::getenv matches as well, since only the end of
      // the name has to fit.
      if (line.find("getenv(\"TD_TEST_") != std::string::npos) outside.push_back(fmt::format("src/{}:{}", relative, number));
    }
  }
  // Comparing with an empty list, not just testing for emptiness, makes a failure print every
  // offending place.
  EXPECT_EQ(outside, std::vector<std::string>{});
}

}  // namespace
}  // namespace td::base
