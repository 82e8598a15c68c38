#pragma once

// The scripted page-debugging endpoint (tests/standins/devtools-endpoint) on a free loopback
// port, as the runtime port set's `cdp`.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/port_config.h"
#include "net/loopback_test_support.h"

namespace td::test {

class DevtoolsEndpoint {
 public:
  DevtoolsEndpoint(nlohmann::json::initializer_list_t script) : DevtoolsEndpoint(nlohmann::json(script), 0) {}
  // A script built as a value.
  DevtoolsEndpoint(std::in_place_t, const nlohmann::json& script) : DevtoolsEndpoint(script, 0) {}
  DevtoolsEndpoint(const DevtoolsEndpoint&) = delete;
  DevtoolsEndpoint& operator=(const DevtoolsEndpoint&) = delete;

 private:
  DevtoolsEndpoint(const nlohmann::json& script, int) {
    static int count = 0;
    dir_ = test_dir() / ("devtools-" + std::to_string(++count));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json") << script.dump();
    base::ChildLaunch launch{.argv = {"/usr/bin/python3",
                                      std::string(TD_SOURCE_DIR) + "/tests/standins/devtools-endpoint/devtools_endpoint.py",
                                      "--script", (dir_ / "script.json").string(), "--ready-file",
                                      (dir_ / "ready").string(), "--log", (dir_ / "log.jsonl").string()}};
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::inherit;
    launch.kill_grace = std::chrono::milliseconds(500);
    auto child = base::Child::spawn(launch);
    if (!child) throw std::runtime_error("devtools endpoint: " + child.error());
    child_ = std::make_unique<base::Child>(std::move(*child));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(dir_ / "ready").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string ready = read_file(dir_ / "ready");
    if (ready.empty()) throw std::runtime_error("devtools endpoint not ready");
    port_ = static_cast<std::uint16_t>(std::stoi(ready));
    base::PortConfig ports = base::get_runtime_ports();
    ports.cdp = port_;
    ports.hostname = "127.0.0.1";
    base::set_runtime_ports(ports);
  }

 public:
  std::uint16_t port() const { return port_; }
  std::string ws(std::string_view path = "/devtools/page/1") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Every command received so far, in order.
  std::vector<nlohmann::json> commands() const {
    std::vector<nlohmann::json> out;
    std::string text = read_file(dir_ / "log.jsonl");
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return out;
  }

  // The texts typed into the page, in order.
  std::vector<std::string> typed() const {
    std::vector<std::string> texts;
    for (const nlohmann::json& command : commands()) {
      if (command["method"] == "Input.insertText") texts.push_back(command["params"]["text"]);
    }
    return texts;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<base::Child> child_;
  std::uint16_t port_ = 0;
};

// The workbench as the command palette drives it: it takes every key, text and focus command, and
// the evaluations numbered in `values` (by the ids the palette's commands count) answer their value.
inline nlohmann::json palette_workbench_script(const std::string& workbench_url,
                                               const std::map<int, nlohmann::json>& values) {
  const nlohmann::json ack = {{"send", {{"id", "$id"}, {"result", nlohmann::json::object()}}}};
  nlohmann::json on_id = nlohmann::json::object();
  for (const auto& [id, value] : values) {
    on_id[std::to_string(id)] = {{{"send", {{"id", "$id"}, {"result", {{"result", {{"value", value}}}}}}}}};
  }
  return {{"targets", nlohmann::json::array({{{"type", "page"},
                                              {"url", workbench_url},
                                              {"webSocketDebuggerUrl", "{ws}/devtools/page/1"}}})},
          {"on",
           {{"Runtime.evaluate", nlohmann::json::array()},
            {"Input.dispatchKeyEvent", {ack}},
            {"Input.insertText", {ack}},
            {"Emulation.setFocusEmulationEnabled", {ack}}}},
          {"on_id", on_id}};
}

}  // namespace td::test
