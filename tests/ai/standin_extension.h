#pragma once

// One stand-in editor extension over loopback HTTP that the extension client reaches, for a
// fixture of another base: ExtensionClientTest brings a workspace environment whose configuration
// folder and log would replace the fixture's own, so this sets up only the client's side (fresh
// client state, candidate ports the stand-in takes the first of, short waits) and restores it after.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/appdata_fixture.h"
#include "base/port_config.h"
#include "base/slot.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/extension_standin.h"

namespace td::ai::testing {

class StandInExtension {
 public:
  StandInExtension() : root_(td::test::make_temp_dir()) {
    using namespace std::chrono_literals;
    workspace::reset_exec_gates();
    // The exec functions the tests reach run on the program's runner: a fresh process's notes.
    workspace::program_runner().forget_notes();
    workspace::reset_extension_client();
    base::PortConfig ports;
    ports.code_server = workspace::testing::free_port();  // closed: no start-up wait
    base::set_runtime_ports(ports);
    workspace::ExtensionSettings settings;
    settings.peers = workspace::testing::TestMachine::shared().peers();
    settings.candidates = {workspace::testing::free_port(), workspace::testing::free_port()};
    settings.port_files = {root_ / "port.json"};
    settings.probe_limit = 3000ms;  // generous: stand-ins answer slowly on a loaded machine
    settings.port_file_budget = 1000ms;
    settings_.emplace(workspace::extension_settings(), settings);
    standin_ = std::make_unique<workspace::testing::StandIn>(
        root_ / "standin", workspace::testing::StandInOptions{.port = settings.candidates.front()});
  }
  ~StandInExtension() {
    workspace::wait_for_stand_downs();
    standin_.reset();
    workspace::reset_extension_client();
    workspace::reset_exec_gates();
    workspace::program_runner().forget_notes();
    base::set_runtime_ports(base::PortConfig::defaults());
    settings_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  StandInExtension(const StandInExtension&) = delete;
  StandInExtension& operator=(const StandInExtension&) = delete;

  workspace::testing::StandIn& operator*() const { return *standin_; }
  workspace::testing::StandIn* operator->() const { return standin_.get(); }

 private:
  std::filesystem::path root_;
  std::optional<base::ScopedInstall<workspace::ExtensionSettings>> settings_;
  std::unique_ptr<workspace::testing::StandIn> standin_;
};

}  // namespace td::ai::testing
