#pragma once

// A private configuration folder and log for each set-up test, with helpers to lay down and read
// the state files, and a recording application shell for the events.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "shell/recording_app_shell.h"

namespace td::setup::testing {

class SetupTest : public td::test::AppDataTest {
 protected:
  SetupTest() : diagnostics_("TD_SETUP_DIAGNOSTICS", std::nullopt), forced_("TD_FORCE_FIRST_RUN", std::nullopt) {
    std::filesystem::create_directories(config());
  }

  void write(const std::string& name, const std::string& text) const { td::test::spit(config() / name, text); }
  void write_json(const std::string& name, const nlohmann::json& value) const { write(name, value.dump(2)); }
  std::string read(const std::string& name) const { return td::test::slurp(config() / name); }
  nlohmann::json read_json(const std::string& name) const { return nlohmann::json::parse(read(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(config() / name); }

  // A store document with the given ids at the given status words.
  static nlohmann::json store(const std::vector<std::pair<std::string, std::string>>& entries) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, status] : entries) out[id] = {{"status", status}, {"output", id + " output"}};
    return out;
  }
  // Every listed step (without diagnostics) done.
  static nlohmann::json all_done() {
    return store({{"ensure-workspace", "done"}, {"wait-codeserver", "done"}, {"os-baseline", "done"},
                  {"ensure-velk-bridge-cli", "done"}, {"test-relay", "done"}, {"activate-editor", "done"},
                  {"verify-setup", "done"}, {"open-welcome", "done"}});
  }

  std::vector<shell::RecordingAppShell::Call> emitted(std::string_view event) const {
    std::vector<shell::RecordingAppShell::Call> out;
    for (auto& call : recorder_->calls_of("emit")) {
      if (call.event == event) out.push_back(call);
    }
    return out;
  }

  std::shared_ptr<shell::RecordingAppShell> recorder_ = std::make_shared<shell::RecordingAppShell>();
  shell::AppHandle app_ = recorder_;
  td::test::ScopedEnv diagnostics_;
  td::test::ScopedEnv forced_;
};

}  // namespace td::setup::testing
