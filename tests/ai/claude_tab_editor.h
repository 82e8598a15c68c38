#pragma once

// The editor a new Claude conversation's tab-first start reaches, for the tests of that start and
// of the road above it: the stand-in editor extension over loopback HTTP, the workbench's top
// document and one Claude panel as the frame bus shows them, the mirror's store and the web views'
// hold back at a fresh process's state, and a clock that moves only when the road pauses on it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "webview/eval/frame_eval.h"
#include "core/workspace/exec/editor_wake.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"

namespace td::ai::testing {

// The workbench (context 1) and the Claude panel (context 2) at the addresses code-server gives
// them: both match the "claude" target, so only the probe tells them apart.
// The workbench's answer at `url` in frame `context`, as the frame bus gives it.
inline webview::FrameEval workbench_answer_at(const std::string& url, std::string value, std::int64_t context = 1) {
  return {.origin = url.substr(0, url.find("/?")), .url = url, .value = std::move(value), .ctx = context, .ok = true};
}

struct ClaudeEditorFrames {
  std::string workbench_url;
  std::string panel_url;

  static ClaudeEditorFrames at_code_server() {
    const auto port = base::get_runtime_ports().code_server;
    return {fmt::format("http://localhost:{}/?folder=/home/velk/project", port),
            fmt::format("http://localhost:{}/stable/out/vs/workbench/contrib/webview/browser/pre/index.html?id=claude",
                        port)};
  }
  webview::FrameEval workbench(std::string value = {}) const {
    return workbench_answer_at(workbench_url, std::move(value));
  }
  webview::FrameEval panel(std::string value = {}) const {
    return {.origin = "vscode-webview://claude-panel", .url = panel_url, .value = std::move(value), .ctx = 2,
            .ok = true};
  }
  // Their answers to "location.href", as the frame search reads them.
  std::vector<webview::FrameEval> located() const { return {workbench(workbench_url), panel(panel_url)}; }
};

// A steady clock that moves only by what the code under test passes on it.
class MovedClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void pass(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

// One stand-in extension on the first candidate port, the mirror connected with no census yet.
class ClaudeEditorTest : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    forget();
    set_ai_tabs_mirror_connected(true);
  }
  void TearDown() override {
    let_go();
    base::wait_for_spawned_tasks(std::chrono::seconds(10));
    forget();
    ExtensionClientTest::TearDown();
  }
  // Lets go of whatever the test holds back, so that the tasks the road left can end.
  virtual void let_go() {}

  // The messages the extension was asked to open Claude with, from its `from`-th command on.
  std::vector<std::string> opened_with(std::size_t from = 0) const {
    std::vector<std::string> messages;
    const auto commands = ext_->requests_to("/command");
    for (std::size_t n = from; n < commands.size(); ++n) {
      const nlohmann::json& body = commands[n]["body"];
      if (body.value("command", "") == "claude-vscode.editor.open" && body.contains("args") && body["args"].is_array())
        messages.push_back(body["args"][1].get<std::string>());
    }
    return messages;
  }

  workspace::testing::StandIn* ext_ = nullptr;

 private:
  static void forget() {
    td::test::fresh_thread_cache();
    td::test::fresh_shared_stores();
    workspace::reset_editor_wake();
  }
};

}  // namespace td::ai::testing
