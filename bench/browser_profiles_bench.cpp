// GET /browser-profiles over loopback on a fixture home of 30 profiles (20 Chromium profiles, each
// with its preferences and picture, and 10 Firefox ones), against one bare run of
// `xdg-settings get default-web-browser` in the same run. Medians in ms and their ratio: what the
// detection costs beyond the one desktop command it runs.
//
//   bench_browser_profiles   (TD_BENCH_ROUNDS, default 15)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "control/browser_open.h"
#include "control/browsers.h"
#include "control/dispatch_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main() {
  const fs::path root = td::test::test_dir() / "bench-home";
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  for (const char* program : {"chromium", "firefox"}) {
    write(bin / program, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  for (int i = 0; i < 20; ++i) {
    const fs::path profile = home / ".config/chromium" / (i == 0 ? std::string("Default") : "Profile " + std::to_string(i));
    write(profile / "Preferences", R"({"account_info": [{"email": "user)" + std::to_string(i) + R"(@example.com"}]})");
    write(profile / "Google Profile Picture.png", std::string(20'000, 'p'));
  }
  std::string ini;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "p" + std::to_string(i);
    ini += "[Profile" + std::to_string(i) + "]\nName=" + name + "\nIsRelative=1\nPath=" + name + "\n\n";
    write(home / ".mozilla/firefox" / name / "prefs.js", "");
  }
  write(home / ".mozilla/firefox/profiles.ini", ini);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  td::control::SigninWatch watch({.clock = td::base::system_clock()});
  td::ai::ConsentWindow consent;
  // The fixture's programs and home; the desktop's own default-handler query, as the program asks it.
  const td::control::routes::BrowserOpening opening{
      .clock = td::base::system_clock(),
      .signin_watch = watch,
      .opener = td::control::UrlOpener({.places = {.program_dirs = {bin.string()},
                                                   .home = home,
                                                   .config_home = home / ".config",
                                                   .flatpak_exports = root / "none",
                                                   .system_mimeapps = {},
                                                   .default_handler_query = {"xdg-settings", "get", "default-web-browser"}},
                                        .front = {},
                                        .launchers = {},
                                        .activation = {},
                                        .clock = td::base::system_clock()}),
      .running_browsers = [] { return nlohmann::json::object(); },
      .consent_window = consent};
  td::control::routes::install_browser_opening(opening);

  const char* rounds_text = std::getenv("TD_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 15;
  td::test::DispatchHarness harness;
  std::vector<double> route, command;
  std::size_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    const auto answer = harness.get("/browser-profiles").json();
    route.push_back(ms_since(start));
    listed = answer["profiles"].size();
    start = Clock::now();
    td::base::ChildLaunch launch;
    launch.argv = {"xdg-settings", "get", "default-web-browser"};
    launch.stderr_mode = td::base::OutputMode::discard;
    (void)td::base::run(launch, std::chrono::seconds(10));
    command.push_back(ms_since(start));
  }
  const double r = median(route);
  const double c = median(command);
  std::printf("GET /browser-profiles (%zu profiles): median %.2f ms\n", listed, r);
  std::printf("xdg-settings get default-web-browser: median %.2f ms\n", c);
  std::printf("ratio: %.2f\n", c > 0 ? r / c : 0.0);
  return listed == 30 ? 0 : 1;
}
